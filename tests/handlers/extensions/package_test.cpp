// Package unpacking against hostile archives, the catalogue's URL test and
// the model-list helpers, without a server.

#include "handlers/extensions/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "handlers/extensions/ai_models.h"
#include "handlers/extensions/catalogue.h"
#include "handlers/extensions/package_fixture.h"

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;
using handlers::PackageReader;
using handlers::UnpackStep;

// The body handed over in pieces of n bytes.
std::function<Result<std::string>()> pieces(std::string body, size_t n) {
  // The position is shared, so copies of the returned function continue in the same body instead
  // of starting over.
  auto at = std::make_shared<size_t>(0);
  return [body = std::move(body), n, at]() -> Result<std::string> {
    // Once the body is used up each call gives an empty piece, which marks the end. A body of 21
    // bytes in pieces of 4 comes as five full pieces, one of 1 byte, then empty ones.
    std::string piece = body.substr(std::min(*at, body.size()), n);
    *at += piece.size();
    return piece;
  };
}

// Accepts each entry under its own name. A placement function may also return nullopt to skip an
// entry, or an error to stop the unpacking.
handlers::PlaceFn take_all() {
  return [](std::string_view name) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(std::string(name));
  };
}

// Unpacking goes to the subfolder "dest", so an entry that climbs one level lands in path, where a
// test can see it and the destructor still removes it.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "zorvik-pkg.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    fs::create_directories(path + "/dest");
  }
  ~TempDir() { fs::remove_all(path); }
  std::string dest() const { return path + "/dest"; }
  std::string path;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on a link itself rather than its target. The mask 07777 keeps the setuid, setgid
// and sticky bits, so a setuid bit left on a file shows up in the comparison. A missing path gives
// 0.
unsigned mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PackageReader, HostileEntriesNeverLeaveTheFolderAndModesAreMasked) {
  TempDir tmp;
  const std::string outside = tmp.path + "/outside.txt";
  auto pkg = TarGz({{.name = "ext/", .mode = 0777, .kind = TarEntry::kDir},
                    {.name = "ext/run", .body = "#!/bin/sh\n", .mode = 04777},
                    {.name = "ext/./sub//data.txt", .body = "d", .mode = 0666},
                    {.name = "../outside.txt", .body = "x"},
                    {.name = "ext/../../outside.txt", .body = "x"},
                    {.name = outside, .body = "abs"},
                    {.name = "ext/link", .kind = TarEntry::kSymlink, .link = "/etc"},
                    {.name = "ext/hard", .kind = TarEntry::kHardlink, .link = "ext/run"},
                    {.name = "ext/manifest.json", .body = "{}"}});
  // Pieces of 7 bytes: the archive's headers straddle them.
  PackageReader reader(pieces(pkg, 7));
  // The check consumes the start of the source, yet unpack still has to deliver the whole archive,
  // so the reader keeps the bytes it looked at.
  ASSERT_TRUE(reader.starts_as_gzip());
  auto done = reader.unpack(tmp.dest(), take_all());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->manifests, std::vector<std::string>{"ext/manifest.json"});
  // Both names with ".." and the absolute one resolve to this same path, so one check covers all
  // three.
  EXPECT_FALSE(fs::exists(outside));
  // The entries must be dropped, not placed inside the folder with their leading ".." cut off.
  EXPECT_FALSE(fs::exists(tmp.dest() + "/outside.txt"));
  // symlink_status looks at the link itself, so a link to a missing target would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.dest() + "/ext/link")));
  EXPECT_FALSE(fs::exists(tmp.dest() + "/ext/hard"));
  EXPECT_EQ(slurp(tmp.dest() + "/ext/run"), "#!/bin/sh\n");
  // File modes match a mask of 0755: 04777 loses setuid and the write bits for group and others,
  // and 0666 becomes 0644.
  EXPECT_EQ(mode_of(tmp.dest() + "/ext/run"), 0755u);
  EXPECT_EQ(mode_of(tmp.dest() + "/ext/sub/data.txt"), 0644u);
  // Folders get 0750 whatever the archive says: "ext/" asked for 0777, and "ext/sub" has no entry
  // of its own but arises as a parent of data.txt.
  EXPECT_EQ(mode_of(tmp.dest() + "/ext"), 0750u);
  EXPECT_EQ(mode_of(tmp.dest() + "/ext/sub"), 0750u);
}

TEST(PackageReader, PlacementSkipsAndRefuses) {
  TempDir tmp;
  auto pkg = TarGz({{.name = "other/manifest.json", .body = "{}"},
                    {.name = "mine/bin/tool", .body = "t", .mode = 0700},
                    {.name = "mine/manifest.json", .body = "{}"}});
  PackageReader reader(pieces(pkg, 1 << 16));
  ASSERT_TRUE(reader.starts_as_gzip());
  // Only what lies below "mine", placed without that element.
  auto done = reader.unpack(tmp.dest(), [](std::string_view n) -> Result<std::optional<std::string>> {
    // nullopt skips the entry without failing the run, and its manifest is not reported either.
    if (!n.starts_with("mine/")) return std::nullopt;
    // Drops the five characters of "mine/", so "mine/bin/tool" is placed as "bin/tool".
    return std::optional<std::string>(std::string(n.substr(5)));
  });
  ASSERT_TRUE(done) << done.error().text();
  // Manifests are reported under their archive names, although the file was placed as
  // "manifest.json".
  EXPECT_EQ(done->manifests, std::vector<std::string>{"mine/manifest.json"});
  EXPECT_TRUE(fs::exists(tmp.dest() + "/manifest.json"));
  EXPECT_EQ(mode_of(tmp.dest() + "/bin/tool"), 0700u);
  EXPECT_FALSE(fs::exists(tmp.dest() + "/other"));

  // A new reader over a new source, because the first has used up its own.
  PackageReader refusing(pieces(pkg, 1 << 16));
  ASSERT_TRUE(refusing.starts_as_gzip());
  auto refused = refusing.unpack(tmp.dest(), [](std::string_view) -> Result<std::optional<std::string>> {
    return fail("no thanks");
  });
  ASSERT_FALSE(refused);
  // The error of the placement function ends the unpacking and keeps its text unchanged; the step
  // tells it from a damaged archive.
  EXPECT_EQ(refused.error().step, UnpackStep::kRefused);
  EXPECT_EQ(refused.error().text(), "no thanks");
}

TEST(PackageReader, BrokenBodiesFailWithTheirStep) {
  TempDir tmp;
  PackageReader plain(pieces("just text, no archive", 4));
  EXPECT_FALSE(plain.starts_as_gzip());
  PackageReader empty(pieces("", 4));
  EXPECT_FALSE(empty.starts_as_gzip());
  // A plain tar is no gzip either.
  PackageReader tar(pieces(TarGz({{.name = "a/manifest.json", .body = "{}"}}, false), 512));
  EXPECT_FALSE(tar.starts_as_gzip());

  // Cut in the middle of an entry's content.
  std::string big(200000, 'z');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e, t and so on, and each of the 26
  // appears once before the pattern repeats.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
  auto pkg = TarGz({{.name = "a/big", .body = big}});
  PackageReader cut(pieces(pkg.substr(0, pkg.size() / 2), 1000));
  ASSERT_TRUE(cut.starts_as_gzip());
  auto r = cut.unpack(tmp.dest(), take_all());
  ASSERT_FALSE(r);
  // Where the cut is noticed depends on how much content could be decompressed, so either the
  // copying or the reading of the archive may report it.
  EXPECT_TRUE(r.error().step == UnpackStep::kCopy || r.error().step == UnpackStep::kTarRead)
      << r.error().text();

  // A transfer that fails surfaces as the archive's error.
  int calls = 0;
  PackageReader failing([&]() -> Result<std::string> {
    // The first call delivers enough for the gzip check to pass; the failure comes only while
    // unpacking.
    if (calls++ == 0) return pkg.substr(0, 100);
    return fail("context deadline exceeded");
  });
  ASSERT_TRUE(failing.starts_as_gzip());
  r = failing.unpack(tmp.dest(), take_all());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context deadline exceeded"), std::string::npos) << r.error().text();

  // A folder entry where a file of the same name already stands.
  PackageReader clash(pieces(TarGz({{.name = "c", .body = "file"}, {.name = "c/d", .body = "x"}}), 64));
  ASSERT_TRUE(clash.starts_as_gzip());
  r = clash.unpack(tmp.dest(), take_all());
  ASSERT_FALSE(r);
  // The first entry has written "c" as a file, so the parent folder needed for "c/d" cannot be
  // made.
  EXPECT_EQ(r.error().step, UnpackStep::kMkdirParent);
  EXPECT_TRUE(r.error().text().starts_with("mkdir: ")) << r.error().text();
  EXPECT_EQ(r.error().step_name(), "mkdir-parent");
}

TEST(PackageReader, StaleSocketPathIsRewritten) {
  TempDir tmp;
  const std::string m = tmp.dest() + "/manifest.json";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // rewrite reads it.
  std::ofstream(m) << R"({"socket":"/run/brantul/x.sock","b":"/run/brantul/"})";
  // True means that the file was changed. Both occurrences are replaced in one pass, so the second
  // call finds nothing and returns false, as does a missing file.
  EXPECT_TRUE(handlers::RewriteStaleSocketPath(m));
  EXPECT_EQ(slurp(m), R"({"socket":"/run/zorvik/x.sock","b":"/run/zorvik/"})");
  EXPECT_FALSE(handlers::RewriteStaleSocketPath(m));
  EXPECT_FALSE(handlers::RewriteStaleSocketPath(tmp.dest() + "/missing.json"));
}

TEST(Catalogue, OnlyURLsBelowTheBasePass) {
  const handlers::CatalogueSource src{.base_url = "https://cat.example/ext/"};
  // Two dots inside a name, as in "a..b", are harmless; only a path element that is itself "." or
  // ".." counts. A query is allowed.
  for (std::string ok : {"https://cat.example/ext/a.tar.gz", "https://cat.example/ext/x/y-1.2.tar.gz?sig=1",
                         "https://cat.example/ext/a..b.tar.gz"})
    EXPECT_TRUE(handlers::inCatalogue(src, ok)) << ok;
  // The base without its slash, a host in other case, another folder, another scheme, dot elements
  // both plain and percent-encoded, a backslash and an empty string.
  for (std::string bad : {"https://cat.example/ext", "https://CAT.example/ext/a.tar.gz",
                          "https://cat.example/other/a.tar.gz", "http://cat.example/ext/a.tar.gz",
                          "https://cat.example/ext/../admin", "https://cat.example/ext/%2E%2e/admin",
                          "https://cat.example/ext/a/./b", "https://cat.example/ext/..\\x", ""})
    EXPECT_FALSE(handlers::inCatalogue(src, bad)) << bad;
  EXPECT_EQ(handlers::catalogueHost(src), "cat.example");
  auto env = [](std::string_view k) -> std::optional<std::string> {
    if (k == "EXTENSION_CATALOGUE_URL") return "https://c.example/x";
    return std::nullopt;
  };
  // The missing slash is added, so that a prefix comparison cannot accept a sibling folder such as
  // "/xy/" for the base "/x".
  EXPECT_EQ(handlers::catalogueSource(env).base_url, "https://c.example/x/");
}

TEST(AIModels, CustomEndpointsLeadToOneModelList) {
  // Trailing slashes, however many, and the chat path are dropped before "/models" is added.
  for (std::string in : {"https://llm.example/v1", "https://llm.example/v1/", "https://llm.example/v1//",
                         "https://llm.example/v1/chat/completions", "https://llm.example/v1/chat/completions/"})
    EXPECT_EQ(handlers::customModelsURL(in), "https://llm.example/v1/models") << in;
  // A base without "/v1" is taken as the list's own folder.
  EXPECT_EQ(handlers::customModelsURL("https://llm.example/"), "https://llm.example/models");
  // What follows "/v1" is cut off, while the path before it stays.
  EXPECT_EQ(handlers::customModelsURL("https://llm.example/api/v1/x"), "https://llm.example/api/v1/models");
}

TEST(AIModels, ModelListsParseAndFilter) {
  auto ids = handlers::parseModelsResponse(R"({"data":[{"id":"a"},{"id":""},{"x":1},{"id":"b"},{"id":"a"}]})");
  ASSERT_TRUE(ids);
  // Entries with an empty or missing id are skipped; order and duplicates are kept.
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "a"}));
  // An empty "data" list falls back to "models".
  ids = handlers::parseModelsResponse(R"({"data":[],"models":[{"id":"m"}]})");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"m"});
  // A list with no usable id is an error, so callers do not get an empty list as a success.
  ids = handlers::parseModelsResponse(R"({"data":[{"id":""}]})");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "provider returned empty model list");
  ids = handlers::parseModelsResponse("<html>");
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().message().starts_with("invalid JSON response: ")) << ids.error().message();

  const std::vector<std::string> openai = {
      "gpt-4o", "GPT-4.1-mini", "text-embedding-3-small", "whisper-1", "tts-1", "dall-e-3",
      "gpt-4o-realtime", "gpt-4o-audio-preview", "gpt-image-1", "omni-moderation-latest",
      "gpt-3.5-turbo-instruct", "o1", "o1-mini", "o1x", "o3-mini", "o4-mini", "chatgpt-4o-latest",
      "gpt-4o-transcribe", "babbage-002"};
  // Case is ignored for matching but kept in the result. "chatgpt-4o-latest" shows that the family
  // name must stand at the start, and "o1x" that "o1" must end there or go on with a hyphen. Names
  // such as "gpt-4o-realtime" fit a family but are dropped for their special purpose.
  EXPECT_EQ(handlers::filterChatModels("openai", openai),
            (std::vector<std::string>{"gpt-4o", "GPT-4.1-mini", "o1", "o1-mini", "o3-mini", "o4-mini"}));
  // Here names are only excluded, by parts such as "embed" or "OCR" in either case, so "codestral"
  // passes without a family prefix.
  EXPECT_EQ(handlers::filterChatModels("mistral", {"mistral-large", "mistral-embed", "mistral-OCR-2505",
                                                   "mistral-moderation", "codestral"}),
            (std::vector<std::string>{"mistral-large", "codestral"}));
  // This provider's list passes through unfiltered, even a name containing "embed".
  EXPECT_EQ(handlers::filterChatModels("anthropic", {"claude-x", "embed-y"}),
            (std::vector<std::string>{"claude-x", "embed-y"}));
}

}  // namespace
}  // namespace zorvik::testing
