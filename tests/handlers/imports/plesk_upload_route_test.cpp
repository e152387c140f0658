// POST /admin/import/plesk/analyze/upload on the assembled API: a backup
// archive in the form file "backup" answers the mapped plan; what is no
// tar is a 422, an upload past "import_backup_max_mb" a 413, whether its
// length is declared or not. An uploaded plan executed reports every
// database as not copied.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "backup_archive.h"
#include "support/fleet_fixture.h"
#include "support/http_client.h"

namespace zorvik::testing {
namespace {

// Used both in the body and in the Content-Type header; if the two differed, no part of the form
// would be found.
constexpr std::string_view kBoundary = "zorvikBoundary42";

// Builds a form of two parts. The plain field "note" comes first, so the route has to pass over a
// part before it reaches the file.
std::string form_of(std::string_view field, std::string_view filename, std::string_view bytes) {
  std::string body = "--" + std::string(kBoundary) + "\r\n";
  body += "Content-Disposition: form-data; name=\"note\"\r\n\r\nfirst a value\r\n";
  body += "--" + std::string(kBoundary) + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
          std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The view carries its length, so zero bytes inside an archive are kept.
  body.append(bytes);
  // This line break belongs to the closing delimiter and not to the file's bytes.
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

// One database with one user: the source of the single created database and of the shopdb warning
// expected below.
const std::string kDomainInfo = R"(<data><databases><database><name>shopdb</name>
<user><login>shopu</login><password>pw</password></user></database></databases></data>)";

// The content.tgz entry is 4,096 equal letters and no real archive; the plan is only expected to
// name its path.
std::string backup() {
  return make_archive({{"clients/anna/info.xml",
                        "<data><gen_info><fname>Anna</fname><email>anna@kunde.example</email>"
                        "</gen_info></data>"},
                       {"clients/anna/domains/anna.example/info.xml", kDomainInfo},
                       {"clients/anna/domains/anna.example/content.tgz", std::string(4096, 'w')}},
                      ArchiveKind::kTarGz);
}

class PleskUploadRouteTest : public FleetTest {
 protected:
  // A request that gets no response is recorded as a failure and returns an empty response, so the
  // caller goes on to its status check instead of reading a missing value.
  HttpResponse upload(const std::string& body) {
    auto r = http_request(port(), {.method = "POST",
                                   .target = "/api/v1/admin/import/plesk/analyze/upload",
                                   .headers = {{"Authorization", auth_},
                                               {"Content-Type", "multipart/form-data; boundary=" +
                                                                    std::string(kBoundary)}},
                                   .body = body});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  // Inserts or overwrites the setting, so it works whether or not a row exists. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void limit_mb(int mb) {
    ASSERT_TRUE(pool().exec("INSERT INTO panel_settings (key, value) VALUES "
                            "('import_backup_max_mb', $1) ON CONFLICT (key) DO UPDATE SET "
                            "value = EXCLUDED.value",
                            {std::to_string(mb)}));
  }
};

TEST_F(PleskUploadRouteTest, ABackupAnswersItsPlanAndItsExecutionTellsNoDataCame) {
  auto r = upload(form_of("backup", "anna.tar.gz", backup()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Plan created");
  auto plan = o["data"].as_object();
  EXPECT_EQ(plan["source"], "upload");
  auto& customers = plan["customers"].as_array();
  // Has to stop the test when it fails, because the next line takes the first customer without a
  // further check.
  ASSERT_EQ(customers.size(), 1u);
  auto& site = customers[0].as_object()["sites"].as_array()[0].as_object();
  EXPECT_EQ(site["domain"], "anna.example");
  EXPECT_EQ(site["web_files_ref"], "clients/anna/domains/anna.example/content.tgz");
  EXPECT_FALSE(plan["created_at"].is_null());

  // The plan sent back: nothing of the databases' contents or of the web
  // files came along.
  auto done = admin("POST", "/import/plesk/execute",
                    R"j({"send_notifications":false,"plan":)j" + boost::json::serialize(plan) + "}");
  ASSERT_EQ(done.status, 200) << done.body;
  auto data = json_of(done)["data"].as_object();
  EXPECT_EQ(data["databases_created"], 1) << done.body;
  // Two failures from one site: the contents of shopdb and the web files of anna.example.
  EXPECT_EQ(data["data_copy_failures"], 2);
  bool warned = false, files = false;
  // Every warning is looked at and the matches are collected, so neither their order nor further
  // warnings matter.
  for (const auto& w : data["warnings"].as_array()) {
    warned |= w.as_string() == "NO database data transferred for shopdb (backup upload carries no data)";
    files |= w.as_string() ==
             "NO website data transferred for anna.example (backup upload carries no data)";
  }
  EXPECT_TRUE(warned) << done.body;
  EXPECT_TRUE(files) << done.body;
}

TEST_F(PleskUploadRouteTest, WhatIsNoBackupIsRefused) {
  auto zip = upload(form_of("backup", "b.zip", make_archive({{"a", "b"}}, ArchiveKind::kZip)));
  EXPECT_EQ(zip.status, 422) << zip.body;
  // Only the prefix is compared, which leaves the archive reader's own wording free to change.
  EXPECT_TRUE(std::string(json_of(zip)["error"].as_string()).starts_with("read backup tar: "))
      << zip.body;
  EXPECT_TRUE(json_of(zip)["data"].is_null());

  // The first body has a sound archive under another field name, the second contains no part with
  // the announced boundary. Both count as a missing file, a 400 and not the 422 of an unreadable
  // one.
  for (const std::string& body : {form_of("other", "a.tar", backup()), std::string("--x--")}) {
    auto none = upload(body);
    EXPECT_EQ(none.status, 400) << none.body;
    EXPECT_EQ(json_of(none)["error"], "backup file required");
  }
}

// The two small archives that unpack to far more: a 250 MiB domain
// description is a 422 of its own; a database zip of 1,000 MiB is a
// warning of the plan.
TEST_F(PleskUploadRouteTest, HostileArchivesAnswerWithinTheirBounds) {
  const std::string client = "<data><gen_info><email>a@a.example</email></gen_info></data>";
  // The entry is a short opening, one mailname element repeated up to the wanted size, and a
  // closing tag, so it compresses to a small upload.
  auto r = upload(form_of("backup", "x.tar.gz",
                          tar_gz_with_large_entry({{"clients/a/info.xml", client}},
                                                  "clients/a/domains/a.example/info.xml",
                                                  "<data><mail>", "<mailname><name>m</name></mailname>",
                                                  250, "</mail></data>")));
  EXPECT_EQ(r.status, 422);
  // The whole body is compared: the entry's path is named, data is null and message stays empty.
  EXPECT_EQ(r.body,
            R"({"data":null,"error":"read file clients/a/domains/a.example/info.xml: entry )"
            R"(exceeds the bound","message":""})");

  // Here the descriptions are small and well-formed and only the nested zip is too large, so the
  // plan still has to come back, with status 200.
  r = upload(form_of("backup", "s.tar.gz",
                     make_archive({{"clients/a/info.xml", client},
                                   {"clients/a/domains/a.example/info.xml", kDomainInfo},
                                   {"clients/a/domains/a.example/databases/shopdb.zip",
                                    zip_bomb("shopdb.sql", 1000)}},
                                  ArchiveKind::kTarGz)));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto warnings = json_of(r)["data"].as_object()["warnings"].as_array();
  // Exactly one warning is expected, so the failed extraction must not be reported a second time
  // in other words.
  ASSERT_EQ(warnings.size(), 1u) << r.body;
  EXPECT_EQ(warnings[0].as_string(),
            "could not extract SQL from clients/a/domains/a.example/databases/shopdb.zip: zip: the "
            "SQL files unpack to more than 16 MiB");
}

TEST_F(PleskUploadRouteTest, AnUploadPastTheBoundIsA413) {
  // The content entry below has 1,048,576 + 4,096 = 1,052,672 bytes, which is past 1 MiB before
  // any tar header. The tar stays uncompressed because gzip would shrink a run of equal letters
  // far below the bound.
  limit_mb(1);
  // A sound tar, so that only its size stops it.
  const std::string big = form_of(
      "backup", "big.tar",
      make_archive({{"clients/anna/info.xml", "<data/>"},
                    {"clients/anna/domains/anna.example/content.tgz",
                     std::string((1 << 20) + 4096, 'x')}},
                   ArchiveKind::kTar));
  auto declared = upload(big);
  EXPECT_EQ(declared.status, 413) << declared.body;
  // The error text is in English and the message beside it in German; both are fixed here.
  EXPECT_EQ(json_of(declared)["error"], "backup too large");
  EXPECT_EQ(json_of(declared)["message"], "Backup-Archiv zu groß");

  // Chunked: no length is declared, the count of what arrives refuses it.
  std::string head = "POST /api/v1/admin/import/plesk/analyze/upload HTTP/1.1\r\nHost: x\r\n"
                     "Authorization: " + auth_ + "\r\nContent-Type: multipart/form-data; boundary=" +
                     std::string(kBoundary) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunked;
  // Each chunk is its size in hex, a line break, the bytes and another line break. A full piece of
  // 65,536 bytes is announced as "10000"; sixteen of them carry exactly 1 MiB, and the rest goes
  // into a shorter last one.
  for (size_t at = 0; at < big.size(); at += 65536) {
    const std::string piece = big.substr(at, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  // The chunk of size zero ends the body.
  chunked += "0\r\n\r\n";
  HttpClient client(port());
  ASSERT_TRUE(client.connect());
  // A raw send is used so that the request goes out with exactly the headers written above,
  // without a Content-Length.
  ASSERT_TRUE(client.send_raw(head + chunked));
  auto streamed = client.read_response();
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->status, 413) << streamed->body;
  EXPECT_NE(streamed->body.find("backup too large"), std::string::npos);

  // Within the bound the same route reads the archive.
  auto fits = upload(form_of("backup", "anna.tar.gz", backup()));
  // The bound of 1 MB is still set at this point, so the refusals above came from the size and not
  // from the route refusing everything.
  EXPECT_EQ(fits.status, 200) << fits.body;
}

}  // namespace
}  // namespace zorvik::testing
