#pragma once
// The manifest of a panel extension ("manifest.json" in its folder): the
// record tree, its reader and validator, and the copy kept in the
// extensions row. The stored copy is this record written again, not the
// file: keys the record does not know are dropped, absent objects, lists
// and maps are written as null (the few keys below marked omit-empty are
// left out instead).

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace zorvik::services {

// Language code ("de", "en" …) to text.
using LanguageMap = std::map<std::string, std::string>;

struct ManifestBackend {
  std::string binary;      // native: program file inside the extension folder
  std::string entrypoint;  // http: the command line, split at white space
  std::string language;
  std::string socket;      // native: the unix socket it serves HTTP on
  int64_t port = 0;        // carried only; the registry hands out the port
  std::string health_check;
};
BOOST_DESCRIBE_STRUCT(ManifestBackend, (),
                      (binary, entrypoint, language, socket, port, health_check))

struct ManifestFrontend {
  std::string bundle;
  std::string locales_dir;
};
BOOST_DESCRIBE_STRUCT(ManifestFrontend, (), (bundle, locales_dir))

struct ManifestSidebar {
  std::string icon;
  std::optional<LanguageMap> label;
  std::string path;
  std::string position;
  std::optional<std::vector<std::string>> roles;
};
BOOST_DESCRIBE_STRUCT(ManifestSidebar, (), (icon, label, path, position, roles))

struct ManifestDashboardWidget {
  bool enabled = false;
  std::optional<LanguageMap> title;
  std::string size;
};
BOOST_DESCRIBE_STRUCT(ManifestDashboardWidget, (), (enabled, title, size))

struct ManifestSettingsTab {
  std::optional<LanguageMap> label;
  std::optional<std::vector<std::string>> roles;
};
BOOST_DESCRIBE_STRUCT(ManifestSettingsTab, (), (label, roles))

struct ManifestPackagePermission {
  std::string field;
  std::optional<LanguageMap> label;
};
BOOST_DESCRIBE_STRUCT(ManifestPackagePermission, (), (field, label))

struct ManifestPackageLimit {
  std::string field;
  std::optional<LanguageMap> label;
  bool zero_unlimited = false;
};
BOOST_DESCRIBE_STRUCT(ManifestPackageLimit, (), (field, label, zero_unlimited))

struct ManifestPackageSettings {
  std::string category;  // omitted when empty
  std::optional<LanguageMap> title;
  std::optional<LanguageMap> description;
  std::optional<ManifestPackagePermission> permission;
  std::optional<std::vector<ManifestPackageLimit>> limits;
};
BOOST_DESCRIBE_STRUCT(ManifestPackageSettings, (),
                      (category, title, description, permission, limits))
std::span<const json::Field> zorvik_json_fields(const ManifestPackageSettings*);

struct ManifestUI {
  std::optional<ManifestSidebar> sidebar;
  std::optional<ManifestDashboardWidget> dashboard_widget;
  std::optional<ManifestSettingsTab> settings_tab;
  std::optional<ManifestPackageSettings> package_settings;  // omitted when absent
};
BOOST_DESCRIBE_STRUCT(ManifestUI, (), (sidebar, dashboard_widget, settings_tab, package_settings))
std::span<const json::Field> zorvik_json_fields(const ManifestUI*);

struct SettingOption {
  std::string value;
  std::string label;  // plain text, not a language map
};
BOOST_DESCRIBE_STRUCT(SettingOption, (), (value, label))

struct SettingDef {
  std::string key;
  std::string type;
  std::optional<LanguageMap> label;
  std::string default_;  // "default"; a non-empty one is seeded at install and update
  std::vector<SettingOption> options;                  // omitted when empty
  std::map<std::string, std::string> visible_when;     // omitted when empty
};
BOOST_DESCRIBE_STRUCT(SettingDef, (), (key, type, label, default_, options, visible_when))
std::span<const json::Field> zorvik_json_fields(const SettingDef*);

struct ManifestPermissions {
  std::string package_key;
  bool default_ = false;  // "default"
};
BOOST_DESCRIBE_STRUCT(ManifestPermissions, (), (package_key, default_))
std::span<const json::Field> zorvik_json_fields(const ManifestPermissions*);

struct ManifestDatabase {
  std::string migrations;
  std::string prefix;
};
BOOST_DESCRIBE_STRUCT(ManifestDatabase, (), (migrations, prefix))

struct ManifestAgentBinary {
  std::string name;
  std::string check_command;
  std::string ensure_endpoint;
};
BOOST_DESCRIBE_STRUCT(ManifestAgentBinary, (), (name, check_command, ensure_endpoint))

struct ManifestAgentRequirements {
  std::optional<std::vector<ManifestAgentBinary>> binaries;
};
BOOST_DESCRIBE_STRUCT(ManifestAgentRequirements, (), (binaries))

struct Manifest {
  std::string id;
  std::optional<LanguageMap> name;
  std::optional<LanguageMap> description;
  std::string version;
  std::string author;
  std::string type;  // "native" or "http"
  std::string min_panel_version;
  std::string license;
  ManifestBackend backend;
  ManifestFrontend frontend;
  std::optional<std::map<std::string, bool>> hooks;  // only names mapped to true count
  ManifestUI ui;
  std::optional<std::vector<SettingDef>> settings;
  ManifestPermissions permissions;
  ManifestDatabase database;
  std::optional<ManifestAgentRequirements> agent_requirements;  // omitted when absent

  bool subscribes(std::string_view hook) const;
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (id, name, description, version, author, type, min_panel_version, license,
                       backend, frontend, hooks, ui, settings, permissions, database,
                       agent_requirements))
std::span<const json::Field> zorvik_json_fields(const Manifest*);

// 3 to 64 characters: lower-case letters, digits and inner hyphens. It also
// names the extension's folders, so nothing else may reach a path.
bool IsExtensionID(std::string_view id);

// Reads and decodes the file; unknown keys are ignored, nothing is checked.
// Errors: "read manifest: …", "parse manifest JSON: …".
Result<Manifest> ParseManifest(const std::string& path);
// The same from text already read (the stored copy).
Result<Manifest> DecodeManifest(std::string_view text);

// The first rule that fails ("manifest: id is required" …).
Status ValidateManifest(const Manifest& m);

// The stored copy (the extensions row's manifest column).
std::string EncodeManifest(const Manifest& m);

}  // namespace zorvik::services
