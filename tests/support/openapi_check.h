#pragma once
// The one check of values against the API description's schemas: the
// examples the document carries (openapi_test) and the answers the server
// gives (contract_test). It follows local $refs and reads the keywords the
// document uses: $ref, allOf, anyOf, oneOf, type, nullable, enum,
// properties, required, additionalProperties, items, minimum, maximum
// (format is not checked). Header-only: the YAML reader serves these two
// tests alone.

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <string_view>

namespace zorvik::testing {

// The node a local reference names ("#/components/schemas/X"); undefined
// when there is none.
inline YAML::Node ResolveRef(const YAML::Node& root, const std::string& ref) {
  if (!ref.starts_with("#/")) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node at = root;
  for (size_t pos = 2; pos <= ref.size();) {
    size_t next = ref.find('/', pos);
    if (next == std::string::npos) next = ref.size();
    const YAML::Node& here = at;
    const YAML::Node child = here[ref.substr(pos, next - pos)];
    if (!child) return YAML::Node(YAML::NodeType::Undefined);
    // reset(), not =: assigning a Node writes into the document.
    at.reset(child);
    pos = next + 1;
  }
  return at;
}

// What a YAML scalar is as JSON: a quoted one is text; a plain one is
// what the YAML core schema reads it as.
enum class ScalarKind { kNull, kBool, kInteger, kNumber, kString };

inline ScalarKind KindOf(const YAML::Node& v) {
  if (v.IsNull()) return ScalarKind::kNull;
  if (v.Tag() != "?") return ScalarKind::kString;  // quoted
  const std::string t = v.Scalar();
  static const std::regex integer("[-+]?[0-9]+");
  static const std::regex number("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::set<std::string> booleans = {"true", "True", "TRUE", "false", "False", "FALSE"};
  if (booleans.count(t)) return ScalarKind::kBool;
  if (std::regex_match(t, integer)) return ScalarKind::kInteger;
  if (std::regex_match(t, number)) return ScalarKind::kNumber;
  return ScalarKind::kString;
}

// A JSON value as the YAML node the check reads: strings tagged as quoted
// text, every other scalar plain.
inline YAML::Node FromJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return YAML::Node(YAML::NodeType::Null);
    case boost::json::kind::object: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& kv : v.get_object()) n[std::string(kv.key())] = FromJson(kv.value());
      return n;
    }
    case boost::json::kind::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& item : v.get_array()) n.push_back(FromJson(item));
      return n;
    }
    case boost::json::kind::string: {
      YAML::Node n(std::string(v.get_string()));
      n.SetTag("!");
      return n;
    }
    default: {
      YAML::Node n(v.is_bool() ? std::string(v.get_bool() ? "true" : "false")
                               : boost::json::serialize(v));
      n.SetTag("?");
      return n;
    }
  }
}

struct SchemaCheck {
  // Every member of an object must be named by its schema (a property of
  // it or of a part it is composed of), unless the schema allows others
  // (additionalProperties) or names none at all (a free-form object).
  bool every_member_named = false;
};

namespace detail {

// The member names a schema gives an object, through $ref and every part
// of allOf, anyOf and oneOf; *open when it admits any other.
inline void NamedMembers(const YAML::Node& root, const YAML::Node& schema,
                         std::set<std::string>& names, bool& open, int depth) {
  if (depth > 64 || !schema.IsMap()) return;
  if (const auto ref = schema["$ref"]) {
    NamedMembers(root, ResolveRef(root, ref.as<std::string>()), names, open, depth + 1);
    return;
  }
  if (const auto props = schema["properties"])
    for (const auto& kv : props) names.insert(kv.first.as<std::string>());
  if (const auto extra = schema["additionalProperties"])
    if (extra.IsMap() || (extra.IsScalar() && extra.as<bool>())) open = true;
  for (const char* key : {"allOf", "anyOf", "oneOf"})
    if (const auto parts = schema[key])
      for (const auto& part : parts) NamedMembers(root, part, names, open, depth + 1);
}

}  // namespace detail

// Why value breaks schema ("" when it does not), with where; refs are
// followed within root. `named_above` says that the members of this very
// value were already held to the names of the whole schema it is a part of.
inline std::string SchemaFault(const YAML::Node& root, const YAML::Node& schema,
                               const YAML::Node& value, const std::string& at,
                               SchemaCheck check = {}, int depth = 0, bool named_above = false) {
  if (depth > 64) return at + ": references nest too deep";
  if (!schema.IsMap()) return "";
  if (const auto ref = schema["$ref"]) {
    const YAML::Node target = ResolveRef(root, ref.as<std::string>());
    if (!target) return at + ": unresolved " + ref.as<std::string>();
    return SchemaFault(root, target, value, at, check, depth + 1, named_above);
  }
  if (check.every_member_named && !named_above && value.IsMap()) {
    std::set<std::string> names;
    bool open = false;
    detail::NamedMembers(root, schema, names, open, depth);
    if (!open && !names.empty())
      for (const auto& kv : value)
        if (!names.count(kv.first.as<std::string>()))
          return at + ": " + kv.first.as<std::string>() + " is named by no schema";
    named_above = true;
  }
  if (const auto all = schema["allOf"])
    for (const auto& part : all)
      if (auto f = SchemaFault(root, part, value, at, check, depth + 1, named_above); !f.empty())
        return f;
  if (const auto any = schema["anyOf"]) {
    std::string first;
    bool fits = false;
    for (const auto& part : any) {
      auto f = SchemaFault(root, part, value, at, check, depth + 1, named_above);
      if (f.empty())
        fits = true;
      else if (first.empty())
        first = f;
    }
    if (!fits) return at + ": fits none of anyOf (" + first + ")";
  }
  if (const auto one = schema["oneOf"]) {
    int fits = 0;
    // Each branch names its own members: the one that fits is the one
    // whose names cover the value.
    for (const auto& part : one)
      fits += SchemaFault(root, part, value, at, check, depth + 1).empty();
    if (fits != 1) return at + ": fits " + std::to_string(fits) + " of oneOf";
  }
  const ScalarKind kind = value.IsScalar() || value.IsNull() ? KindOf(value) : ScalarKind::kString;
  if (value.IsNull()) {
    const bool typed = schema["type"] || schema["enum"];
    if (typed && !schema["nullable"].as<bool>(false))
      return at + ": null where the schema has no nullable";
    return "";
  }
  if (const auto type = schema["type"]) {
    const std::string t = type.as<std::string>();
    const bool ok = t == "object"    ? value.IsMap()
                    : t == "array"   ? value.IsSequence()
                    : t == "string"  ? value.IsScalar() && kind == ScalarKind::kString
                    : t == "integer" ? value.IsScalar() && kind == ScalarKind::kInteger
                    : t == "number"  ? value.IsScalar() && (kind == ScalarKind::kInteger ||
                                                           kind == ScalarKind::kNumber)
                    : t == "boolean" ? value.IsScalar() && kind == ScalarKind::kBool
                                     : false;
    if (!ok) return at + ": not of type " + t;
  }
  if (const auto values = schema["enum"]) {
    bool listed = false;
    for (const auto& e : values)
      listed = listed || (e.IsScalar() && value.IsScalar() && e.Scalar() == value.Scalar());
    if (!listed) return at + ": not one of the enum";
  }
  if (value.IsScalar() && (kind == ScalarKind::kInteger || kind == ScalarKind::kNumber)) {
    const double x = std::stod(value.Scalar());
    if (schema["minimum"] && x < schema["minimum"].as<double>()) return at + ": below the minimum";
    if (schema["maximum"] && x > schema["maximum"].as<double>()) return at + ": above the maximum";
  }
  if (value.IsMap()) {
    if (const auto required = schema["required"])
      for (const auto& key : required)
        if (!value[key.as<std::string>()]) return at + ": no " + key.as<std::string>();
    const auto properties = schema["properties"];
    const auto extra = schema["additionalProperties"];
    for (const auto& kv : value) {
      const std::string key = kv.first.as<std::string>();
      if (properties && properties[key]) {
        if (auto f =
                SchemaFault(root, properties[key], kv.second, at + "." + key, check, depth + 1);
            !f.empty())
          return f;
      } else if (extra && extra.IsScalar() && !extra.as<bool>()) {
        return at + ": " + key + " is no property of the schema";
      } else if (extra && extra.IsMap()) {
        if (auto f = SchemaFault(root, extra, kv.second, at + "." + key, check, depth + 1);
            !f.empty())
          return f;
      }
    }
  }
  if (value.IsSequence())
    if (const auto items = schema["items"])
      for (size_t i = 0; i < value.size(); ++i)
        if (auto f = SchemaFault(root, items, value[i], at + "[" + std::to_string(i) + "]", check,
                                 depth + 1);
            !f.empty())
          return f;
  return "";
}

// The media type of a Content-Type header, without parameters, in lower case.
inline std::string MediaType(std::string_view content_type) {
  std::string out(content_type.substr(0, content_type.find(';')));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

inline bool IsJsonMedia(std::string_view media) {
  return media == "application/json" || media.ends_with("+json");
}

// Why an answer breaks its operation's description ("" when it does not):
// the status is listed (or a default), the content type is one the answer
// describes, and a JSON body fits the schema with every member named.
inline std::string AnswerFault(const YAML::Node& root, const YAML::Node& operation, int status,
                               std::string_view content_type, std::string_view body) {
  const std::string code = std::to_string(status);
  const YAML::Node responses = operation["responses"];
  YAML::Node answer(YAML::NodeType::Undefined);
  if (responses[code])
    answer.reset(responses[code]);
  else if (responses["default"])
    answer.reset(responses["default"]);
  else
    return "status " + code + " is not described";
  if (const auto ref = answer["$ref"]) {
    const YAML::Node target = ResolveRef(root, ref.as<std::string>());
    if (!target) return "status " + code + ": unresolved " + ref.as<std::string>();
    answer.reset(target);
  }
  const auto content = answer["content"];
  const std::string media = MediaType(content_type);
  if (!content || content.size() == 0) {
    if (!body.empty()) return "status " + code + " describes no body, the answer has " + media;
    return "";
  }
  std::string described;
  YAML::Node media_node(YAML::NodeType::Undefined);
  for (const auto& kv : content) {
    const std::string key = MediaType(kv.first.as<std::string>());
    described += (described.empty() ? "" : ", ") + key;
    if (key == media || key == "*/*" ||
        (key.ends_with("/*") && media.starts_with(key.substr(0, key.size() - 1))))
      media_node.reset(kv.second);
  }
  if (!media_node)
    return "status " + code + ": content type " + (media.empty() ? std::string("(none)") : media) +
           " is not described (" + described + ")";
  if (!IsJsonMedia(media) || !media_node["schema"]) return "";
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(body, ec);
  if (ec) return "status " + code + ": the body is no JSON";
  if (auto f = SchemaFault(root, media_node["schema"], FromJson(parsed), "$",
                           {.every_member_named = true});
      !f.empty())
    return "status " + code + ": " + f;
  return "";
}

// Why a request the test sends breaks its operation's description: a body
// to an operation that describes none, or of a content type it does not
// describe.
inline std::string RequestFault(const YAML::Node& root, const YAML::Node& operation,
                                std::string_view content_type, std::string_view body) {
  YAML::Node request(YAML::NodeType::Undefined);
  if (operation["requestBody"]) request.reset(operation["requestBody"]);
  if (request && request["$ref"])
    request.reset(ResolveRef(root, request["$ref"].as<std::string>()));
  if (body.empty()) {
    if (request && request["required"].as<bool>(false)) return "no body sent where one is required";
    return "";
  }
  if (!request) return "a body sent to an operation that describes none";
  const std::string media = MediaType(content_type);
  if (!request["content"][media]) return "request content type " + media + " is not described";
  return "";
}

}  // namespace zorvik::testing
