// The extension manifest: decoding, the validation rules in their order
// and the stored copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/extensions/extension_manifest.h"

namespace zorvik::services {
namespace {

// Checks a manifest at each stage it passes through: decoding from a file, validation, and
// encoding into the stored copy. The rule tests start from this valid http manifest, change one or
// two fields and compare the single message that error_of returns, so each case depends on
// everything else here being acceptable. The file tests write JSON into a temporary folder, read
// it with ParseManifest and compare the text EncodeManifest gives. Decoding and validation are
// separate steps: several manifests decoded below lack fields that validation demands.
Manifest valid() {
  Manifest m;
  m.id = "ai-assistant";
  m.name = LanguageMap{{"en", "AI"}};
  m.version = "1.0.0";
  m.type = "http";
  m.backend.entrypoint = "node server.js";
  m.backend.health_check = "/health";
  return m;
}

// An empty result means the manifest was accepted. Validation stops at the first broken rule, so
// there is one message at most.
std::string error_of(const Manifest& m) {
  auto st = ValidateManifest(m);
  return st ? "" : st.error().message();
}

// Ids are 3 to 64 characters of lower-case letters, digits and hyphens, with no hyphen at either
// end. The cases sit on the bounds: two characters fail and three pass, 64 pass and 65 fail.
// Double hyphens and a leading digit are allowed, while a slash or a dot is refused, so an id
// stays one plain folder name.
TEST(ExtensionManifest, IdentifierPattern) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"ab", false},           {"-abc", false},  {"abc-", false},
               {"Abc", false},          {std::string(65, 'a'), false},
               {"a/b", false},          {"..", false},    {"a.b", false},
               {"a-b", true},           {"a--b", true},   {std::string(64, 'a'), true},
               {"abc", true},           {"0x9", true}};
  for (const auto& c : cases) {
    auto m = valid();
    m.id = c.id;
    EXPECT_EQ(error_of(m).empty(), c.ok) << c.id;
    if (!c.ok) {
      // Each refused id gives the same message, whether its length, its letters or its hyphens are
      // at fault.
      EXPECT_EQ(error_of(m), "manifest: id must be lowercase alphanumeric with hyphens, 3-64 chars")
          << c.id;
    }
  }
}

// Several cases break two rules at once to pin down which is reported. Without id and name the id
// is named, without name and version the name, and with no version and a wrong type the version. A
// native manifest lacking both binary and health check is told about the binary. Reordering the
// checks in ValidateManifest changes these messages.
TEST(ExtensionManifest, RulesInOrder) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the valid manifest, so cases cannot influence each other. The lambdas
    // capture nothing, which lets them convert to a plain function pointer.
    void (*change)(Manifest&);
    // Empty where the manifest must pass: a name whose only text is empty still counts as a name,
    // and a native extension needs no socket at this stage.
    std::string error;
  } cases[] = {
      {"no id", [](Manifest& m) { m.id.clear(); m.name.reset(); }, "manifest: id is required"},
      {"no name", [](Manifest& m) { m.name.reset(); m.version.clear(); }, "manifest: name is required"},
      {"empty name", [](Manifest& m) { m.name = LanguageMap{}; }, "manifest: name is required"},
      {"name with an empty text", [](Manifest& m) { m.name = LanguageMap{{"de", ""}}; }, ""},
      {"no version", [](Manifest& m) { m.version.clear(); m.type = "x"; },
       "manifest: version is required"},
      {"upper-case type", [](Manifest& m) { m.type = "HTTP"; },
       "manifest: type must be 'native' or 'http'"},
      {"mixed-case type", [](Manifest& m) { m.type = "Native"; },
       "manifest: type must be 'native' or 'http'"},
      {"native without binary", [](Manifest& m) { m.type = "native"; m.backend.health_check.clear(); },
       "manifest: native extensions must specify backend.binary"},
      {"native without socket", [](Manifest& m) { m.type = "native"; m.backend.binary = "ext"; }, ""},
      {"http without entrypoint", [](Manifest& m) { m.backend.entrypoint.clear(); },
       "manifest: http extensions must specify backend.entrypoint"},
      {"no health check", [](Manifest& m) { m.backend.health_check.clear(); },
       "manifest: backend.health_check is required"},
  };
  for (const auto& c : cases) {
    auto m = valid();
    c.change(m);
    EXPECT_EQ(error_of(m), c.error) << c.name;
  }
}

class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The string must be writable, because mkdtemp puts the generated name over the six X
    // characters in place.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-manifest.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the path is returned. Each call overwrites the same file, so a
    // manifest has to be parsed before the next one is written.
    std::ofstream(dir_ + "/manifest.json") << text;
    return dir_ + "/manifest.json";
  }
  std::string dir_;
};

TEST_F(ManifestFile, ReadAndDecodeFailures) {
  auto missing = ParseManifest(dir_ + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read manifest: open " + dir_ + "/none.json: no such file or directory");

  // A port written as text is not converted to a number; the whole manifest is refused.
  auto port_as_text = ParseManifest(file(R"({"id":"abc","backend":{"port":"8080"}})"));
  ASSERT_FALSE(port_as_text);
  EXPECT_TRUE(port_as_text.error().message().starts_with("parse manifest JSON: "))
      << port_as_text.error().message();

  auto bad = ParseManifest(file("{"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse manifest JSON: "));
  // Valid JSON is not enough: the top level has to be an object.
  auto list = ParseManifest(file("[]"));
  ASSERT_FALSE(list);

  // Nested 10,000 levels: refused at the binder's bound, not followed down.
  auto deep = ParseManifest(file(R"({"id":"abc","hooks":)" + std::string(10000, '[') +
                                 std::string(10000, ']') + "}"));
  ASSERT_FALSE(deep);
  // Here the full message is compared, since it shows that the depth bound stopped the read and
  // not some later error.
  EXPECT_EQ(deep.error().message(),
            "parse manifest JSON: invalid character '[' exceeded max depth");
}

TEST_F(ManifestFile, StoredCopyDropsUnknownKeysAndWritesAbsentOnesAsNull) {
  // The input holds surprise and extra, which no field takes, and two settings that differ in one
  // point: k has empty options and an empty visible_when, m has both filled.
  auto m = ParseManifest(file(
      R"({"id":"abc","name":{"en":"A","de":"B"},"version":"2","type":"http","surprise":1,)"
      R"("backend":{"entrypoint":"x","port":7,"health_check":"/h","extra":true},)"
      R"("hooks":{"on_login":true,"on_site_created":false},)"
      R"("settings":[{"key":"k","type":"text","default":"d","options":[],"visible_when":{}},)"
      R"({"key":"m","options":[{"value":"a","label":"A"}],"visible_when":{"k":"d"}}],)"
      R"("permissions":{"package_key":"ai","default":true}})"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->subscribes("on_login"));
  // A hook listed as false counts the same as one not listed at all; only true subscribes.
  EXPECT_FALSE(m->subscribes("on_site_created"));
  EXPECT_FALSE(m->subscribes("on_customer_created"));
  // Keys come out in a fixed order, absent texts as empty strings and absent language maps as
  // null. Setting k loses its empty options and visible_when, while m keeps both. The false hook
  // stays in the copy, although it subscribes to nothing.
  EXPECT_EQ(
      EncodeManifest(*m),
      R"({"id":"abc","name":{"de":"B","en":"A"},"description":null,"version":"2","author":"",)"
      R"("type":"http","min_panel_version":"","license":"",)"
      R"("backend":{"binary":"","entrypoint":"x","language":"","socket":"","port":7,"health_check":"/h"},)"
      R"("frontend":{"bundle":"","locales_dir":""},"hooks":{"on_login":true,"on_site_created":false},)"
      R"("ui":{"sidebar":null,"dashboard_widget":null,"settings_tab":null},)"
      R"("settings":[{"key":"k","type":"text","label":null,"default":"d"},)"
      R"({"key":"m","type":"","label":null,"default":"","options":[{"value":"a","label":"A"}],)"
      R"("visible_when":{"k":"d"}}],)"
      R"("permissions":{"package_key":"ai","default":true},"database":{"migrations":"","prefix":""}})");

  // Package settings and agent requirements appear once given; an empty
  // category stays out.
  auto full = ParseManifest(file(
      R"({"id":"abc","ui":{"package_settings":{"title":{"en":"T"},"permission":{"field":"f"}}},)"
      R"("agent_requirements":{"binaries":[{"name":"docker","ensure_endpoint":"/e"}]}})"));
  ASSERT_TRUE(full);
  const auto text = EncodeManifest(*full);
  // Neither limits nor the label was given, and both are written as null, whereas the category is
  // left out altogether.
  EXPECT_NE(text.find(R"("package_settings":{"title":{"en":"T"},"description":null,)"
                      R"("permission":{"field":"f","label":null},"limits":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("agent_requirements":{"binaries":[{"name":"docker","check_command":"",)"
                      R"("ensure_endpoint":"/e"}]})"),
            std::string::npos)
      << text;
  // The stored copy reads back as the same record.
  auto again = DecodeManifest(text);
  ASSERT_TRUE(again);
  // Comparing encoded text covers all written fields at once, so the records need no comparison of
  // their own.
  EXPECT_EQ(EncodeManifest(*again), text);
}

}  // namespace
}  // namespace zorvik::services
