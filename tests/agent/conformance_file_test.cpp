// Conformance of the file manager and transfer endpoints against the
// stand-in agent.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "agent/file_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::shown;

// Rows that name it expect the call to go out on the client for long operations. Here those are
// the archive extraction and rsync, which may run far longer than a file manager call.
constexpr auto kLongClient = Client::Which::kLong;

TEST(FileEndpoints, FileManager) {
  Harness h;
  // Query parameters go out sorted by key, path before username, whatever the order of the
  // arguments. Inside the query a blank becomes + and a slash %2F, and the & and = of "/x&y=z" are
  // escaped, so a path cannot add a parameter of its own. Members without a place in the result
  // are dropped, such as owner in the listing. DiskUsage hands back just the byte count, and
  // 1234567890123 does not fit in 32 bits.
  h.check({
      {.name = "ListFiles with a space and a slash in the path",
       .run = [](const Client& c) { return shown(ListFiles(c, kBg, "u1", "/a b")); },
       .method = "GET",
       .target = "/api/v1/filemanager/list?path=%2Fa+b&username=u1",
       .reply = data(R"([{"name":"index.php","path":"/a b/index.php","type":"file","size":12,)"
                     R"("permissions":"rw-r--r--","mode":420,"modified_at":"2026-12-15 08:00",)"
                     R"("is_text":true,"owner":"u1"}])"),
       .result = R"([{"name":"index.php","path":"/a b/index.php","type":"file","size":12,)"
                 R"("permissions":"rw-r--r--","mode":420,"modified_at":"2026-12-15 08:00",)"
                 R"("is_text":true}])"},
      {.name = "ListFiles of an empty directory answered with null",
       .run = [](const Client& c) { return shown(ListFiles(c, kBg, "a/b c", "/x&y=z")); },
       .method = "GET",
       .target = "/api/v1/filemanager/list?path=%2Fx%26y%3Dz&username=a%2Fb+c",
       .reply = data("null"),
       .result = "[]"},
      {.name = "ReadFile",
       .run = [](const Client& c) { return shown(ReadFile(c, kBg, "u1", "/a.txt")); },
       .method = "GET",
       .target = "/api/v1/filemanager/read?path=%2Fa.txt&username=u1",
       .reply = data(R"({"content":"line1\nline2","size":11})"),
       .result = R"("line1\nline2")"},
      {.name = "WriteFile",
       .run =
           [](const Client& c) {
             return shown(
                 WriteFile(c, kBg, {.username = "u1", .path = "/a.txt", .content = "<?php\n"}));
           },
       .method = "POST",
       .target = "/api/v1/filemanager/write",
       .body = R"({"username":"u1","path":"/a.txt","content":"\u003c?php\n"})"},
      {.name = "FMkdir",
       .run =
           [](const Client& c) { return shown(FMkdir(c, kBg, {.username = "u1", .path = "/d"})); },
       .method = "POST",
       .target = "/api/v1/filemanager/mkdir",
       .body = R"({"username":"u1","path":"/d"})"},
      {.name = "RenameFile",
       .run =
           [](const Client& c) {
             // RenameFile takes a request object while CopyFile and MoveFile take plain arguments;
             // the body has the same three members in the same order for all three, and the target
             // tells them apart.
             return shown(RenameFile(c, kBg, {.username = "u1", .from = "/a", .to = "/b"}));
           },
       .method = "POST",
       .target = "/api/v1/filemanager/rename",
       .body = R"({"username":"u1","from":"/a","to":"/b"})"},
      {.name = "CopyFile",
       .run = [](const Client& c) { return shown(CopyFile(c, kBg, "u1", "/a", "/b")); },
       .method = "POST",
       .target = "/api/v1/filemanager/copy",
       .body = R"({"username":"u1","from":"/a","to":"/b"})"},
      {.name = "MoveFile",
       .run = [](const Client& c) { return shown(MoveFile(c, kBg, "u1", "/a", "/b")); },
       .method = "POST",
       .target = "/api/v1/filemanager/move",
       .body = R"({"username":"u1","from":"/a","to":"/b"})"},
      {.name = "DeleteFile",
       .run = [](const Client& c) { return shown(DeleteFile(c, kBg, "u1", "/old dir")); },
       .method = "DELETE",
       .target = "/api/v1/filemanager?path=%2Fold+dir&username=u1"},
      {.name = "BulkDelete passes the answer on",
       .run =
           [](const Client& c) {
             // The answer is kept as a generic object, so the null inside errors survives, and its
             // keys are written in sorted order: deleted, errors, failed. In the row below, a
             // missing list is sent as null and a null answer reads as {}.
             return shown(BulkDelete(c, kBg, "u1", std::vector<std::string>{"/a", "/b"}));
           },
       .method = "POST",
       .target = "/api/v1/filemanager/bulk-delete",
       .body = R"({"username":"u1","paths":["/a","/b"]})",
       .reply = data(R"({"failed":[],"deleted":2,"errors":{"x":null}})"),
       .result = R"({"deleted":2,"errors":{"x":null},"failed":[]})"},
      {.name = "BulkDelete without a list",
       .run = [](const Client& c) { return shown(BulkDelete(c, kBg, "u1", std::nullopt)); },
       .method = "POST",
       .target = "/api/v1/filemanager/bulk-delete",
       .body = R"({"username":"u1","paths":null})",
       .reply = data("null"),
       .result = "{}"},
      {.name = "ChmodFile writes the mode as a number",
       .run =
           [](const Client& c) {
             // The leading zero makes this octal: 6*64 + 4*8 + 4 = 420, the number expected in the
             // body, since JSON has no octal form. Written as 644 it would send quite different
             // permission bits.
             return shown(ChmodFile(c, kBg, {.username = "u1", .path = "/a", .mode = 0644}));
           },
       .method = "POST",
       .target = "/api/v1/filemanager/chmod",
       .body = R"({"username":"u1","path":"/a","mode":420})"},
      {.name = "FixPermissions",
       .run = [](const Client& c) { return shown(FixPermissions(c, kBg, "u1", "/")); },
       .method = "POST",
       .target = "/api/v1/filemanager/fix-permissions",
       .body = R"({"username":"u1","path":"/"})",
       .reply = data(R"({"fixed":17})"),
       .result = R"({"fixed":17})"},
      {.name = "DiskUsage has the user name alone in the query",
       .run = [](const Client& c) { return shown(DiskUsage(c, kBg, "u1")); },
       .method = "GET",
       .target = "/api/v1/filemanager/disk?username=u1",
       .reply = data(R"({"bytes":1234567890123,"files":3})"),
       .result = "1234567890123"},
      {.name = "DiskUsage with a failure",
       .run = [](const Client& c) { return shown(DiskUsage(c, kBg, "u 1")); },
       .method = "GET",
       .target = "/api/v1/filemanager/disk?username=u+1",
       .reply = answer(403, "forbidden"),
       .result = "agent: request GET /api/v1/filemanager/disk?username=u+1 returned HTTP 403: "
                 "forbidden",
       .ok = false},
      {.name = "PublishSecurityTxt",
       .run =
           [](const Client& c) {
             return shown(PublishSecurityTxt(c, kBg,
                                             {.username = "u1",
                                              .doc_root = "/var/www/u1",
                                              .content = "Contact: mailto:s@a.example\n"}));
           },
       .method = "POST",
       .target = "/api/v1/filemanager/security-txt",
       .body =
           R"({"username":"u1","doc_root":"/var/www/u1","content":"Contact: mailto:s@a.example\n"})"},
      {.name = "ExtractArchive leaves out empty members",
       .run =
           [](const Client& c) {
             // The owner and the number of components to strip are left at their defaults here and
             // must be absent from the body, not sent as "" and 0. The next row sets both and
             // expects them.
             return shown(
                 ExtractArchive(c, kBg, {.archive_path = "/tmp/a.zip", .dest_path = "/d"}));
           },
       .method = "POST",
       .target = "/api/v1/system/extract-archive",
       .body = R"({"archive_path":"/tmp/a.zip","dest_path":"/d"})",
       .client = kLongClient},
      {.name = "ExtractArchive with owner and strip",
       .run =
           [](const Client& c) {
             return shown(ExtractArchive(c, kBg,
                                         {.archive_path = "/a.tgz",
                                          .dest_path = "/d",
                                          .owner_user = "u1",
                                          .strip_components = 1}));
           },
       .method = "POST",
       .target = "/api/v1/system/extract-archive",
       .body =
           R"({"archive_path":"/a.tgz","dest_path":"/d","owner_user":"u1","strip_components":1})",
       .client = kLongClient},
  });
}

// A failed rsync is reported by the agent's error text, trimmed, or by "rsync failed (HTTP n)"
// when there is none. If the output has lines that are not blank, the last five follow after a
// colon, joined with " | ". The status is left out when the agent gave a text.
TEST(FileEndpoints, Rsync) {
  // Port, password, key, owner and excludes are left unset in run and must not appear here. The
  // rows that share run all expect this body, so a new default in the request shows up in each of
  // them.
  const std::string minimal =
      R"({"source_host":"old.example","source_user":"root","source_path":"/srv/www/",)"
      R"("dest_path":"/var/www/u1/"})";
  auto run = [](const Client& c) {
    return shown(RsyncFiles(c, kBg,
                            {.source_host = "old.example",
                             .source_user = "root",
                             .source_path = "/srv/www/",
                             .dest_path = "/var/www/u1/"}));
  };
  Harness h;
  // In the first failure row the output has six lines that are not blank, a to f; the empty line
  // does not count, "  c  " is trimmed, and b to f remain. An answer that is not JSON contributes
  // nothing but its status. With the number 5 as error the decode fails as a whole, so the output
  // "x" is not shown although it is well formed.
  h.check({
      {.name = "RsyncFiles",
       .run = run,
       .method = "POST",
       .target = "/api/v1/system/rsync",
       .body = minimal,
       .client = kLongClient},
      {.name = "RsyncFiles with every member",
       .run =
           [](const Client& c) {
             // Designated initialisers must follow the order in which the members are declared,
             // and the expected body lists them in that same order. The key is passed on as given,
             // without being encoded a second time.
             return shown(RsyncFiles(c, kBg,
                                     {.source_host = "h",
                                      .source_port = 2222,
                                      .source_user = "r",
                                      .source_path = "/s",
                                      .dest_path = "/d",
                                      .ssh_password = "pw",
                                      .ssh_key_b64 = "a2V5",
                                      .owner_user = "u1",
                                      .excludes = {"cache/", "*.log"}}));
           },
       .method = "POST",
       .target = "/api/v1/system/rsync",
       .body = R"({"source_host":"h","source_port":2222,"source_user":"r","source_path":"/s",)"
               R"("dest_path":"/d","ssh_password":"pw","ssh_key_b64":"a2V5","owner_user":"u1",)"
               R"("excludes":["cache/","*.log"]})",
       .client = kLongClient},
      {.name = "RsyncFiles: no error text, the last five output lines",
       .run = run,
       .method = "POST",
       .target = "/api/v1/system/rsync",
       .body = minimal,
       .client = kLongClient,
       .reply = answer(500, R"({"error":"","data":{"output":"a\n\nb\n  c  \nd\ne\nf"}})"),
       .result = "rsync failed (HTTP 500): b | c | d | e | f",
       .ok = false},
      {.name = "RsyncFiles: an answer that is not JSON",
       .run = run,
       .method = "POST",
       .target = "/api/v1/system/rsync",
       .body = minimal,
       .client = kLongClient,
       .reply = answer(502, "<html>Bad Gateway</html>"),
       .result = "rsync failed (HTTP 502)",
       .ok = false},
      {.name = "RsyncFiles: the agent's error, trimmed, and blank output",
       .run = run,
       .method = "POST",
       .target = "/api/v1/system/rsync",
       .body = minimal,
       .client = kLongClient,
       .reply =
           answer(400, R"({"error":"  Permission denied (publickey)\n","data":{"output":" \n "}})"),
       .result = "Permission denied (publickey)",
       .ok = false},
      {.name = "RsyncFiles: the agent's error and short output",
       .run = run,
       .method = "POST",
       .target = "/api/v1/system/rsync",
       .body = minimal,
       .client = kLongClient,
       .reply = answer(500, R"({"error":"exit 23","data":{"output":"x\ny\n"}})"),
       .result = "exit 23: x | y",
       .ok = false},
      {.name = "RsyncFiles: a member of the wrong type leaves the rest empty",
       .run = run,
       .method = "POST",
       .target = "/api/v1/system/rsync",
       .body = minimal,
       .client = kLongClient,
       .reply = answer(500, R"({"error":5,"data":{"output":"x"}})"),
       .result = "rsync failed (HTTP 500)",
       .ok = false},
  });
}

// Lines are trimmed and blank ones dropped before the last n are taken, so n counts lines with
// content. Text without any such line gives an empty string, which lets a caller leave out the
// separator.
TEST(FileEndpoints, LastLines) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // Seven lines with n = 5 leave 3 to 7, and the final newline does not count as a line. With
  // "\r\n" endings the \r goes with the trimming, so "  a\r\n b \r\n" gives "a | b".
  const Case cases[] = {
      {"", 5, ""},
      {"\n \n\t\n", 5, ""},
      {"one", 5, "one"},
      {"1\n2\n3\n4\n5\n6\n7\n", 5, "3 | 4 | 5 | 6 | 7"},
      {"  a\r\n b \r\n", 5, "a | b"},
      {"a\nb\nc", 2, "b | c"},
  };
  for (const auto& tc : cases) EXPECT_EQ(lastLines(tc.text, tc.n), tc.want) << tc.text;
}

std::shared_ptr<Client> clientFor(const std::string& url) { return conformance::quietClient(url); }

// Hands out the bytes a few at a time and counts the pulls.
BodySource trickle(std::string bytes, size_t step, int* pulls = nullptr) {
  // The position sits behind a shared_ptr because the source may be copied as a function object:
  // copies then go on from the same place instead of starting over. It also lets the lambda, whose
  // call operator is const, advance it. A source can therefore be read through once.
  auto pos = std::make_shared<size_t>(0);
  // A result of 0 means the end, so step must be above 0 or the first pull would already look like
  // it. pulls may be null; otherwise the counter must outlive the source, and the pull that finds
  // the end is counted too.
  return [bytes = std::move(bytes), step, pos, pulls](char* buf, size_t cap) -> Result<size_t> {
    if (pulls) ++*pulls;
    // The smallest of buffer, step and remainder is taken, so neither buffer is overrun. For "abc"
    // with step 1 the pulls give 1, 1, 1 and then 0. pos never passes the size, which keeps the
    // unsigned subtraction from wrapping.
    size_t n = std::min({cap, step, bytes.size() - *pos});
    std::memcpy(buf, bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 31 runs through the 256 byte values before it repeats, and i >> 9 changes the mix every
  // 512 bytes: index 0 gives 0, index 512 gives 1. Blocks lost or swapped in transit therefore
  // show up in a comparison. The sequence starts again after 128 KiB. It contains zero bytes, so
  // code that treats the data as a C string would cut it short.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31) ^ (i >> 9));
  return s;
}

std::shared_ptr<Client> demoClientFor(const std::string& url) {
  ClientOptions o;
  // The lookup finds no variable, so the environment of the test process cannot change the client,
  // and the sleep below returns at once instead of waiting.
  o.env = [](const char*) { return std::nullopt; };
  o.sleep = [](const CallContext&, std::chrono::milliseconds) { return false; };
  o.demo_mode = true;
  return NewClient(url, "tok", {}, std::move(o));
}

// The call returns once status and headers are there, with the body still to be read, so the
// headers are checked before readAll. They must reach the caller as the agent sent them, including
// the quoted file name with its blank.
TEST(FileTransfers, DownloadHandsOverTheOpenAnswer) {
  testing::StandInAgent agent;
  std::string file = pattern(500 * 1024);
  agent.on("GET", "/api/v1/filemanager/download",
           {.body = file,
            .content_type = "application/pdf",
            .headers = {{"Content-Disposition", "attachment; filename=\"a b.pdf\""}}});
  auto c = clientFor(agent.url());
  auto s = DownloadFile(*c, kBg, "a/b c", "/docs/a b.pdf");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->answer().status, 200);
  EXPECT_EQ((*s)->answer().header("Content-Type"), "application/pdf");
  EXPECT_EQ((*s)->answer().header("Content-Disposition"), "attachment; filename=\"a b.pdf\"");
  EXPECT_EQ((*s)->answer().header("Content-Length"), std::to_string(file.size()));
  auto got = (*s)->readAll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, file);
  (*s)->close();
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].target,
            "/api/v1/filemanager/download?path=%2Fdocs%2Fa+b.pdf&username=a%2Fb+c");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(calls[0].has_header("Content-Type"));
}

// The message tells at which stage a download failed: an answer with an error status, a request
// that got no answer, or a URL that could not be built. The agent's body is appended as it came,
// down to its final newline.
TEST(FileTransfers, DownloadFailures) {
  testing::StandInAgent agent;
  agent.on("GET", "/api/v1/filemanager/download",
           {.status = 404, .body = "{\"error\":\"no such file\"}\n"});
  auto c = clientFor(agent.url());
  auto s = DownloadFile(*c, kBg, "u1", "/nope");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "agent: download returned HTTP 404: {\"error\":\"no such file\"}\n");

  testing::RefusingPort port;
  auto refused = clientFor(port.url());
  s = DownloadFile(*refused, kBg, "u1", "/a");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("agent: download request: ")) << s.error().message();
  EXPECT_TRUE(isDialError(s.error()));

  // The blank makes the host invalid, so the call fails while the request is built and no
  // connection is tried.
  auto bad = clientFor("https://bad host");
  s = DownloadFile(*bad, kBg, "u1", "/a");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("agent: build download request: "))
      << s.error().message();
}

TEST(FileTransfers, UploadStreamsOnePart) {
  testing::StandInAgent agent;
  auto c = clientFor(agent.url());
  std::string content = pattern(300 * 1024);
  // 300 KiB in steps of at most 4096 bytes takes at least 75 pulls, so the body has to be put
  // together from many small reads. The parts checked below must still equal the content byte for
  // byte.
  ASSERT_TRUE(UploadFile(*c, kBg, "u 1", "/up/load", "photo 1.jpg", trickle(content, 4096)));
  // The source ends at its first pull. The upload must still send a part with the file name and an
  // empty body, or an empty file could not be uploaded.
  ASSERT_TRUE(UploadFile(*c, kBg, "u1", "/", "empty.txt", trickle("", 1)));
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/api/v1/filemanager/upload?path=%2Fup%2Fload&username=u+1");
  EXPECT_TRUE(calls[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(calls[0].header("Transfer-Encoding"), "chunked") << "no length known in advance";
  auto parts = calls[0].parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "files");
  EXPECT_EQ(parts[0].filename, "photo 1.jpg");
  EXPECT_EQ(parts[0].body, content);
  auto empty = calls[1].parts();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].name, "files");
  EXPECT_EQ(empty[0].filename, "empty.txt");
  EXPECT_EQ(empty[0].body, "");
  // The standard client: the second upload reuses the connection.
  EXPECT_EQ(calls[0].connection, calls[1].connection);
}

TEST(FileTransfers, UploadFailures) {
  testing::StandInAgent agent;
  agent.on("POST", "/api/v1/filemanager/upload", {.status = 413, .body = "too large"});
  auto c = clientFor(agent.url());
  auto st = UploadFile(*c, kBg, "u1", "/", "a.bin", trickle("abc", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: upload returned HTTP 413: too large");

  int pulls = 0;
  // Three pulls deliver up to 100 bytes each and the fourth fails, when part of the body may
  // already be on its way. The upload must then fail with the source's own message behind its
  // prefix, not end the body as if the file were complete.
  BodySource broken = [&](char* buf, size_t cap) -> Result<size_t> {
    if (++pulls > 3) return fail("read upload: connection reset by client");
    std::memset(buf, 'z', std::min<size_t>(cap, 100));
    return std::min<size_t>(cap, 100);
  };
  // Replaces the 413 answer from above, so that the error checked next can come from the source
  // alone.
  agent.on("POST", "/api/v1/filemanager/upload", {});
  st = UploadFile(*c, kBg, "u1", "/", "a.bin", broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: upload request: read upload: connection reset by client");
}

TEST(FileTransfers, ExportSite) {
  testing::StandInAgent agent;
  // The odd 5 bytes keep the size off the usual buffer boundaries, so the last read is a short
  // one.
  std::string archive = pattern(700 * 1024 + 5);
  agent.on("GET", "/api/v1/sites/web%201/export",
           {.body = archive, .content_type = "application/gzip"});
  agent.on("GET", "/api/v1/sites/gone/export", {.status = 500, .body = "tar: failed\n"});
  auto c = clientFor(agent.url());
  auto s = ExportSite(*c, kBg, "web 1");
  ASSERT_TRUE(s) << s.error().message();
  auto got = (*s)->readAll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, archive);
  (*s)->close();

  auto g = ExportSite(*c, kBg, "gone");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "agent: site export returned HTTP 500: tar: failed\n");

  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].target, "/api/v1/sites/web%201/export");
  EXPECT_FALSE(calls[0].has_header("Content-Type"));
  // Unlike the two uploads above, which share a connection, these calls must arrive on different
  // ones.
  EXPECT_NE(calls[0].connection, calls[1].connection) << "long-operation client";

  testing::RefusingPort port;
  // The temporary client lives until the end of this statement. That is enough here because the
  // call fails and r holds an error, not a stream still tied to a connection.
  auto r = ExportSite(*clientFor(port.url()), kBg, "web1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("agent: site export request: "))
      << r.error().message();
  auto b = ExportSite(*clientFor("https://bad host"), kBg, "web1");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("agent: build export request: "))
      << b.error().message();
}

TEST(FileTransfers, ImportSite) {
  testing::StandInAgent agent;
  agent.on("POST", "/api/v1/sites/bad/import", {.status = 400, .body = "not an archive"});
  auto c = clientFor(agent.url());
  std::string archive = pattern(256 * 1024 + 1);
  // The archive has 262145 bytes, so with a large enough buffer the source gives 26 pulls of 10000
  // and one of 2145 before the end.
  ASSERT_TRUE(ImportSite(*c, kBg, "web/1", trickle(archive, 10000)));
  auto st = ImportSite(*c, kBg, "bad", trickle("x", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: site import returned HTTP 400: not an archive");

  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/api/v1/sites/web%2F1/import");
  EXPECT_TRUE(calls[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
  auto parts = calls[0].parts();
  ASSERT_EQ(parts.size(), 1u);
  // The form field is "file" here, while UploadFile uses "files"; the two must not be mixed up
  // when code is shared between them.
  EXPECT_EQ(parts[0].name, "file");
  // The slash is escaped in the target but stands as it is in the file name, which is the site
  // name with ".tar.gz" appended.
  EXPECT_EQ(parts[0].filename, "web/1.tar.gz");
  EXPECT_EQ(parts[0].body, archive);
  EXPECT_NE(calls[0].connection, calls[1].connection) << "long-operation client";

  testing::RefusingPort port;
  st = ImportSite(*clientFor(port.url()), kBg, "web1", trickle("x", 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("agent: site import request: "))
      << st.error().message();
}

TEST(FileTransfers, MoveFromOneServerToAnother) {
  testing::StandInAgent source, target;
  std::string archive = pattern(1024 * 1024 + 17);
  source.on("GET", "/api/v1/sites/web1/export", {.body = archive});
  auto from = clientFor(source.url());
  auto to = clientFor(target.url());
  auto s = ExportSite(*from, kBg, "web1");
  ASSERT_TRUE(s) << s.error().message();
  // The import pulls from the open export while it sends, so the archive passes from one agent to
  // the other without a readAll in between. The export stream has to stay open until the import
  // has returned, which is why it is closed afterwards.
  ASSERT_TRUE(ImportSite(*to, kBg, "web1", streamSource(**s)));
  (*s)->close();
  auto parts = target.calls().at(0).parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].body, archive);
}

// The hand-written exchanges name their step when no answer comes: a URL
// that cannot be built, or a connection that fails (sent once, no retry).
TEST(FileTransfers, FailuresBeforeAnAnswer) {
  using Run = std::function<Status(const Client&)>;
  // Drops the value of a result and keeps its error, so that the calls returning a stream fit the
  // same Run type as those returning a Status.
  auto status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  struct Case {
    std::string name;
    Run run;
    std::string build, request;
  };
  const Case cases[] = {
      {"DownloadFile", [&](const Client& c) { return status(DownloadFile(c, kBg, "u1", "/a")); },
       "agent: build download request: ", "agent: download request: "},
      {"UploadFile",
       [](const Client& c) { return UploadFile(c, kBg, "u1", "/", "a", trickle("a", 1)); },
       "agent: build upload request: ", "agent: upload request: "},
      {"ExportSite", [&](const Client& c) { return status(ExportSite(c, kBg, "web1")); },
       "agent: build export request: ", "agent: site export request: "},
      {"ImportSite", [](const Client& c) { return ImportSite(c, kBg, "web1", trickle("a", 1)); },
       "agent: build import request: ", "agent: site import request: "},
      {"RsyncFiles", [](const Client& c) { return RsyncFiles(c, kBg, {.source_host = "h"}); },
       "agent: build rsync request: ", "agent: rsync request: "},
  };
  testing::RefusingPort port;
  int sleeps = 0;
  ClientOptions o;
  o.env = [](const char*) { return std::nullopt; };
  // Returns at once and counts instead of waiting, so a retry with a pause would show in sleeps
  // without slowing the test. sleeps is declared before the client that refers to it and so
  // outlives it.
  o.sleep = [&](const CallContext&, std::chrono::milliseconds) {
    ++sleeps;
    return true;
  };
  auto refused = NewClient(port.url(), "tok", "", o);
  auto bad = clientFor("https://bad host");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same call is made against a port that refuses and a URL that cannot be built. The two
    // prefixes differ, so the message tells whether a connection was tried. A refused call must
    // also still count as a dial error behind its prefix.
    auto r = tc.run(*refused);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(tc.request)) << r.error().message();
    EXPECT_TRUE(isDialError(r.error()));
    auto b = tc.run(*bad);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with(tc.build)) << b.error().message();
  }
  EXPECT_EQ(sleeps, 0) << "a transfer is not retried";
}

TEST(FileTransfers, AnExportThatBreaksOffFailsTheImport) {
  testing::StandInAgent source, target;
  // The source sends 100 KiB of the 512 KiB and then stalls for an hour, far beyond the deadline
  // below, so the export ends by its timeout and not by a regular end of the body.
  source.on(
      "GET", "/api/v1/sites/web1/export",
      {.body = pattern(512 * 1024), .stall = std::chrono::hours(1), .stall_after = 100 * 1024});
  auto from = clientFor(source.url());
  auto to = clientFor(target.url());
  // The deadline of 300 ms belongs to the export alone; the import runs under kBg. The import
  // still ends with "context deadline exceeded", because the failed read of the export comes
  // through streamSource as an error. Were it taken for the end of the data, the cut-off archive
  // would be sent as a whole one.
  auto s = ExportSite(*from, CallContext::with_timeout(std::chrono::milliseconds(300)), "web1");
  ASSERT_TRUE(s) << s.error().message();
  auto st = ImportSite(*to, kBg, "web1", streamSource(**s));
  (*s)->close();
  ASSERT_FALSE(st) << "a cut-off archive must not count as imported";
  EXPECT_EQ(st.error().message(), "agent: site import request: context deadline exceeded");
}

// In demo mode the rsync, import and export calls succeed without contacting the agent. The export
// still has to return a usable stream, since callers go on to read and close it.
TEST(FileTransfers, DemoModeSkipsTheAgent) {
  testing::StandInAgent agent;
  auto c = demoClientFor(agent.url());
  EXPECT_TRUE(RsyncFiles(*c, kBg, {.source_host = "h"}));
  int pulls = 0;
  EXPECT_TRUE(ImportSite(*c, kBg, "web1", trickle("archive", 1, &pulls)));
  EXPECT_EQ(pulls, 0) << "the caller's stream is not read";
  auto s = ExportSite(*c, kBg, "web1");
  ASSERT_TRUE(s) << s.error().message();
  char buf[8];
  auto n = (*s)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "at its end at once";
  (*s)->close();
  // Counts connections, not calls, so one opened without a request would be noticed too. The check
  // has to stand before the DiskUsage call, which does connect.
  EXPECT_EQ(agent.connections(), 0u);

  // Everything else still reaches the agent in demo mode.
  EXPECT_TRUE(DiskUsage(*c, kBg, "web1"));
  // Nothing had connected before, so this one call is the one from DiskUsage.
  EXPECT_EQ(agent.calls().size(), 1u);
}

}  // namespace
}  // namespace zorvik::agent
