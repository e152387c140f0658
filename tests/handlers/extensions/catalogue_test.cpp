// The catalogue on the assembled API: the listing against a stand-in
// catalogue, install and update jobs from its packages with the stand-in
// extension as the packaged program, and the AI model lists against a
// stand-in provider.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "handlers/extensions/catalogue.h"
#include "handlers/extensions/extensions_fixture.h"
#include "handlers/extensions/package_fixture.h"
#include "support/loopback.h"

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the program's bytes unchanged. A file that cannot be opened reads as an empty
// string rather than an error, so a comparison with expected content fails on its own.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Swaps the first "1.0.0" of the fixture manifest for the wanted version, which may be of any
// length: "1" as well as "1.10.0". Were the text not there, find would give npos and replace would
// throw std::out_of_range, so the fixture has to keep that version.
std::string manifest_v(std::string_view id, std::string_view version, std::string_view extra = "") {
  std::string m = FixtureManifest(id, "http", extra);
  m.replace(m.find("1.0.0"), 5, version);
  return m;
}

// The package of the stand-in extension: its folder, manifest and program.
std::vector<TarEntry> extension_entries(const std::string& id, const std::string& manifest,
                                        unsigned program_mode = 0755) {
  // The program is stored as "fixture" because the manifest starts "./fixture". The folder, its
  // manifest and the program share one top-level name, the id, which the install tests rely on.
  return {{.name = id + "/", .kind = TarEntry::kDir},
          {.name = id + "/manifest.json", .body = manifest},
          {.name = id + "/fixture", .body = slurp(ZORVIK_EXT_FIXTURE), .mode = program_mode}};
}

// The second version changes the default of "mode" and adds the key "added". The update test looks
// for the added key in the stored settings.
constexpr std::string_view kSettingsV1 = R"("settings":[{"key":"mode","type":"text","default":"a"}])";
constexpr std::string_view kSettingsV2 =
    R"("settings":[{"key":"mode","type":"text","default":"b"},{"key":"added","type":"text","default":"new-default"}])";

// A manifest whose program is not in the package: the process cannot start.
std::string unstartable(std::string_view id, std::string_view version, std::string_view extra = "") {
  // Both "./fixture" and "./missing" are nine characters, but only the first length matters to
  // replace. The manifest itself stays valid, so a job gets past unpacking and fails only when it
  // starts the process.
  std::string m = manifest_v(id, version, extra);
  return m.replace(m.find("./fixture"), 9, "./missing");
}

// lstat describes a link itself, not its target. The mask 07777 keeps the setuid, setgid and
// sticky bits, so a file left at 04755 does not pass for 0755. If the path does not exist, st
// stays zeroed and the mode is 0.
unsigned mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs the API against a catalogue served by cat_ under /cat/. Tests publish an index and
// packages, start jobs by the admin routes, wait for them, then look at the progress record, the
// folders on disk, the database and the registry.
class CatalogueTest : public ExtensionsTest {
 protected:
  // Both variables are in env_ before the base set-up runs. The virtual catalogue_url() reaches a
  // derived override here because the test object is fully built by the time SetUp is called.
  void SetUp() override {
    env_["EXTENSION_CATALOGUE_URL"] = catalogue_url();
    env_["EXTENSION_CATALOGUE_CA_FILE"] = ca_.path;
    ExtensionsTest::SetUp();
    // A catalogue that publishes no digests: its packages install with a warning.
    index("");
  }
  // Takes the entries as comma-separated JSON without the surrounding brackets, so "" publishes an
  // empty list. A later call replaces the answer of an earlier one, which lets one test go through
  // several indexes.
  void index(const std::string& entries) {
    cat_.on("GET", "/cat/index.json", {.body = R"({"extensions":[)" + entries + "]}"});
  }
  // Overridden where the configured catalogue has to differ from the one cat_ serves; base() keeps
  // pointing at cat_ either way.
  virtual std::string catalogue_url() const { return base(); }
  // Ends in a slash, so package names are appended directly, and the part after the host marks the
  // folder that downloads must stay in.
  std::string base() const { return cat_.url() + "/cat/"; }

  // Serves the package below the base, in pieces.
  void serve(const std::string& name, const std::string& body) {
    // A body of 40000 bytes goes out as pieces of 16384, 16384 and 7232, so a job has to cope with
    // gzip and tar data split at arbitrary places. An empty body yields no pieces and is set as a
    // plain body instead.
    AgentReply reply{.content_type = "application/gzip"};
    for (size_t at = 0; at < body.size(); at += 16384) reply.chunks.push_back(body.substr(at, 16384));
    if (reply.chunks.empty()) reply.body = body;
    cat_.on("GET", "/cat/" + name, reply);
  }
  // Starts a job by the route, waits for it and answers its last record.
  boost::json::object run(const std::string& path, const std::string& url) {
    auto r = admin("POST", path, R"({"url":")" + url + R"("})");
    // EXPECT instead of ASSERT: the fatal form returns without a value, which does not compile in
    // a function that returns an object.
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string job = text(json_of(r)["data"].as_object()["job_id"]);
    // The route answers 202 before the work is done, so the record is read only after the jobs
    // have ended. Reading earlier could show an intermediate phase.
    EXPECT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
    auto p = admin("GET", "/extensions/install-progress/" + job);
    EXPECT_EQ(p.status, 200) << p.body;
    auto data = json_of(p)["data"];
    // Where data is no object an empty one is returned, so the caller's check of the phase fails
    // instead of the conversion throwing.
    return data.is_object() ? data.as_object() : boost::json::object{};
  }
  boost::json::object install_from(const std::string& name) {
    return run("/extensions/install-from-url", base() + name);
  }
  // Only the extensions' own folders (and their backups) in the root.
  std::vector<std::string> root_entries() const {
    // Nothing is filtered out, so a backup or temporary folder left by a job shows up in the
    // comparison. The names are sorted because directory_iterator gives no fixed order.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dirs_.root())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Has to be declared before ca_: members are initialised in declaration order, and ca_ writes
  // out the certificate of this server.
  StandInAgent cat_;
  TrustFile ca_{cat_.certificate_pem()};
};

// Covers how the listing merges catalogue entries with installed rows, and what it answers when
// the catalogue's data has the wrong shape.
TEST_F(CatalogueTest, MarketplaceMarksWhatIsInstalled) {
  install_and_enable("alpha", manifest_v("alpha", "1.10.0"));
  // These two exist only as database rows, without a folder or a process. That gives entries which
  // are installed but neither enabled nor healthy.
  for (auto [id, version] : {std::pair{"beta", "2.0.0"}, {"gamma", "1.0.0"}}) {
    models::Extension e{.id = id, .name = "{}", .version = version, .type = "http", .manifest = "{}"};
    ASSERT_TRUE(db::insert(pool(), e));
  }
  // The entries try the edges: "installed" and "installed_version" sent by the catalogue itself, a
  // string and a number among the objects, one entry without a version and one without an id.
  cat_.on("GET", "/cat/index.json",
          {.body = R"({"extensions":[{"id":"alpha","version":"1.2.0","name":"A","installed":"x"},"bare",)"
                   R"({"id":"beta","version":"2.0.0"},{"id":"gamma"},{"id":"new","version":"1","installed_version":"9"},)"
                   R"(7,{"version":"3"}]})"});
  auto r = admin("GET", "/extensions/marketplace");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole text is compared, which fixes the key order too. The catalogue's own "installed":"x"
  // gives way to true and its "installed_version":"9" is dropped; non-objects vanish, while the
  // entry without an id stays as not installed. For alpha an offered 1.2.0 against an installed
  // 1.10.0 counts as an update, so the flag does not follow numeric version order. Without an
  // offered version, as for gamma, it is false.
  EXPECT_EQ(r.body,
            R"({"data":[)"
            R"({"enabled":true,"healthy":true,"id":"alpha","installed":true,"installed_version":"1.10.0","name":"A","update_available":true,"version":"1.2.0"},)"
            R"({"enabled":false,"healthy":false,"id":"beta","installed":true,"installed_version":"2.0.0","update_available":false,"version":"2.0.0"},)"
            R"({"enabled":false,"healthy":false,"id":"gamma","installed":true,"installed_version":"1.0.0","update_available":false},)"
            R"({"enabled":false,"healthy":false,"id":"new","installed":false,"update_available":false,"version":"1"},)"
            R"({"enabled":false,"healthy":false,"installed":false,"update_available":false,"version":"3"}],)"
            R"("error":null,"message":"OK"})");
  ASSERT_EQ(cat_.calls().size(), 1u);
  EXPECT_EQ(cat_.calls()[0].path, "/cat/index.json");

  // A body that is no JSON, a top-level array and an "extensions" that is an object are invalid
  // data. An absent or null "extensions" is a valid, empty catalogue and answers OK.
  const std::vector<std::pair<AgentReply, std::string>> cases = {
      {{.status = 404, .body = "<html>not here</html>", .content_type = "text/html"}, "Marketplace-Daten ungültig"},
      {{.body = R"({"extensions":{"id":"alpha"}})"}, "Marketplace-Daten ungültig"},
      {{.body = R"([1,2])"}, "Marketplace-Daten ungültig"},
      {{.body = R"({"other":1})"}, "OK"},
      {{.body = R"({"extensions":null})"}, "OK"},
  };
  // Each turn replaces the served index, and the listing must show the new one at once. Bad data
  // still gives an empty list with "error":null; only the message tells the cases apart.
  for (const auto& [reply, message] : cases) {
    cat_.on("GET", "/cat/index.json", reply);
    r = admin("GET", "/extensions/marketplace");
    EXPECT_EQ(r.body, R"({"data":[],"error":null,"message":")" + message + R"("})") << reply.body;
  }
}

class UnreachableCatalogueTest : public CatalogueTest {
 protected:
  // Read during SetUp, after refusing_ has been constructed, so its port is known by then.
  std::string catalogue_url() const override { return refusing_.url() + "/"; }
  RefusingPort refusing_;
};

TEST_F(UnreachableCatalogueTest, AnUnreachableCatalogueAnswersAnEmptyList) {
  // The failure is reported in the message and in one log entry, while "error" stays null and data
  // stays a list the caller can iterate.
  auto r = admin("GET", "/extensions/marketplace");
  EXPECT_EQ(r.body, R"({"data":[],"error":null,"message":"Marketplace nicht erreichbar"})");
  EXPECT_EQ(logs_.with_msg("extensions: failed to fetch marketplace").size(), 1u);
}

TEST_F(CatalogueTest, InstallRunsTheJobToTheRunningExtension) {
  // The program is packed with 04777, setuid and writable by all, and the description carries a
  // socket path below the old run folder. Both must come out changed after the install.
  auto entries = extension_entries(
      "delta", manifest_v("delta", "1.0.0", R"("description":{"en":"/run/brantul/delta.sock"})"), 04777);
  // Neither entry lies below delta/. They must be passed over without failing the job, and
  // root_entries() later shows that no trace of them was placed.
  entries.push_back({.name = "README", .body = "top-level file"});
  entries.push_back({.name = "zz-other/notes.txt", .body = "another top-level folder"});
  serve("pkgs/delta-1.0.0.tar.gz", TarGz(entries));
  auto r = admin("POST", "/extensions/install-from-url", R"({"url":")" + base() + R"(pkgs/delta-1.0.0.tar.gz"})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto data = json_of(r)["data"].as_object();
  const std::string job = text(data["job_id"]);
  EXPECT_EQ(text(json_of(r)["message"]), "Installation gestartet");
  EXPECT_TRUE(job.starts_with("inst-")) << job;
  // The count includes the last dash, so the id ends in a dash and eight characters.
  EXPECT_EQ(job.size() - job.rfind('-'), 9u) << job;
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));

  auto p = json_of(admin("GET", "/extensions/install-progress/" + job))["data"].as_object();
  EXPECT_EQ(p["phase"], "completed") << boost::json::serialize(p);
  EXPECT_EQ(p["percent"], 100);
  EXPECT_EQ(p["message"], "Installation abgeschlossen");
  EXPECT_EQ(p["extension_id"], "delta");
  EXPECT_EQ(text(p["url"]), base() + "pkgs/delta-1.0.0.tar.gz");
  EXPECT_FALSE(p.contains("error"));
  // The progress record alone would not prove a start, so the registry and the enabled flag of the
  // row are checked as well: an install ends with the extension running.
  ASSERT_TRUE(registry_->GetRunning("delta"));
  auto row = db::find<models::Extension>(pool(), std::string("delta"));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->enabled);
  // Nothing but the extension's own folder was placed, its program with
  // mode 0755 however the package gave it, the old run folder renamed.
  EXPECT_EQ(root_entries(), std::vector<std::string>{"delta"});
  EXPECT_EQ(mode_of(dirs_.dir("delta") + "/fixture"), 0755u);
  EXPECT_NE(slurp(dirs_.dir("delta") + "/manifest.json").find("/run/zorvik/delta.sock"), std::string::npos);
  EXPECT_EQ(logs_.with_msg("extensions: installed from marketplace").size(), 1u);

  // Two minutes on, the finished job is gone.
  skew_ += 121;
  // 121 seconds is just past the two minutes a completed job is kept. After that its id answers
  // like one that was never given out.
  EXPECT_EQ(head(admin("GET", "/extensions/install-progress/" + job)), "404 not_found | Job unbekannt");
}

TEST_F(CatalogueTest, HostilePackagesWriteNothingOutsideTheirFolder) {
  // A second extension, installed beforehand, gives the package something to overwrite. Its
  // program is read now and compared after the job.
  install("victim", manifest_v("victim", "1.0.0"));
  const std::string victim_program = slurp(dirs_.dir("victim") + "/fixture");
  // The parent of the extension root is where "../escaped" and "eps/../../escaped2" would land if
  // the names were simply joined to the root or resolved there.
  const std::string outside = fs::path(dirs_.root()).parent_path().string();
  auto entries = extension_entries("eps", manifest_v("eps", "1.0.0"), 04777);
  // These come before the proper entries, so the unpacking meets them first and must still get to
  // eps/. They cover another extension's folder, climbing names at the start and in the middle, an
  // absolute path, both kinds of link, and a tool with the setuid and setgid bits.
  entries.insert(entries.begin(), {{.name = "victim/fixture", .body = "overwritten"},
                                   {.name = "victim/extra", .body = "planted"},
                                   {.name = "../escaped", .body = "x"},
                                   {.name = "eps/../../escaped2", .body = "x"},
                                   {.name = outside + "/absolute", .body = "x"},
                                   {.name = "eps/link", .kind = TarEntry::kSymlink, .link = "/etc"},
                                   {.name = "eps/hard", .kind = TarEntry::kHardlink, .link = "victim/fixture"},
                                   {.name = "eps/bin/tool", .body = "t", .mode = 06777}});
  serve("eps.tar.gz", TarGz(entries));
  auto p = install_from("eps.tar.gz");
  // The job is expected to complete: unwanted entries are skipped one by one and do not condemn
  // the package.
  EXPECT_EQ(p["phase"], "completed") << boost::json::serialize(p);
  EXPECT_TRUE(registry_->GetRunning("eps"));
  EXPECT_EQ(slurp(dirs_.dir("victim") + "/fixture"), victim_program);
  EXPECT_FALSE(fs::exists(dirs_.dir("victim") + "/extra"));
  for (auto name : {"escaped", "escaped2", "absolute"}) EXPECT_FALSE(fs::exists(outside + "/" + name)) << name;
  // symlink_status looks at the link itself. Plain exists() would follow it, and a link with no
  // target would then pass as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dirs_.dir("eps") + "/link")));
  EXPECT_FALSE(fs::exists(dirs_.dir("eps") + "/hard"));
  // 06777 becomes 0755, so the rule for modes holds for any packed file here, not just for the
  // program.
  EXPECT_EQ(mode_of(dirs_.dir("eps") + "/bin/tool"), 0755u);
  EXPECT_EQ(mode_of(dirs_.dir("eps") + "/fixture"), 0755u);
  EXPECT_EQ(root_entries(), (std::vector<std::string>{"eps", "victim"}));
}

// Each package fails at a different stage. The extension alpha, installed first, shows that
// existing files and rows survive all of them.
TEST_F(CatalogueTest, FailedInstallsLeaveNothingBehind) {
  install("alpha", manifest_v("alpha", "1.0.0"));
  const std::string alpha_manifest = slurp(dirs_.dir("alpha") + "/manifest.json");
  std::string big(300000, 'x');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e, t and so on, passing through
  // all 26 before repeating. The body is thus not one repeated byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
  const std::string truncated = TarGz({{.name = "trunc/manifest.json", .body = "{}"}, {.name = "trunc/big", .body = big}});
  // The manifest lies at the top of the archive, where there is no folder name to take the id
  // from; the next package has a folder but no manifest.
  serve("top.tar.gz", TarGz({{.name = "manifest.json", .body = manifest_v("top", "1")}}));
  serve("none.tar.gz", TarGz({{.name = "nomani/readme", .body = "r"}}));
  // With false the archive is served without gzip, so the entries are in order and only the
  // wrapping is at fault.
  serve("plain.tar", TarGz(extension_entries("plain", manifest_v("plain", "1")), false));
  serve("mismatch.tar.gz", TarGz({{.name = "zeta/manifest.json", .body = manifest_v("other-id", "1")}}));
  // Carries a newer version and another program for an installed id. The install route must refuse
  // it rather than act as an update.
  serve("again.tar.gz", TarGz({{.name = "alpha/manifest.json", .body = manifest_v("alpha", "9.9.9")},
                               {.name = "alpha/fixture", .body = "replaced"}}));
  // Half of the compressed archive. The small manifest comes first and the cut falls later, so the
  // error appears only after unpacking has begun.
  serve("trunc.tar.gz", truncated.substr(0, truncated.size() / 2));
  cat_.on("GET", "/cat/gone.tar.gz", {.status = 404, .body = "no"});
  // The target is on the same server but outside /cat/, so the limit is the catalogue's folder and
  // not merely its host.
  cat_.on("GET", "/cat/away.tar.gz", {.status = 302, .headers = {{"Location", cat_.url() + "/elsewhere/x.tar.gz"}}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"top.tar.gz", "Paket muss ein Unterverzeichnis enthalten (ext-id/manifest.json)"},
      {"none.tar.gz", "Kein manifest.json im Paket"},
      {"plain.tar", "ungültiges gzip"},
      {"mismatch.tar.gz", "manifest id other-id does not match folder zeta"},
      {"again.tar.gz", "extension alpha is already installed"},
      {"gone.tar.gz", "HTTP 404 beim Download"},
      {"away.tar.gz", "download left the catalogue: " + cat_.url() + "/elsewhere/x.tar.gz"},
  };
  for (const auto& [name, error] : cases) {
    auto p = install_from(name);
    EXPECT_EQ(p["phase"], "failed") << name;
    EXPECT_EQ(text(p["error"]), error) << name;
  }
  auto p = install_from("trunc.tar.gz");
  EXPECT_EQ(p["phase"], "failed");
  const std::string err = text(p["error"]);
  // The cut may be noticed while reading the tar or while writing the file, so either prefix is
  // accepted.
  EXPECT_TRUE(err.starts_with("invalid tar: ") || err.starts_with("write: ")) << err;
  // The redirect was not followed.
  for (auto& c : cat_.calls()) EXPECT_NE(c.path, "/elsewhere/x.tar.gz");
  EXPECT_EQ(root_entries(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(slurp(dirs_.dir("alpha") + "/manifest.json"), alpha_manifest);
  auto rows = db::list<models::Extension>(pool());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  // A failed job stays readable five minutes.
  skew_ += 299;
  // Started after the clock was moved, so at the first reading below the clock is 598 seconds
  // ahead while this job is 299 seconds old. Its five minutes are counted from the job itself.
  auto again = admin("POST", "/extensions/install-from-url", R"({"url":")" + base() + R"(gone.tar.gz"})");
  const std::string job = text(json_of(again)["data"].as_object()["job_id"]);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(20)));
  // One second short of the limit, to leave room for the real time that passes; the further two
  // seconds below make 301 and end it.
  skew_ += 299;
  EXPECT_EQ(admin("GET", "/extensions/install-progress/" + job).status, 200);
  skew_ += 2;
  EXPECT_EQ(admin("GET", "/extensions/install-progress/" + job).status, 404);
}

TEST_F(CatalogueTest, InstallsTakeOnlyPackagesWhoseDigestTheIndexPublishes) {
  // Both packages are valid and share id and version. They differ only by the author in the
  // manifest, which is enough to change the digest.
  const std::string good = TarGz(extension_entries("sigma", manifest_v("sigma", "1.0.0")));
  const std::string forged = TarGz(extension_entries("sigma", manifest_v("sigma", "1.0.0", R"("author":"x")")));
  serve("sigma.tar.gz", good);
  serve("forged.tar.gz", forged);
  const std::string want = sha256_hex(good), got = sha256_hex(forged);
  std::string upper = want;
  // The cast matters: toupper is undefined for negative values, which a plain char can hold.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string entries, package, error;
  };
  // A digest of the wrong form, a word or 63 digits, is refused as a mismatch and not treated as
  // absent. The last two cases show that once any entry in the index has a digest, an id without
  // one is refused too, whether it is listed or not.
  const std::vector<Case> refused = {
      {R"({"id":"sigma","version":"1.0.0","sha256":")" + want + R"("})", "forged.tar.gz",
       "package digest mismatch: want " + want + ", got " + got},
      {R"({"id":"sigma","sha256":"not-a-digest"})", "sigma.tar.gz",
       "package digest mismatch: want not-a-digest, got " + want},
      {R"({"id":"sigma","sha256":")" + want.substr(0, 63) + R"("})", "sigma.tar.gz",
       "package digest mismatch: want " + want.substr(0, 63) + ", got " + want},
      {R"({"id":"other","sha256":")" + want + R"("},{"id":"sigma","version":"1.0.0"})", "sigma.tar.gz",
       "package digest missing"},
      {R"({"id":"other","sha256":")" + want + R"("})", "sigma.tar.gz", "package digest missing"},
  };
  // Every refusal must leave no folder, no row and no process, which also gives the next case a
  // clean start. value_or(-1) keeps a failed query from looking like a count of 0.
  for (const auto& c : refused) {
    index(c.entries);
    auto p = install_from(c.package);
    EXPECT_EQ(p["phase"], "failed") << c.entries;
    EXPECT_EQ(text(p["error"]), c.error) << c.entries;
    EXPECT_TRUE(root_entries().empty()) << c.entries;
    EXPECT_EQ(db::count(pool(), db::Query<models::Extension>()).value_or(-1), 0) << c.entries;
    EXPECT_FALSE(registry_->GetRunning("sigma"));
  }
  // Nothing answers for the index: nothing is installed either.
  cat_.on("GET", "/cat/index.json", {.status = 404, .body = "gone"});
  // The package itself is still served and valid. Unlike the marketplace listing, which turns a
  // bad index into an empty list, an install stops when it cannot read one.
  auto p = install_from("sigma.tar.gz");
  EXPECT_EQ(text(p["error"]), "catalogue index: HTTP 404");
  EXPECT_TRUE(root_entries().empty());

  // The published digest in capitals, among other versions of the same id.
  index(R"({"id":"sigma","version":"0.9.0","sha256":")" + std::string(64, 'a') +
        R"("},{"id":"sigma","version":"1.0.0","sha256":")" + upper + R"("})");
  // The entry for 0.9.0 does not match, the one for 1.0.0 does, and one match among the entries of
  // the id is enough. The comparison ignores the case of the hex digits.
  p = install_from("sigma.tar.gz");
  EXPECT_EQ(p["phase"], "completed") << boost::json::serialize(p);
  EXPECT_TRUE(registry_->GetRunning("sigma"));
  EXPECT_TRUE(logs_.with_msg("extensions: catalogue entry without digest").empty());

  // A catalogue without any digest: installed, with the warning.
  serve("tau.tar.gz", TarGz(extension_entries("tau", manifest_v("tau", "1.0.0"))));
  // Replaces the index that held sigma's digests. Now no entry has one, so the check has nothing
  // to compare and the install goes ahead.
  index(R"({"id":"tau","version":"1.0.0"},{"id":"sigma"})");
  p = install_from("tau.tar.gz");
  EXPECT_EQ(p["phase"], "completed") << boost::json::serialize(p);
  auto warned = logs_.with_msg("extensions: catalogue entry without digest");
  // Exactly one warning in the whole test, for tau: the sigma install above was checked against a
  // digest and logged none.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("id").as_string(), "tau");
}

TEST_F(CatalogueTest, AnUpdateWithAForeignDigestRollsBack) {
  // Enabled and running before the update, so the rollback has to bring back a process as well as
  // files and row.
  install_and_enable("rho", manifest_v("rho", "1.0.0"));
  const std::string v1_manifest = slurp(dirs_.dir("rho") + "/manifest.json");
  const std::string v2 = TarGz(extension_entries("rho", manifest_v("rho", "2.0.0")));
  serve("rho-2.tar.gz", v2);
  // A well-formed digest that belongs to other content, so the refusal comes from the comparison
  // and not from the digest's form.
  index(R"({"id":"rho","version":"2.0.0","sha256":")" + sha256_hex("something else") + R"("})");
  auto p = run("/extensions/rho/update", base() + "rho-2.tar.gz");
  EXPECT_EQ(p["phase"], "failed") << boost::json::serialize(p);
  EXPECT_EQ(text(p["error"]), "package digest mismatch: want " + sha256_hex("something else") +
                                  ", got " + sha256_hex(v2));
  auto running = registry_->GetRunning("rho");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->manifest.version, "1.0.0");
  // Signal 0 sends nothing and only tests that the process exists, so the registry entry is known
  // to stand for a live program.
  EXPECT_EQ(::kill(running->pid, 0), 0);
  EXPECT_EQ(slurp(dirs_.dir("rho") + "/manifest.json"), v1_manifest);
  auto row = db::find<models::Extension>(pool(), std::string("rho"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->version, "1.0.0");
  EXPECT_EQ(root_entries(), std::vector<std::string>{"rho"});
  auto rollbacks = logs_.with_msg("extensions: update rolling back");
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_EQ(text(rollbacks[0]["reason"]), "package digest");

  // The same package passes once the index names its digest. The rollback therefore left the
  // extension in a state that can be updated again.
  index(R"({"id":"rho","version":"2.0.0","sha256":")" + sha256_hex(v2) + R"("})");
  p = run("/extensions/rho/update", base() + "rho-2.tar.gz");
  EXPECT_EQ(p["phase"], "completed") << boost::json::serialize(p);
  ASSERT_TRUE(registry_->GetRunning("rho"));
  EXPECT_EQ(registry_->GetRunning("rho")->manifest.version, "2.0.0");
}

// Calls the check directly, without a server. True means a digest of the id matched, false that
// the index has no digest at all, and an error that the package is refused.
TEST(PackageDigest, TheEntriesOfTheIdDecide) {
  const std::string d(64, 'b'), e(64, 'c');
  auto entries = [](std::string json) { return boost::json::parse(json).as_array(); };
  struct Case {
    std::string index, id, got;
    std::optional<bool> checked;  // nullopt: refused with error
    std::string error;
  };
  // Ids are compared exactly, so "X" does not stand for "x", while digests match in either case. A
  // digest of the wrong type, 42, counts as published and is shown in the error. With several
  // entries for an id the match may come second.
  const std::vector<Case> cases = {
      {"[]", "x", d, false, ""},
      {R"([{"id":"x"},"bare",7])", "x", d, false, ""},
      {R"([{"id":"x","sha256":")" + d + R"("}])", "x", d, true, ""},
      {R"([{"id":"x","sha256":")" + std::string(64, 'B') + R"("}])", "x", d, true, ""},
      {R"([{"id":"x","sha256":")" + e + R"("},{"id":"x","sha256":")" + d + R"("}])", "x", d, true, ""},
      {R"([{"id":"x","sha256":")" + e + R"("}])", "x", d, std::nullopt,
       "package digest mismatch: want " + e + ", got " + d},
      {R"([{"id":"x","sha256":42}])", "x", d, std::nullopt, "package digest mismatch: want 42, got " + d},
      {R"([{"id":"X","sha256":")" + d + R"("}])", "x", d, std::nullopt, "package digest missing"},
      {R"([{"id":"y","sha256":")" + d + R"("},{"id":"x"}])", "x", d, std::nullopt, "package digest missing"},
  };
  for (const auto& c : cases) {
    auto r = handlers::checkPackageDigest(entries(c.index), c.id, c.got);
    // Tests whether a value is present, not what it is. An expected false therefore takes this
    // branch too, and nullopt goes to the error branch.
    if (c.checked) {
      ASSERT_TRUE(r) << c.index << ": " << r.error().message();
      EXPECT_EQ(*r, *c.checked) << c.index;
    } else {
      ASSERT_FALSE(r) << c.index;
      EXPECT_EQ(r.error().message(), c.error) << c.index;
    }
  }
}

TEST_F(CatalogueTest, AJobThatFailsEarlyDoesNotWaitForTheRestOfTheBody) {
  // The first bytes show it is no gzip; the rest would come much later.
  cat_.on("GET", "/cat/slow.tar.gz", {.body = "plain text, then a long pause" + std::string(100000, '.'),
                                      .content_type = "application/gzip",
                                      .stall = std::chrono::minutes(5),
                                      .stall_after = 16});
  auto r = admin("POST", "/extensions/install-from-url", R"({"url":")" + base() + R"(slow.tar.gz"})");
  ASSERT_EQ(r.status, 202) << r.body;
  // The server stalls for five minutes after 16 bytes. Ending within 20 seconds is possible only
  // if the job drops the download as soon as the gzip reader rejects the start.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(20)));
  auto p = json_of(admin("GET", "/extensions/install-progress/" +
                                    text(json_of(r)["data"].as_object()["job_id"])))["data"].as_object();
  EXPECT_EQ(p["error"], "ungültiges gzip");
}

TEST_F(CatalogueTest, ARedirectWithinTheCatalogueIsFollowed) {
  serve("pkgs/omega.tar.gz", TarGz(extension_entries("omega", manifest_v("omega", "1.0.0"))));
  // The Location is a path without a host and stays below /cat/, in contrast to the redirect in
  // the failed installs, which leaves that folder and is refused.
  cat_.on("GET", "/cat/latest/omega", {.status = 302, .headers = {{"Location", "/cat/pkgs/omega.tar.gz"}}});
  // The requested name has no archive suffix, so the package is judged by its content and not by
  // its URL.
  auto p = install_from("latest/omega");
  EXPECT_EQ(p["phase"], "completed") << boost::json::serialize(p);
  EXPECT_TRUE(registry_->GetRunning("omega"));
}

TEST_F(CatalogueTest, StartingRoutesRefuseBadBodiesAndForeignURLs) {
  cat_.strict();
  // Both routes share the same checks of body and URL, so they run through the same cases; "ghost"
  // is never installed.
  for (std::string path : {"/extensions/install-from-url", "/extensions/ghost/update"}) {
    for (std::string body : {"", "{}", R"({"url":""})", "not json"}) {
      auto r = admin("POST", path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(text(json_of(r)["message"]), "URL fehlt") << body;
    }
    const std::string host = "127.0.0.1";
    // Each URL misses the catalogue's base in one way: no slash after the folder, another spelling
    // of the host, another host, a path that climbs out, and plain http without the port.
    for (std::string url : std::vector<std::string>{cat_.url() + "/cat", cat_.url_with_host("LOCALHOST") + "/cat/x.tar.gz",
                            "https://other.example/cat/x.tar.gz", base() + "../x.tar.gz",
                            "http://127.0.0.1/cat/x.tar.gz"}) {
      auto r = admin("POST", path, R"({"url":")" + url + R"("})");
      // The URL is tested before the row: a foreign one for an id that is
      // not installed answers 400 too.
      EXPECT_EQ(head(r), "400 invalid_source | Nur Extensions von " + host + " erlaubt") << url;
    }
  }
  // With a URL the catalogue covers, the request gets as far as looking up the row, and only then
  // is it a 404.
  EXPECT_EQ(head(admin("POST", "/extensions/ghost/update", R"({"url":")" + base() + R"(x.tar.gz"})")),
            "404 not_found | Extension ist nicht installiert");
  // None of the refusals above may have caused a request; the URL is judged before anything is
  // fetched.
  EXPECT_TRUE(cat_.calls().empty());
  cat_.strict(false);
  const auto user = bearer_of_new("customer");
  // The POST routes for extensions get a body that an admin would see refused with 400. Answering
  // 403 shows that the role is tested before the body.
  for (auto [method, path] : {std::pair{"GET", "/admin/extensions/marketplace"},
                              {"POST", "/admin/extensions/install-from-url"},
                              {"POST", "/admin/extensions/x/update"},
                              {"POST", "/admin/ai/list-models"}})
    EXPECT_EQ(call(method, std::string("/api/v1") + path, "{}", user).status, 403) << path;
}

TEST_F(CatalogueTest, UpdateReplacesTheVersionAndRollsBackABrokenOne) {
  install_and_enable("kappa", manifest_v("kappa", "1.0.0", kSettingsV1));
  // The lambda is called on the spot to extend the usual entries with a setuid asset and a second
  // folder that has a manifest of its own. An update takes only the folder of its own id.
  serve("kappa-2.tar.gz", TarGz([&] {
          auto e = extension_entries("kappa", manifest_v("kappa", "2.0.0", kSettingsV2));
          e.push_back({.name = "kappa/assets/app.js", .body = "v2", .mode = 04755});
          e.push_back({.name = "other/manifest.json", .body = "{}"});
          return e;
        }()));
  auto r = admin("POST", "/extensions/kappa/update", R"({"url":")" + base() + R"(kappa-2.tar.gz"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Update gestartet");
  EXPECT_TRUE(text(json_of(r)["data"].as_object()["job_id"]).starts_with("upd-"));
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
  auto p = json_of(admin("GET", "/extensions/install-progress/" +
                                    text(json_of(r)["data"].as_object()["job_id"])))["data"].as_object();
  EXPECT_EQ(p["phase"], "completed") << boost::json::serialize(p);
  EXPECT_EQ(p["message"], "Update abgeschlossen");
  EXPECT_EQ(p["extension_id"], "kappa");
  auto running = registry_->GetRunning("kappa");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->manifest.version, "2.0.0");
  EXPECT_EQ(slurp(dirs_.dir("kappa") + "/assets/app.js"), "v2");
  EXPECT_EQ(mode_of(dirs_.dir("kappa") + "/assets/app.js"), 0755u);
  // The backup went, nothing of "other" came.
  EXPECT_EQ(root_entries(), std::vector<std::string>{"kappa"});
  // The key is new in version 2, so finding it shows that the update filled in the stored settings
  // with the new manifest's defaults.
  EXPECT_EQ(stored_settings("kappa")["added"], "new-default");

  // A new version that cannot start: the job fails, version 2 runs again.
  serve("kappa-3.tar.gz", TarGz({{.name = "kappa/manifest.json", .body = unstartable("kappa", "3.0.0", kSettingsV2)},
                                 {.name = "kappa/assets/app.js", .body = "v3"}}));
  p = run("/extensions/kappa/update", base() + "kappa-3.tar.gz");
  EXPECT_EQ(p["phase"], "failed") << boost::json::serialize(p);
  // The percent stays where the job stopped, at the start of the new version, and does not jump to
  // 100 on failure.
  EXPECT_EQ(p["percent"], 75);
  running = registry_->GetRunning("kappa");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->manifest.version, "2.0.0");
  auto row = db::find<models::Extension>(pool(), std::string("kappa"));
  ASSERT_TRUE(row);
  // Checked besides the registry, since a row left at 3.0.0 would disagree with the version that
  // is running.
  EXPECT_EQ(row->version, "2.0.0");
  EXPECT_EQ(slurp(dirs_.dir("kappa") + "/assets/app.js"), "v2");
  EXPECT_EQ(root_entries(), std::vector<std::string>{"kappa"});
  auto rollbacks = logs_.with_msg("extensions: update rolling back");
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_TRUE(text(rollbacks[0]["reason"]).starts_with("StartExtension: ")) << rollbacks[0];

  // A package of another extension unpacks nothing and restores version 2.
  serve("wrong.tar.gz", TarGz(extension_entries("lambda", manifest_v("lambda", "9.0.0"))));
  serve("broken.tar.gz", "not gzip at all");
  // The package of lambda is valid in itself, but nothing in it lies below kappa/, so the job
  // reports that no manifest was found. The other one fails at the gzip start.
  for (auto [name, error] : {std::pair{"wrong.tar.gz", "Kein manifest.json im Paket"},
                             {"broken.tar.gz", "ungültiges gzip"}}) {
    p = run("/extensions/kappa/update", base() + name);
    EXPECT_EQ(text(p["error"]), error) << name;
    running = registry_->GetRunning("kappa");
    ASSERT_TRUE(running) << name;
    EXPECT_EQ(running->manifest.version, "2.0.0") << name;
    EXPECT_EQ(root_entries(), std::vector<std::string>{"kappa"}) << name;
  }
  // A download that fails changes nothing, and the extension keeps running.
  cat_.on("GET", "/cat/gone.tar.gz", {.status = 500, .body = "oops"});
  p = run("/extensions/kappa/update", base() + "gone.tar.gz");
  // The message is the one an install gives for a bad status, with the status filled in.
  EXPECT_EQ(p["error"], "HTTP 500 beim Download");
  EXPECT_TRUE(registry_->GetRunning("kappa"));
}

TEST_F(CatalogueTest, ASecondUpdateWhileOneRunsIsRefused) {
  // Installed but not enabled, unlike in the other update tests, so the update has no process to
  // stop or to start.
  install("muon", manifest_v("muon", "1.0.0"));
  // The delay of 1.5 seconds keeps the first job busy while the second request is sent. Without it
  // the job might end first and the conflict would not occur.
  AgentReply slow{.content_type = "application/gzip", .delay = std::chrono::milliseconds(1500)};
  slow.body = TarGz(extension_entries("muon", manifest_v("muon", "1.1.0")));
  cat_.on("GET", "/cat/muon.tar.gz", slow);
  const std::string body = R"({"url":")" + base() + R"(muon.tar.gz"})";
  auto first = admin("POST", "/extensions/muon/update", body);
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(head(admin("POST", "/extensions/muon/update", body)),
            "409 job_running | Für diese Erweiterung läuft bereits ein Auftrag");
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
  auto row = db::find<models::Extension>(pool(), std::string("muon"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->version, "1.1.0");
  // Disabled before, disabled after: nothing was started.
  EXPECT_FALSE(registry_->GetRunning("muon"));
  // Once it ended, the next one may start.
  auto again = admin("POST", "/extensions/muon/update", body);
  EXPECT_EQ(again.status, 202) << again.body;
  // Waits for the second update as well, so that no job is still working while the fixture is torn
  // down.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
}

// Sends the model list route against one local HTTPS server that plays all the providers, told
// apart by the first part of the path.
class AIModelsTest : public FleetTest {
 protected:
  void SetUp() override {
    // Three letters of the variable name become the path, so the providers are reached below /OPE,
    // /MIS and /ANT.
    for (auto name : {"OPENAI_API_URL", "MISTRAL_API_URL", "ANTHROPIC_API_URL"})
      env_[name] = provider_.url() + "/" + std::string(name).substr(0, 3);
    env_["AI_PROVIDER_CA_FILE"] = ca_.path;
    FleetTest::SetUp();
  }
  // The stand-in provider on loopback is let through as a public
  // endpoint would be; every other loopback port is not.
  void configure(config::Config& cfg) override {
    FleetTest::configure(cfg);
    services_->outbound->set_ai_endpoint_guard(
        {.allowed = {"127.0.0.1:" + std::to_string(provider_.port())}});
  }
  HttpResponse list(const std::string& body) { return admin("POST", "/ai/list-models", body); }

  // Declared before ca_ for the same reason as in the catalogue tests: ca_ is built from this
  // server's certificate.
  StandInAgent provider_;
  TrustFile ca_{provider_.certificate_pem()};
};

TEST_F(AIModelsTest, ProvidersAnswerTheirChatModels) {
  // Of these ids gpt-4o, o3-mini and o4-mini are kept. The embedding, whisper and realtime models
  // are dropped, and so is "o1x", so a leading o and a digit do not suffice.
  provider_.on("GET", "/OPE/v1/models",
               {.body = R"({"data":[{"id":"gpt-4o"},{"id":"text-embedding-3-large"},{"id":"whisper-1"},)"
                        R"({"id":"gpt-4o-realtime"},{"id":"o1x"},{"id":"o3-mini"},{"id":"o4-mini"}]})"});
  provider_.on("GET", "/MIS/v1/models", {.body = R"({"data":[{"id":"mistral-large"},{"id":"mistral-embed"}]})"});
  // Order and the repeated id must survive: the list is passed on neither sorted nor made unique.
  provider_.on("GET", "/ANT/v1/models", {.body = R"({"data":[{"id":"claude-b"},{"id":"claude-a"},{"id":"claude-b"}]})"});
  provider_.on("GET", "/custom/v1/models", {.body = R"({"models":[{"id":"llama"}]})"});
  // Spaces and capitals in the provider do not hinder the match, yet the name is echoed as it was
  // sent. The key is trimmed before use, as the header "Bearer sk-1" shows further down.
  auto r = list(R"({"provider":" OpenAI ","api_key":" sk-1 "})");
  EXPECT_EQ(r.body, R"({"data":{"provider":" OpenAI ","models":["gpt-4o","o3-mini","o4-mini"]},"error":null,"message":"OK"})");
  r = list(R"({"provider":"mistral","api_key":"m-1"})");
  EXPECT_EQ(r.body, R"({"data":{"provider":"mistral","models":["mistral-large"]},"error":null,"message":"OK"})");
  r = list(R"({"provider":"anthropic","api_key":"a-1"})");
  EXPECT_EQ(r.body, R"({"data":{"provider":"anthropic","models":["claude-b","claude-a","claude-b"]},"error":null,"message":"OK"})");
  // A trailing slash and a full chat completions address must both lead to /custom/v1/models, so
  // either form may be entered.
  for (std::string endpoint : {provider_.url() + "/custom/v1/", provider_.url() + "/custom/v1/chat/completions"}) {
    r = list(R"({"provider":"custom","api_key":"c-1","custom_endpoint":")" + endpoint + R"("})");
    EXPECT_EQ(r.body, R"({"data":{"provider":"custom","models":["llama"]},"error":null,"message":"OK"})") << endpoint;
  }
  // The server has no answer set up for this provider; the four names come without a request.
  r = list(R"({"provider":"PerPlexity","api_key":"p"})");
  EXPECT_EQ(r.body, R"({"data":{"provider":"PerPlexity","models":["sonar","sonar-pro","sonar-reasoning","sonar-deep-research"]},"error":null,"message":"OK"})");

  auto calls = provider_.calls();
  // One call each for the first three providers and two for the custom endpoint. A sixth would
  // mean that the fixed list had been fetched after all.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer m-1");
  EXPECT_EQ(calls[2].header("x-api-key"), "a-1");
  EXPECT_EQ(calls[2].header("anthropic-version"), "2023-06-01");
  // This provider gets its key in x-api-key, and the key must not go out a second time as a bearer
  // token.
  EXPECT_FALSE(calls[2].has_header("Authorization"));
  EXPECT_EQ(calls[3].path, "/custom/v1/models");
  EXPECT_EQ(calls[4].path, "/custom/v1/models");
  EXPECT_EQ(calls[4].header("Authorization"), "Bearer c-1");
}

TEST_F(AIModelsTest, FailuresAnswer502WithTheirReason) {
  // The provider's body is 300 characters; the expected error holds the first 200 and an ellipsis.
  provider_.on("GET", "/OPE/v1/models", {.status = 401, .body = std::string(300, 'e')});
  provider_.on("GET", "/MIS/v1/models", {.body = R"({"data":[]})"});
  provider_.on("GET", "/ANT/v1/models", {.status = 301, .body = "moved", .headers = {{"Location", "https://elsewhere.example/"}}});
  const std::string message = "Modelle konnten nicht abgerufen werden — prüfen Sie API-Key oder Provider.";
  // A key of blanks is trimmed to nothing and counts as missing. The raw string leaves \r\n for
  // the JSON parser, so the key really contains a line break, which would start a new header line
  // if it were sent; it is refused by its content.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"provider":"openai","api_key":"   "})", "api key missing"},
      {R"({"provider":"nope","api_key":"k"})", "unknown provider: nope"},
      {R"({"provider":"custom","api_key":"k"})", "custom endpoint URL required"},
      {R"({"provider":"openai","api_key":"secret-key"})", "provider returned 401: " + std::string(200, 'e') + "…"},
      {R"({"provider":"mistral","api_key":"k"})", "provider returned empty model list"},
      {R"({"provider":"anthropic","api_key":"k"})", "provider returned 301: moved"},
      {R"({"provider":"openai","api_key":"a\r\nX-Evil: 1"})", "api key contains control characters"},
  };
  for (const auto& [body, error] : cases) {
    auto r = list(body);
    EXPECT_EQ(r.status, 502) << body;
    EXPECT_EQ(text(json_of(r)["error"]), error) << body;
    EXPECT_EQ(text(json_of(r)["message"]), message) << body;
  }
  auto r = list(R"({"provider":"custom","api_key":"k","custom_endpoint":"ftp://x.example/v1"})");
  EXPECT_EQ(r.status, 502);
  // Only the prefix is compared, as the rest of the text comes from the failed request itself.
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("request failed: ")) << r.body;
  // The custom endpoint is not followed elsewhere either.
  provider_.on("GET", "/moved/v1/models", {.status = 302, .body = "moved", .headers = {{"Location", provider_.url() + "/custom/v1/models"}}});
  // The 302 is reported as an error with its status and body, so the key is not carried on to the
  // redirect's target.
  r = list(R"({"provider":"custom","api_key":"k","custom_endpoint":")" + provider_.url() + R"(/moved/v1"})");
  EXPECT_EQ(text(json_of(r)["error"]), "provider returned 302: moved") << r.body;
  // An absent or empty field and unreadable JSON get their own message. A key of blanks is not
  // empty, which is why it passed this check above and failed later with 502.
  for (std::string body : {"", "nope", R"({"provider":"openai"})", R"({"api_key":"k"})", R"({"provider":"","api_key":"k"})"})
    EXPECT_EQ(text(json_of(list(body))["message"]), "Ungültige Anfrage") << body;
  // The key is never logged.
  for (const auto& l : logs_.with_msg("ai list-models failed"))
    EXPECT_EQ(boost::json::serialize(l).find("secret-key"), std::string::npos);
  // Seven from the table plus the ftp address and the redirect make nine. The five malformed
  // bodies are not logged, since they are turned down before the listing is tried.
  EXPECT_EQ(logs_.with_msg("ai list-models failed").size(), cases.size() + 2);
}

TEST_F(AIModelsTest, ACustomEndpointOnAnInternalAddressIsNeverDialled) {
  provider_.strict();
  const int sink_port = FreeLoopbackPort();
  PortHolder sink(sink_port);
  // Needed for the check at the end to mean anything: poll skips a negative descriptor and would
  // report silence even though nothing was listening.
  ASSERT_TRUE(sink.bound);
  const std::string sink_port_text = std::to_string(sink_port);
  // Covers loopback by number, by name and in IPv6, two private 10.x addresses and a link-local
  // one. The first shares its host with the provider that is let through and differs only in the
  // port.
  for (std::string endpoint : {"http://127.0.0.1:" + sink_port_text + "/v1",
                               "https://127.0.0.1:" + sink_port_text + "/v1/chat/completions",
                               "http://localhost:" + sink_port_text + "/v1", std::string("http://[::1]:") + sink_port_text,
                               std::string("http://10.0.0.7/v1"), std::string("https://10.255.1.1:8443"),
                               std::string("http://169.254.169.254/latest/meta-data")}) {
    auto r = list(R"({"provider":"custom","api_key":"k","custom_endpoint":")" + endpoint + R"("})");
    // The same answer for every address, whether something listens there or not, so the response
    // tells nothing about the internal network.
    EXPECT_EQ(r.body,
              R"({"data":null,"error":"URL zeigt auf eine interne/private Adresse","message":"Modelle konnten nicht abgerufen werden — prüfen Sie API-Key oder Provider."})")
        << endpoint;
  }
  // A listening socket turns readable once a connection is waiting. The timeout of 0 makes poll
  // answer at once, and 0 means that no connection came in.
  pollfd pf{sink.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0) << "the sink was dialled";
  EXPECT_TRUE(provider_.calls().empty());
  provider_.strict(false);
  // The endpoint let through still answers.
  provider_.on("GET", "/custom/v1/models", {.body = R"({"data":[{"id":"llama"}]})"});
  // Shows that the refusals came from the address check and not from custom endpoints as such.
  // Here the models arrive under "data", while the earlier custom answer used "models"; both are
  // read.
  auto r = list(R"({"provider":"custom","api_key":"c-1","custom_endpoint":")" + provider_.url() + R"(/custom/v1"})");
  EXPECT_EQ(r.body, R"({"data":{"provider":"custom","models":["llama"]},"error":null,"message":"OK"})");
}

}  // namespace
}  // namespace zorvik::testing
