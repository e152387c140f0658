/*
 * Turns manifest text into the Manifest record, checks it, and writes it back as JSON for the
 * database. ParseManifest reads a file and hands its text to DecodeManifest. ValidateManifest is a
 * separate step for the caller, so a decoded manifest may still lack required values. The field
 * tables adjust how single members map to JSON; their pointer parameter serves only to select the
 * overload.
 */
#include "services/extensions/extension_manifest.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace zorvik::services {

std::span<const json::Field> zorvik_json_fields(const ManifestPackageSettings*) {
  static constexpr json::Field f[] = {{"category", "", json::kOmitEmpty}};
  return f;
}
std::span<const json::Field> zorvik_json_fields(const ManifestUI*) {
  static constexpr json::Field f[] = {{"package_settings", "", json::kOmitEmpty}};
  return f;
}
std::span<const json::Field> zorvik_json_fields(const SettingDef*) {
  // "default" is a C++ keyword, so the member carries an underscore and gets its JSON key here.
  static constexpr json::Field f[] = {{"default_", "default"},
                                      {"options", "", json::kOmitEmpty},
                                      {"visible_when", "", json::kOmitEmpty}};
  return f;
}
std::span<const json::Field> zorvik_json_fields(const ManifestPermissions*) {
  static constexpr json::Field f[] = {{"default_", "default"}};
  return f;
}
std::span<const json::Field> zorvik_json_fields(const Manifest*) {
  static constexpr json::Field f[] = {{"agent_requirements", "", json::kOmitEmpty}};
  return f;
}

bool Manifest::subscribes(std::string_view hook) const {
  if (!hooks) return false;
  auto it = hooks->find(std::string(hook));
  // A hook mapped to false counts the same as one that is not listed.
  return it != hooks->end() && it->second;
}

bool IsExtensionID(std::string_view id) {
  // The length check comes first, so front() and back() below never see an empty id. "a-1" passes;
  // "ab" is too short and "-ab" starts with a hyphen.
  if (id.size() < 3 || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front()) || !alnum(id.back())) return false;
  for (char c : id)
    if (!alnum(c) && c != '-') return false;
  return true;
}

Result<Manifest> DecodeManifest(std::string_view text) {
  auto m = json::bind<Manifest>(text);
  if (!m) return fail(m.error().wrap("parse manifest JSON"));
  return m;
}

Result<Manifest> ParseManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before building the message can change errno. Registry::LoadAll searches this
    // lower-case text to recognise a missing manifest.
    const int e = errno;
    return fail(Error("open " + path + ": " + text::to_lower_ascii(std::strerror(e)))
                    .wrap("read manifest"));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(Error("read " + path + ": input/output error").wrap("read manifest"));
  return DecodeManifest(buf.str());
}

Status ValidateManifest(const Manifest& m) {
  if (m.id.empty()) return fail("manifest: id is required");
  if (!IsExtensionID(m.id))
    return fail("manifest: id must be lowercase alphanumeric with hyphens, 3-64 chars");
  if (!m.name || m.name->empty()) return fail("manifest: name is required");
  if (m.version.empty()) return fail("manifest: version is required");
  // The type is settled before the checks that depend on it: native needs a program file, http a
  // command line.
  if (m.type != "native" && m.type != "http")
    return fail("manifest: type must be 'native' or 'http'");
  if (m.type == "native" && m.backend.binary.empty())
    return fail("manifest: native extensions must specify backend.binary");
  if (m.type == "http" && m.backend.entrypoint.empty())
    return fail("manifest: http extensions must specify backend.entrypoint");
  if (m.backend.health_check.empty()) return fail("manifest: backend.health_check is required");
  return {};
}

std::string EncodeManifest(const Manifest& m) { return json::encode(m); }

}  // namespace zorvik::services
