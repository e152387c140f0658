// The API description held to the served API: on a panel with a whole
// world (an administrator, a reseller, its customer with a subscription,
// site, domain, database and mailbox, behind the stand-in agent), every
// operation the description lists is called once for each role its chain
// admits, writes with the description's own examples or bodies made from
// its schemas, and every answer is checked against the description: its
// status is listed, its content type described, its body fits the schema
// with every member named. The description's faults are listed one a line.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/route_table.h"
#include "handlers/common/embedded.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/openapi_check.h"
#include "support/stand_in_agent.h"

namespace zorvik::testing {
namespace {

using Operation = std::pair<std::string, std::string>;  // "GET", "/sites/{id}"

// Whom a call is made as. kNobody sends no login and has no entry in user_ids_; the other three
// each have a user whose id SetUp stores there.
enum class Role { kNobody, kAdmin, kReseller, kCustomer };

const char* NameOf(Role r) {
  switch (r) {
    case Role::kNobody:
      return "nobody";
    case Role::kAdmin:
      return "admin";
    case Role::kReseller:
      return "reseller";
    case Role::kCustomer:
      return "customer";
  }
  return "?";
}

// The keys of a path item that are operations. A path item can hold other keys too, such as shared
// parameters, and loops over it must skip them. They are in lower case as the description writes
// them; Upper gives the form used in an Operation.
const std::set<std::string> kMethods = {"get", "post", "put", "patch", "delete"};

// The cast to unsigned char is needed because toupper is undefined for a negative char, which a
// byte above 127 is where char is signed.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// ":id" as the document writes it: "{id}".
std::string DocPath(std::string_view table_path) {
  // Compiled once, as building a std::regex is slow. "/sites/:id/php/:version" becomes
  // "/sites/{id}/php/{version}"; a name ends at the first character that is neither a letter nor
  // an underscore.
  static const std::regex param(":([A-Za-z_]+)");
  return std::regex_replace(std::string(table_path), param, "{$1}");
}

// The roles a chain lets in.
std::vector<Role> RolesOf(app::Chain chain) {
  using app::Chain;
  // The test calls an operation once for each role returned here, so a chain missing from these
  // cases is exercised only without a login.
  switch (chain) {
    case Chain::kUser:
      return {Role::kAdmin, Role::kReseller, Role::kCustomer};
    case Chain::kWebhooks:
      return {Role::kAdmin, Role::kReseller};
    case Chain::kAdmin:
      return {Role::kAdmin};
    case Chain::kReseller:
      return {Role::kReseller};
    default:
      return {Role::kNobody};
  }
}

// The route table under the same keys that described() uses, so that the two can be looked up
// against each other. This holds only while the methods match in case and the parameter names are
// the same on both sides: "{id}" and "{site_id}" are different keys. Where a pair occurs twice,
// the later part's chain stays.
std::map<Operation, app::Chain> Chains() {
  std::map<Operation, app::Chain> out;
  for (const app::Route& r : app::EngineRoutes())
    out[{std::string(r.method), DocPath(r.path)}] = r.chain;
  for (auto part : app::ApiRouteParts())
    for (const app::Route& r : part) out[{std::string(r.method), DocPath(r.path)}] = r.chain;
  return out;
}

// Reads one operation a line, as "GET /sites/{id}". A file that can't be opened fails the test
// here but still returns an empty list, so the caller goes on and Uncalled has nothing to report.
std::vector<Operation> ListedOperations() {
  std::ifstream in(ZORVIK_SOURCE_DIR "/tests/app/openapi_operations.txt");
  EXPECT_TRUE(in);
  std::vector<Operation> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first space splits the line. Without one, find gives npos and npos + 1 wraps to 0,
    // so both halves are the whole line; no call has such a key and Uncalled reports it.
    const auto space = line.find(' ');
    out.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return out;
}

// The listed operations that no call reached, one line each.
std::vector<std::string> Uncalled(const std::vector<Operation>& listed,
                                  const std::set<Operation>& called) {
  std::vector<std::string> out;
  for (const auto& op : listed)
    if (!called.count(op)) out.push_back(op.first + " " + op.second + ": no call in the test");
  return out;
}

// --- values made from the description ------------------------------------------

// A YAML value (an example) as JSON.
boost::json::value ToJson(const YAML::Node& n) {
  // Comes first so that a lookup of an absent key, which yields an undefined node, turns into JSON
  // null before a conversion is tried on it.
  if (n.IsNull() || !n.IsDefined()) return nullptr;
  if (n.IsMap()) {
    boost::json::object o;
    for (const auto& kv : n) o[kv.first.as<std::string>()] = ToJson(kv.second);
    return o;
  }
  if (n.IsSequence()) {
    boost::json::array a;
    for (const auto& item : n) a.push_back(ToJson(item));
    return a;
  }
  // Only scalars are left here. KindOf decides the JSON type, so that an example is sent as a
  // number or a bool where it is one and not as quoted text.
  switch (KindOf(n)) {
    case ScalarKind::kNull:
      return nullptr;
    case ScalarKind::kBool:
      return n.as<bool>();
    case ScalarKind::kInteger:
      return n.as<int64_t>();
    case ScalarKind::kNumber:
      return n.as<double>();
    case ScalarKind::kString:
      break;
  }
  return boost::json::string(n.Scalar());
}

// A value that fits the schema, as a client would fill a form: the
// schema's example or default where it has one; for an object its
// required members (all of them when it requires none).
// `known` gives the values of members that name the world's objects
// (customer_id …), which an object gets whether required or not.
boost::json::value Sample(const YAML::Node& root, const YAML::Node& schema,
                          const std::string& name = {}, const boost::json::object& known = {},
                          int depth = 0) {
  // The depth limit ends schemas that refer to themselves: below twelve levels the value is null.
  // An undefined schema isn't a map, so it gives null as well.
  if (depth > 12 || !schema.IsMap()) return nullptr;
  // Comes before the example and the default, so that a member such as customer_id points at a row
  // that exists. The outermost call for a body has an empty name and passes this by.
  if (!name.empty() && known.contains(name)) return known.at(name);
  // The member's name goes along through the reference, since the guesses by name further down
  // still need it.
  if (schema["$ref"])
    return Sample(root, ResolveRef(root, schema["$ref"].as<std::string>()), name, known, depth + 1);
  if (schema["example"]) return ToJson(schema["example"]);
  if (schema["default"]) return ToJson(schema["default"]);
  if (schema["enum"] && schema["enum"].size() > 0) return ToJson(schema["enum"][0]);
  // The parts' objects are laid over one another, a later part winning on a shared key: {"id":1}
  // and {"id":2,"name":"a"} give {"id":2,"name":"a"}. A part that yields a scalar or an array is
  // the whole answer at once, and a part that yields null adds nothing.
  if (const auto all = schema["allOf"]) {
    boost::json::object merged;
    for (const auto& part : all) {
      auto v = Sample(root, part, name, known, depth + 1);
      if (v.is_object())
        for (auto& kv : v.as_object()) merged[kv.key()] = kv.value();
      else if (!v.is_null())
        return v;
    }
    return merged;
  }
  // The first branch stands for the choice; the others are never sent.
  for (const char* key : {"oneOf", "anyOf"})
    if (schema[key] && schema[key].size() > 0)
      return Sample(root, schema[key][0], name, known, depth + 1);
  // A schema with properties but no type counts as an object. With neither, the type is "" and the
  // function ends in null.
  const std::string type = schema["type"].as<std::string>(schema["properties"] ? "object" : "");
  const std::string format = schema["format"].as<std::string>("");
  if (type == "object") {
    boost::json::object o;
    const auto props = schema["properties"];
    if (!props) return o;
    std::set<std::string> wanted;
    if (const auto req = schema["required"])
      for (const auto& k : req) wanted.insert(k.as<std::string>());
    for (const auto& kv : props) {
      const std::string key = kv.first.as<std::string>();
      // With required [id, name] and properties id, name, note and server_id, the result has id,
      // name and server_id: the first two are required and the last is in known. With no required
      // list, all four are there.
      if (wanted.empty() || wanted.count(key) || known.contains(key))
        o[key] = Sample(root, kv.second, key, known, depth + 1);
    }
    return o;
  }
  if (type == "array") {
    boost::json::array a;
    // An inner array stays empty unless minItems asks for an item, which keeps bodies small. An
    // array that is itself the whole value gets one. One reached through $ref is already at depth
    // 1 and is treated as an inner one.
    if (schema["minItems"].as<int>(0) > 0 || depth == 0)
      a.push_back(Sample(root, schema["items"], name, known, depth + 1));
    return a;
  }
  // The minimum is used as it is, so a schema with minimum 0 gives 0, and one without a minimum
  // gives 1.
  if (type == "integer") return schema["minimum"].as<int64_t>(1);
  if (type == "number") return schema["minimum"].as<double>(1);
  if (type == "boolean") return false;
  if (type == "string") {
    // The order of these tests matters because they look for parts of names. "email_address" has
    // to meet the email test before the one for "address", which would give it an IP address;
    // "ip_address" falls through to that later test.
    if (format == "email" || name.find("email") != std::string::npos) return "contract@example.com";
    if (format == "password" || name.find("password") != std::string::npos)
      return "Contract-Pass-2026!";
    if (format == "ipv4" || name == "ip" || name.find("address") != std::string::npos)
      return "203.0.113.9";
    if (format == "uri" || name.find("url") != std::string::npos)
      return "https://contract.example/";
    if (format == "date-time") return "2026-01-01T00:00:00Z";
    if (format == "date") return "2026-01-01";
    if (name.find("domain") != std::string::npos || name.find("host") != std::string::npos)
      return "contract.example";
    if (name.find("path") != std::string::npos || name.find("dir") != std::string::npos)
      return "/public_html";
    return "contract";
  }
  return nullptr;
}

// --- the check itself, on planted faults ----------------------------------------------

const char* const kPlantedDoc = R"(
paths:
  /things/{id}:
    get:
      responses:
        '200':
          description: OK
          content:
            application/json:
              schema:
                allOf:
                  - $ref: '#/components/schemas/ApiResponse'
                  - type: object
                    properties:
                      data: {$ref: '#/components/schemas/Thing'}
        '404': {$ref: '#/components/responses/NotFound'}
    delete:
      responses:
        '204': {description: gone}
    put:
      requestBody:
        content:
          application/json:
            schema: {$ref: '#/components/schemas/Thing'}
      responses:
        '200':
          description: OK
          content:
            application/json:
              schema: {$ref: '#/components/schemas/ApiResponse'}
components:
  responses:
    NotFound:
      description: Not found
      content:
        application/json:
          schema: {$ref: '#/components/schemas/ApiResponse'}
  schemas:
    ApiResponse:
      type: object
      properties:
        data: {}
        error: {type: string, nullable: true}
        message: {type: string}
    Thing:
      type: object
      required: [id, name]
      properties:
        id: {type: integer}
        name: {type: string}
        note: {type: string, nullable: true}
        state: {type: string, enum: [on, off]}
        parts:
          type: array
          items:
            type: object
            properties:
              size: {type: integer}
)";

// Proves the checker before the served API is judged by it: a checker that let faults through
// would make the large test below pass for nothing. The first two cases fit and expect ""; the
// others each plant one fault and expect its exact wording, so a change of wording in AnswerFault
// has to be made here too.
TEST(ContractCheck, FindsEachKindOfFaultInAnAnswer) {
  const YAML::Node root = YAML::Load(kPlantedDoc);
  const YAML::Node get = root["paths"]["/things/{id}"]["get"];
  const std::string json = "application/json; charset=utf-8";
  // The planted 200 schema is an allOf of the envelope and a part that types data. A member is
  // therefore a fault only when no part names it: "error" passes through the envelope, while
  // "total" is in neither part.
  const struct {
    int status;
    std::string content_type, body, fault;
  } cases[] = {
      {200, json,
       R"({"data":{"id":1,"name":"a","note":null,"state":"on","parts":[{"size":2}]},"error":null,"message":"OK"})",
       ""},
      {404, json, R"({"data":null,"error":"not found","message":"Resource not found"})", ""},
      {200, json, R"({"data":{"name":"a"},"error":null,"message":"OK"})",
       "status 200: $.data: no id"},
      {200, json, R"({"data":{"id":1,"name":"a","colour":"red"},"error":null,"message":"OK"})",
       "status 200: $.data: colour is named by no schema"},
      {200, json, R"({"data":{"id":1,"name":"a","parts":[{"size":2,"weight":3}]},"message":"OK"})",
       "status 200: $.data.parts[0]: weight is named by no schema"},
      {200, json, R"({"data":{"id":1,"name":"a"},"total":3,"message":"OK"})",
       "status 200: $: total is named by no schema"},
      {200, json, R"({"data":{"id":"1","name":"a"}})",
       "status 200: $.data.id: not of type integer"},
      {200, json, R"({"data":{"id":1,"name":"a","state":"dim"}})",
       "status 200: $.data.state: not one of the enum"},
      {200, json, R"({"data":{"id":1,"name":null}})",
       "status 200: $.data.name: null where the schema has no nullable"},
      {409, json, R"({"data":null,"error":"conflict","message":"taken"})",
       "status 409 is not described"},
      {200, "text/html", "<p>OK</p>",
       "status 200: content type text/html is not described (application/json)"},
      {200, "", "", "status 200: content type (none) is not described (application/json)"},
      {200, json, "{", "status 200: the body is no JSON"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AnswerFault(root, get, c.status, c.content_type, c.body), c.fault) << c.body;
  // This operation's 204 lists no content, so an empty answer fits, and an answer with a content
  // type is a fault even if its body is the empty object.
  const YAML::Node del = root["paths"]["/things/{id}"]["delete"];
  EXPECT_EQ(AnswerFault(root, del, 204, "", ""), "");
  EXPECT_EQ(AnswerFault(root, del, 204, json, "{}"),
            "status 204 describes no body, the answer has application/json");
}

// The same proof for the request side. The put with {"id":1,"name":"a"} passes as it carries both
// members that Thing requires; the delete passes only with no content type and no body.
TEST(ContractCheck, FindsABodySentWhereNoneIsDescribed) {
  const YAML::Node root = YAML::Load(kPlantedDoc);
  const YAML::Node things = root["paths"]["/things/{id}"];
  EXPECT_EQ(RequestFault(root, things["delete"], "application/json", R"({"force":true})"),
            "a body sent to an operation that describes none");
  EXPECT_EQ(RequestFault(root, things["delete"], "", ""), "");
  EXPECT_EQ(RequestFault(root, things["put"], "application/json", R"({"id":1,"name":"a"})"), "");
  EXPECT_EQ(RequestFault(root, things["put"], "text/plain", "a"),
            "request content type text/plain is not described");
}

// Of two listed operations one was called, so exactly one line comes back; with both called the
// result is empty.
TEST(ContractCheck, FindsAnOperationWithNoCall) {
  const std::vector<Operation> listed = {{"GET", "/things/{id}"}, {"DELETE", "/things/{id}"}};
  EXPECT_EQ(Uncalled(listed, {{"GET", "/things/{id}"}}),
            std::vector<std::string>{"DELETE /things/{id}: no call in the test"});
  EXPECT_TRUE(Uncalled(listed, {{"GET", "/things/{id}"}, {"DELETE", "/things/{id}"}}).empty());
}

// --- the description's frame ---------------------------------------------------------

// The schemas a composed schema gives to member `name` of the object it
// describes, through $ref and allOf.
void MemberSchemas(const YAML::Node& root, const YAML::Node& schema, const std::string& name,
                   std::vector<YAML::Node>& out, int depth = 0) {
  // The limit stops a reference that leads back to itself. A schema with $ref is replaced by its
  // target, so keys written beside the $ref are not looked at.
  if (depth > 32 || !schema.IsMap()) return;
  if (schema["$ref"])
    return MemberSchemas(root, ResolveRef(root, schema["$ref"].as<std::string>()), name, out,
                         depth + 1);
  if (const auto p = schema["properties"] ? schema["properties"][name] : YAML::Node();
      p && p.IsDefined() && !p.IsNull()) {
    // In yaml-cpp a copied Node shares the tree's node, and assigning to it would change the
    // document itself. reset() only points this handle elsewhere, which is why references are
    // followed with it throughout.
    YAML::Node n = p;
    while (n["$ref"]) n.reset(ResolveRef(root, n["$ref"].as<std::string>()));
    // A member named by several parts yields several schemas. For "data" in the planted 200 answer
    // these are the envelope's empty {} and then the resolved Thing, so callers must look at all
    // of them and not just the first.
    out.push_back(n);
  }
  for (const auto& part : schema["allOf"]) MemberSchemas(root, part, name, out, depth + 1);
}

// The type a path of members ("data", "total") has in the schema, "" when
// none of its parts types it.
std::string TypeAt(const YAML::Node& root, const YAML::Node& schema,
                   const std::vector<std::string>& members) {
  // The schemas that the path may have reached so far. Each step replaces them with those one
  // member further down: for {"data", "[]", "id"} first the data schemas, then their items, then
  // the id schemas of those items. Once a step finds nothing the set stays empty and the result is
  // "".
  std::vector<YAML::Node> at = {schema};
  for (const auto& m : members) {
    std::vector<YAML::Node> next;
    for (const auto& s : at) {
      // "[]" isn't a member name but a step into an array's items. These can stand in the schema
      // itself or in a direct part of its allOf, so both are tried.
      if (m == "[]") {
        YAML::Node n = s;
        while (n["$ref"]) n.reset(ResolveRef(root, n["$ref"].as<std::string>()));
        std::vector<YAML::Node> parts = {n};
        for (const auto& p : n["allOf"]) parts.push_back(p);
        for (auto part : parts) {
          while (part["$ref"]) part.reset(ResolveRef(root, part["$ref"].as<std::string>()));
          if (part["items"]) next.push_back(part["items"]);
        }
      } else {
        MemberSchemas(root, s, m, next);
      }
    }
    at = std::move(next);
  }
  // The first type found wins. An untyped schema such as the envelope's {} is passed over, so a
  // typed one behind it still answers.
  for (auto s : at) {
    while (s["$ref"]) s.reset(ResolveRef(root, s["$ref"].as<std::string>()));
    if (s["type"]) return s["type"].as<std::string>();
    for (const auto& part : s["allOf"]) {
      YAML::Node p = part;
      while (p["$ref"]) p.reset(ResolveRef(root, p["$ref"].as<std::string>()));
      if (p["type"]) return p["type"].as<std::string>();
    }
  }
  return "";
}

// The union of every JSON type, which a typed client cannot read a member of.
bool IsUnionBase(const YAML::Node& s) {
  // A choice counts only if it offers object, array and string together. A narrower one, say
  // string or null, still tells a client what to read and is not reported. A branch without a type
  // of its own, such as a $ref, counts as "".
  if (!s["anyOf"] && !s["oneOf"]) return false;
  std::set<std::string> types;
  for (const auto& b : s["anyOf"] ? s["anyOf"] : s["oneOf"])
    types.insert(b["type"].as<std::string>(""));
  return types.count("object") && types.count("array") && types.count("string");
}

// Tests that read only the description built into the program, with no panel, database or agent,
// so they run without the world that ContractTest sets up.
class ContractFrameTest : public ::testing::Test {
 protected:
  ContractFrameTest() : doc_(YAML::Load(std::string(handlers::OpenAPIYAML()))) {}
  // The schema of the first 2xx answer in the order of the document, or an undefined node if there
  // is none; TypeAt turns that into "", which fails the comparison with the expected type.
  YAML::Node success_schema(const std::string& path, const std::string& method) const {
    for (const auto& r : doc_["paths"][path][method]["responses"])
      if (r.first.as<std::string>().starts_with("2"))
        return r.second["content"]["application/json"]["schema"];
    return YAML::Node(YAML::NodeType::Undefined);
  }
  YAML::Node doc_;
};

TEST_F(ContractFrameTest, NoSuccessAnswerTypesItsDataAsTheUnionOfEveryType) {
  int answers = 0;
  for (const auto& path : doc_["paths"])
    for (const auto& item : path.second) {
      if (!kMethods.count(item.first.as<std::string>())) continue;
      for (const auto& r : item.second["responses"]) {
        if (!r.first.as<std::string>().starts_with("2")) continue;
        const auto content = r.second["content"];
        // An answer with no JSON body, such as a 204, has no data to type, so it isn't counted
        // either.
        if (!content || !content["application/json"] || !content["application/json"]["schema"])
          continue;
        const auto schema = content["application/json"]["schema"];
        ++answers;
        std::vector<YAML::Node> data;
        MemberSchemas(doc_, schema, "data", data);
        for (const auto& d : data)
          EXPECT_FALSE(IsUnionBase(d)) << Upper(item.first.as<std::string>()) << " " << path.first
                                       << " " << r.first << ": data is the union of every type";
      }
    }
  // A floor under the count, so that a description that loads empty or changes its layout fails
  // here instead of passing because the loops found nothing.
  EXPECT_GT(answers, 300);
}

// Holds a few answers to exact types. A wrong type, a missing member and a missing path all show
// up as a string other than the expected one.
TEST_F(ContractFrameTest, TheReadsAClientStartsWithAreTyped) {
  EXPECT_EQ(TypeAt(doc_, success_schema("/health", "get"), {"data", "version"}), "string");
  EXPECT_EQ(TypeAt(doc_, success_schema("/admin/customers", "get"), {"data", "total"}), "integer");
  EXPECT_EQ(TypeAt(doc_, success_schema("/admin/customers/{id}", "get"), {"data", "email"}),
            "string");
  EXPECT_EQ(TypeAt(doc_, success_schema("/auth/sessions", "get"), {"data", "[]", "id"}), "string");
  // The id read from the list is the one its delete takes.
  std::string delete_id;
  // A parameter may be written in place or as a $ref to a shared one, so it is resolved before its
  // name is read. If none is called "id", delete_id stays empty and the comparison below fails.
  for (const auto& p : doc_["paths"]["/auth/sessions/{id}"]["delete"]["parameters"]) {
    YAML::Node param = p;
    if (p["$ref"]) param.reset(ResolveRef(doc_, p["$ref"].as<std::string>()));
    if (param["name"].as<std::string>("") == "id")
      delete_id = param["schema"]["type"].as<std::string>("");
  }
  EXPECT_EQ(delete_id, "string");
  const auto rule = doc_["paths"]["/admin/firewall/rules"]["post"]["requestBody"]["content"]
                        ["application/json"]["schema"];
  // An assertion and not an expectation, since the lines below look into this node.
  ASSERT_TRUE(rule) << "POST /admin/firewall/rules describes no body";
  YAML::Node resolved = rule;
  while (resolved["$ref"]) resolved.reset(ResolveRef(doc_, resolved["$ref"].as<std::string>()));
  EXPECT_TRUE(resolved["properties"] && resolved["properties"].size() > 0)
      << "its body names no member";
}

// --- the world ---------------------------------------------------------------------

// The stand-in agent's answer to the calls of one method whose path matches.
struct AgentRule {
  // The method must be equal and the path must match as a whole, not in part. Rules are tried in
  // the order they were added and the first hit answers.
  std::string method;
  std::regex path;
  AgentReply reply;
};

class ContractTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // steps below would run on a panel that never came up.
    if (HasFatalFailure()) return;
    doc_ = std::make_unique<YAML::Node>(YAML::Load(std::string(handlers::OpenAPIYAML())));
    ASSERT_TRUE(pool().exec(
        "TRUNCATE dns_templates, import_sessions, wp_import_jobs RESTART IDENTITY CASCADE"));
    // The rules are in place before the server is registered, so calls to the agent from then on
    // find an answer.
    script_agent();
    server_id_ = agent_server(agent_, "web-1", "standalone,mail,dns", "198.51.100.10").id;

    // The helpers take the objects made before them: the reseller needs the plan, the customer the
    // reseller, the subscription the customer and the package, the site the subscription, the
    // domain the site. That fixes the order.
    Hosting h(pool());
    auto plan = h.plan();
    auto reseller = h.reseller(plan.id);
    reseller_id_ = reseller.id;
    auto customer = h.customer(reseller.id);
    customer_id_ = customer.id;
    auto pkg = h.package({.max_sites = 10,
                          .max_domains = 10,
                          .max_subdomains = 10,
                          .max_domain_aliases = 10,
                          .max_databases = 10,
                          .max_mailboxes = 10,
                          .max_mailbox_quota_mb = 4096,
                          .max_forwarders = 10,
                          .max_ftp_accounts = 10,
                          .max_cron_jobs = 10,
                          .max_backup_count = 10});
    // The package grants every right, so that the gated routes answer.
    auto perms = pool().exec(
        "SELECT column_name::text FROM information_schema.columns WHERE table_name = 'packages' "
        "AND column_name LIKE 'perm\\_%' AND data_type = 'boolean' AND column_name <> "
        "'perm_require_custom_backup_target'");
    // The column names come from the database's own catalogue, so a right added to packages later
    // is granted without a change here. The pattern reaches SQL as perm\_%, where the backslash
    // makes the underscore a plain character and not a wildcard. The one column excluded by name
    // keeps its value.
    ASSERT_TRUE(perms) << perms.error().message();
    for (int i = 0; i < perms->size(); ++i) {
      // A column name can't be a bound parameter, so it goes in as an identifier, while the
      // package id is bound. Each right is set by its own UPDATE.
      db::DynamicSql q(db::Sql("UPDATE packages SET "));
      q.ident(perms->template get<std::string>(i, 0)).add(db::Sql(" = true WHERE id = $1"));
      ASSERT_TRUE(pool().exec(q, {pkg.id}));
    }
    auto sub = h.subscription(customer, pkg);
    subscription_id_ = sub.id;
    auto site = h.site(sub, server_id_);
    site_id_ = site.id;
    domain_id_ = h.domain(site, server_id_).id;
    // One object of each further kind, so that fill finds a row for paths such as /admin/cron/{id}
    // even before a create has run.
    for (const char* kind : {"database", "mailbox", "forwarder", "subdomain", "domain_alias", "ftp",
                             "cronjob", "wordpress"})
      h.add(kind, sub, 1);

    // The login of the description's own example.
    user_with_password({.email = "admin@example.com", .role = "admin"},
                       "correct horse battery staple");
    Identity id(pool());
    auto admin_user = db::find<models::User>(
        pool(), scalar("SELECT id FROM users WHERE role = 'admin' ORDER BY id LIMIT 1"));
    ASSERT_TRUE(admin_user);
    user_ids_[Role::kAdmin] = admin_user->id;
    user_ids_[Role::kReseller] = reseller.user_id;
    user_ids_[Role::kCustomer] = customer.user_id;
    // Each of the three users gets rows of their own, because fill looks up sessions, API keys,
    // webhooks and inbox items by the caller's user id and would otherwise fall back to "1".
    for (auto [role, uid] : user_ids_) {
      auto u = db::find<models::User>(pool(), uid);
      ASSERT_TRUE(u);
      // A second session of each, for the revocation by id.
      ASSERT_TRUE(id.session(*u));
      ASSERT_TRUE(id.api_key(*u));
      scalar(
          "INSERT INTO user_notifications (user_id, event_key, severity, title, body, link, read, "
          "created_at) "
          "VALUES ($1, 'site.created', 'info', 'Site created', '', '', false, now()) RETURNING id",
          {uid});
      // Customers get no endpoint, matching RolesOf, where the webhook chain admits only
      // administrators and resellers.
      if (role != Role::kCustomer)
        scalar(
            "INSERT INTO webhook_endpoints (user_id, url, secret, events, active, last_error, "
            "created_at, "
            "updated_at) VALUES ($1, 'https://hooks.example/panel', 's3cret', 'site.created', "
            "true, '', now(), "
            "now()) RETURNING id",
            {uid});
    }
    // These values reach requests in two ways: Sample uses them for members and query parameters
    // of the same name, and exchange puts them over integer ids in a written example.
    known_ = {{"customer_id", customer_id_}, {"subscription_id", subscription_id_},
              {"site_id", site_id_},         {"domain_id", domain_id_},
              {"server_id", server_id_},     {"reseller_id", reseller_id_},
              {"package_id", pkg.id},        {"reseller_plan_id", plan.id},
              {"php_version", "8.3"}};
    // SetUp emptied these two tables, so a row is put into each for the routes that take a
    // template or session id.
    scalar(
        "INSERT INTO dns_templates (name, description, is_default, created_at, updated_at) "
        "VALUES ('standard', 'the usual records', false, now(), now()) RETURNING id");
    scalar(
        "INSERT INTO import_sessions (type, source_host, created_at, updated_at) "
        "VALUES ('plesk_ssh', 'source.example', now(), now()) RETURNING id");
  }

  // What the agent answers to the calls the routes and the workers make.
  void script_agent() {
    const auto rule = [this](std::string method, std::string path,
                             std::string body = R"({"data":null})") {
      agent_rules_.push_back(
          {std::move(method), std::regex(path), AgentReply{.body = std::move(body)}});
    };
    // The exact paths have to come before the broad families. GET /api/v1/system/version also
    // matches the "system" family below, whose reply is {"data":null}; if that rule stood first,
    // the version would never be sent.
    rule("GET", "/api/v1/system/version", R"({"data":{"version":"1.0.0"}})");
    rule("GET", "/api/v1/ssl/list", R"({"data":[]})");
    rule(
        "GET", "/api/v1/firewall/rules",
        R"({"data":[{"handle":3,"chain":"input","protocol":"tcp","port":22,"source":"","action":"accept",)"
        R"("comment":"ssh"}]})");
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      rule(m, "/api/v1/agent/.*");
      // The families of calls the routes make; what they change the agent
      // acknowledges with an empty answer, what they read it has none of.
      rule(m,
           "/api/v1/"
           "(sites|databases|email|ftp|cron|mail|dns|dkim|filemanager|firewall|fail2ban|nginx|"
           "opcache|"
           "php-versions|screenshots|slices|ssl|subscriptions|system|wordpress|security|server|"
           "backup|logs|stats|"
           "web|customers)(/.*)?");
    }
    // The handler only reads agent_rules_, which is complete by now, so that needs no lock. Rules
    // must not be added once the agent is answering calls.
    agent_.handle([this](const AgentCall& c) {
      for (const auto& rule : agent_rules_)
        if (rule.method == c.method && std::regex_match(c.path, rule.path)) return rule.reply;
      // The noted call fails the test at its end, whatever the route made of the 500. The lock is
      // there because the agent's calls and the test's own thread share this set.
      std::lock_guard lock(mu_);
      unscripted_.insert(c.method + " " + c.path);
      return AgentReply{.status = 500, .body = R"({"error":"unscripted agent call"})"};
    });
  }

  // Each {name} of the path given a value the role may reach: the world's
  // own objects for reads and changes, the newest row (which the creates
  // before it made) for a delete.
  std::string fill(const std::string& method, const std::string& path, Role role) {
    struct Rule {
      std::regex at;      // the path up to the parameter
      std::string table;  // "" for a fixed value
      std::string value;  // fixed value, or the WHERE clause ($1: the caller's user id)
    };
    // Tried from the top, the first match deciding. The patterns end in $ and are searched in the
    // path filled so far, so they speak of the parameter right after that point.
    // "/admin/databases/[0-9]+/users/$" works only because the database id before it has already
    // been replaced by its number.
    static const std::vector<Rule> rules = {
        {std::regex(".*/delete-status/$"), "", "no-such-job"},
        {std::regex("/admin/customers/$|/reseller/customers/$|/reseller/impersonate/$"),
         "customers", ""},
        {std::regex("/admin/resellers/$"), "resellers", ""},
        {std::regex("/admin/packages/$|/reseller/packages/$"), "packages", ""},
        {std::regex("/admin/sites/$|/filemanager/sites/$"), "sites", ""},
        {std::regex("/admin/subscriptions/$|/reseller/subscriptions/$"), "subscriptions", ""},
        {std::regex("/admin/domains/$|/spam-settings/$"), "domains", ""},
        {std::regex("/admin/databases/$"), "databases", ""},
        {std::regex("/admin/databases/[0-9]+/users/$"), "", "1"},
        {std::regex("/admin/settings/servers/$"), "servers", ""},
        {std::regex("/admin/ip-addresses/$"), "ip_addresses", ""},
        {std::regex("/admin/dns/zones/$"), "dns_zones", ""},
        {std::regex("/admin/dns/templates/$"), "dns_templates", ""},
        {std::regex("/admin/reseller-plans/$"), "reseller_plans", ""},
        {std::regex("/admin/impersonate/$"), "customers", "user_id"},
        {std::regex("/auth/api-keys/$"), "api_keys", "user_id = $1"},
        {std::regex("/auth/sessions/$"), "user_sessions", "user_id = $1"},
        {std::regex("/auth/webhooks/$"), "webhook_endpoints", "user_id = $1"},
        {std::regex("/notifications/inbox/item/$"), "user_notifications", "user_id = $1"},
        {std::regex("/admin/email/mailboxes/$"), "mailboxes", ""},
        {std::regex("/admin/email/forwarders/$"), "forwarders", ""},
        {std::regex("/admin/email/catchalls/$"), "catch_alls", ""},
        {std::regex("/admin/domain-aliases/$"), "domain_aliases", ""},
        {std::regex("/admin/subdomains/$"), "subdomains", ""},
        {std::regex("/admin/ftp/accounts/$"), "ftp_accounts", ""},
        {std::regex("/admin/cron/$"), "cron_jobs", ""},
        {std::regex("/admin/protected-dirs/$"), "protected_dirs", ""},
        {std::regex("/admin/error-documents/$"), "error_documents", ""},
        {std::regex("/admin/backup/schedules/$"), "backup_schedules", ""},
        {std::regex("/admin/security/incidents/$"), "security_incidents", ""},
        {std::regex("/admin/notifications/templates/$"), "email_templates", ""},
        {std::regex("/admin/import/sessions/$"), "import_sessions", ""},
        {std::regex("/admin/wordpress/$"), "wordpress_installations", ""},
        {std::regex(".*/php-versions/$|.*/opcache/$"), "", "8.3"},
        {std::regex(".*/migrate-customer/$"), "", "contract"},
    };
    static const std::regex param("\\{([A-Za-z_]+)\\}");
    std::string out;
    std::smatch m;
    std::string rest = path;
    while (std::regex_search(rest, m, param)) {
      out += m.prefix().str();
      // Used when no rule matches, and also when a rule's query fails or finds no row.
      std::string value = "1";
      for (const auto& rule : rules) {
        if (!std::regex_search(out, rule.at)) continue;
        if (rule.table.empty()) {
          value = rule.value;
        } else {
          db::DynamicSql q(db::Sql("SELECT "));
          // Impersonation takes the customer's user id and not the customer's own id, hence the
          // other column. The cast to text lets one read serve keys of different types.
          q.ident(rule.value == "user_id" ? "user_id" : "id")
              .add(db::Sql("::text FROM "))
              .ident(rule.table);
          // Whose rows: the caller's own, the reseller's, or any.
          std::optional<uint64_t> whose;
          // The rule's text is only a marker compared here; the clause itself is written out below
          // and the id is bound, not pasted in.
          if (rule.value == "user_id = $1") {
            q.add(db::Sql(" WHERE user_id = $1"));
            if (rule.table == "user_sessions") q.add(db::Sql(" AND revoked_at IS NULL"));
            whose = user_ids_[role];
          } else if (role == Role::kReseller && rule.table == "packages") {
            // A reseller's path must name a row that belongs to that reseller, or the call would
            // test a refusal in place of the operation. Other roles take the first or newest row
            // of the table.
            q.add(db::Sql(" WHERE owner_id = $1"));
            whose = reseller_id_;
          } else if (role == Role::kReseller && rule.table == "customers") {
            q.add(db::Sql(" WHERE reseller_id = $1"));
            whose = reseller_id_;
          } else if (role == Role::kReseller && rule.table == "subscriptions") {
            q.add(
                db::Sql(" WHERE customer_id IN (SELECT id FROM customers WHERE reseller_id = $1)"));
            whose = reseller_id_;
          }
          // A session to end is any one still open (each call logs in anew).
          const bool newest = method == "DELETE" && rule.table != "user_sessions";
          // If the world's customer is row 1 and a create added row 2, reads and changes use 1
          // while a delete takes 2, so the world's own row is still there for the calls that
          // follow.
          q.add(newest ? db::Sql(" ORDER BY id DESC LIMIT 1") : db::Sql(" ORDER BY id LIMIT 1"));
          auto r = whose ? pool().exec(q, {*whose}) : pool().exec(q);
          if (r && !r->empty()) value = r->template get<std::string>(0, 0);
        }
        break;
      }
      out += value;
      // The match points into rest, so the prefix is used and the suffix copied out before rest is
      // replaced.
      rest = m.suffix().str();
    }
    return out + rest;
  }

  // The order of the calls: creates first, then reads and changes, then
  // deletes (the leaves before what holds them), then the calls that end
  // or change the caller's own login.
  static int phase(const Operation& op) {
    static const std::regex own_login(
        "/auth/(logout|change-password|2fa/.*|return|sessions/\\{id\\})|/admin/impersonate/.*|/"
        "reseller/impersonate/.*");
    // Asked before the method, so DELETE /auth/sessions/{id} is 5 and not 4, and POST /auth/logout
    // is 5 and not counted among the creates.
    if (std::regex_match(op.second, own_login)) return 5;
    if (op.first == "DELETE") {
      // What holds other objects goes last, the holder after what it holds.
      static const std::vector<std::string> holders = {
          "subscriptions", "sites",    "domains",        "customers",
          "resellers",     "packages", "reseller-plans", "settings/servers"};
      // The index keeps the holders in order: a subscription's delete is 60, a site's 61, a
      // server's 67. All of them sort after 5, so the impersonation calls still find their
      // customers.
      for (size_t i = 0; i < holders.size(); ++i)
        if (op.second.ends_with("/" + holders[i] + "/{id}")) return 60 + int(i);
      return 4;
    }
    // A POST with no parameter in its path creates something; one with a parameter, such as an
    // action on {id}, acts on an existing row and waits until phase 3.
    if (op.first == "POST" && op.second.find('{') == std::string::npos) return 1;
    if (op.first == "GET") return 2;
    return 3;
  }

  // An empty fault means that both the request and the answer fit the description. When the
  // request is refused by the check or no answer comes, answer keeps its default value and only
  // fault tells what happened.
  struct Exchange {
    std::string line;  // "POST /admin/cron [admin]"
    HttpResponse answer;
    std::string fault;
  };

  // One call of the operation as the role, checked against the description.
  Exchange exchange(const Operation& op, const YAML::Node& node, Role role) {
    Exchange out{.line = op.first + " " + op.second + " [" + NameOf(role) + "]"};
    // The health check lies outside the /api/v1 prefix that the other paths of the description
    // leave out.
    std::string target =
        op.second == "/health" ? "/health" : "/api/v1" + fill(op.first, op.second, role);
    // Required query parameters, from their examples or schemas.
    std::string query;
    for (const auto& p : node["parameters"]) {
      YAML::Node param = p;
      if (p["$ref"]) param.reset(ResolveRef(*doc_, p["$ref"].as<std::string>()));
      // Optional query parameters are not sent, and parameters in the path are already filled in.
      if (param["in"].as<std::string>("") != "query" || !param["required"].as<bool>(false))
        continue;
      auto v = param["example"]
                   ? ToJson(param["example"])
                   : Sample(*doc_, param["schema"], param["name"].as<std::string>(), known_);
      // A string goes in bare, since serialize would put quotes around it; numbers and bools are
      // written as JSON writes them.
      query += (query.empty() ? "?" : "&") + param["name"].as<std::string>() + "=" +
               (v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v));
    }
    target += query;

    HeaderList headers;
    if (role == Role::kNobody) {
      headers.emplace_back("X-Forwarded-For", "203.0.113.50");
    } else {
      // A fresh login each time: a call before may have changed the
      // caller's password or ended its sessions.
      headers.emplace_back("Authorization", bearer_of(user_ids_[role]));
    }
    std::string body, content_type;
    // Starts as undefined because a default Node is null, and yaml-cpp counts a null node as
    // defined, so the tests below would not tell a missing requestBody apart.
    YAML::Node request(YAML::NodeType::Undefined);
    if (node["requestBody"]) request.reset(node["requestBody"]);
    if (request && request["$ref"])
      request.reset(ResolveRef(*doc_, request["$ref"].as<std::string>()));
    if (request && request["content"]) {
      if (const auto json = request["content"]["application/json"]) {
        content_type = "application/json";
        // The written example is preferred to a made body. Of its top-level members, those named
        // in known_ are then replaced, but only where the example has an integer: a customer_id of
        // 42 becomes the world's customer, while a php_version given as a string stays as written.
        auto value =
            json["example"] ? ToJson(json["example"]) : Sample(*doc_, json["schema"], {}, known_);
        // The example's ids name objects of the world it was written for.
        if (value.is_object())
          for (auto& kv : value.as_object())
            if (known_.contains(kv.key()) && kv.value().is_int64())
              kv.value() = known_.at(kv.key());
        body = boost::json::serialize(value);
      } else if (const auto form = request["content"]["multipart/form-data"]) {
        // The boundary named here must be the same text as in the separators below, or the server
        // can't find the parts.
        content_type = "multipart/form-data; boundary=contract-boundary";
        const auto schema = form["schema"]["$ref"]
                                ? ResolveRef(*doc_, form["schema"]["$ref"].as<std::string>())
                                : form["schema"];
        // Forms send all properties, required or not, unlike the JSON bodies made by Sample.
        for (const auto& kv : schema["properties"]) {
          const std::string name = kv.first.as<std::string>();
          YAML::Node prop = kv.second;
          // A list of files is sent as one part, so the item's schema decides whether the part is
          // a file.
          if (prop["items"]) prop.reset(prop["items"]);
          const bool file = prop["format"].as<std::string>("") == "binary";
          // Each part is a separator line, its headers, an empty line and then the value. The line
          // breaks have to be CRLF, and the last separator, after the loop, carries two more
          // dashes to end the form.
          body += "--contract-boundary\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
                  (file ? "; filename=\"contract.txt\"\r\nContent-Type: text/plain" : "") +
                  "\r\n\r\n";
          auto v = Sample(*doc_, prop, name, known_);
          body += file ? std::string("hello\n")
                       : (v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v));
          body += "\r\n";
        }
        body += "--contract-boundary--\r\n";
      }
    }
    // The request is held to the description before it is sent, so a bad example or schema is
    // reported as such and not as an error status from the server.
    if (auto f = RequestFault(*doc_, node, content_type, body); !f.empty()) {
      out.fault = f;
      return out;
    }
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    auto r = http_request(port(),
                          {.method = op.first, .target = target, .headers = headers, .body = body});
    // A failed connection is a fault of this one call, so the run goes on with the next.
    if (!r) {
      out.fault = "no answer: " + r.error().message();
      return out;
    }
    out.answer = *r;
    out.fault = AnswerFault(*doc_, node, r->status, r->header("Content-Type"), r->body);
    return out;
  }

  // Whether the success answer of that status gives its data a schema.
  bool typed_data(const YAML::Node& node, int status) const {
    // Responses are keyed by the status as text, so 200 is looked up as "200".
    const auto answer = node["responses"][std::to_string(status)];
    if (!answer || !answer["content"] || !answer["content"]["application/json"]) return false;
    std::vector<YAML::Node> data;
    MemberSchemas(*doc_, answer["content"]["application/json"]["schema"], "data", data);
    // An empty {} from the envelope doesn't count as a schema, and neither does an enum whose one
    // value is null. In the planted document's 200 answer the {} is passed over and Thing makes
    // the result true.
    for (const auto& d : data)
      if (d["enum"] && d["enum"].size() == 1 && d["enum"][0].IsNull())
        continue;  // no payload
      else if (d["type"] || d["properties"] || d["items"] || d["allOf"] || d["oneOf"] || d["anyOf"])
        return true;
    return false;
  }

  // The described operations, each with its node.
  std::map<Operation, YAML::Node> described() const {
    std::map<Operation, YAML::Node> out;
    for (const auto& path : (*doc_)["paths"])
      for (const auto& item : path.second) {
        const auto key = item.first.as<std::string>();
        // Map entries start as empty nodes, and reset points them at the document's own, so what
        // the caller gets is a view of the description and not a copy.
        if (kMethods.count(key)) out[{Upper(key), path.first.as<std::string>()}].reset(item.second);
      }
    return out;
  }

  StandInAgent agent_;
  std::vector<AgentRule> agent_rules_;
  // Guards unscripted_ only; the other members are set up before the calls start.
  std::mutex mu_;
  std::set<std::string> unscripted_;
  // Holds an empty node until SetUp loads the description, so the pointer can be followed at any
  // time.
  std::unique_ptr<YAML::Node> doc_ = std::make_unique<YAML::Node>();
  uint64_t server_id_ = 0, reseller_id_ = 0, customer_id_ = 0, subscription_id_ = 0, site_id_ = 0,
           domain_id_ = 0;
  std::map<Role, uint64_t> user_ids_;
  // Members a body names that point at the world's objects.
  boost::json::object known_;
};

// Plans one call for each operation and role, runs the calls in the order of phase and reports
// faults without stopping, so a single run shows all of them. It ends with two checks on the run
// as a whole: listed operations that were never reached, and agent calls that had no rule.
TEST_F(ContractTest, EveryOperationAnswersAsDescribedForEveryRole) {
  const auto ops = described();
  const auto chains = Chains();
  std::vector<std::pair<Operation, Role>> plan;
  for (const auto& [op, node] : ops) {
    auto it = chains.find(op);
    // An operation that is described but not routed fails here and is not called, so if it is also
    // in the list, Uncalled reports it a second time.
    if (it == chains.end()) {
      ADD_FAILURE() << op.first << " " << op.second << ": no route of the table";
      continue;
    }
    for (Role role : RolesOf(it->second)) plan.push_back({op, role});
  }
  // The sort has to be stable: within a phase the calls keep the map's order, by method and then
  // path, with the roles as RolesOf gives them. Later calls depend on what earlier ones changed,
  // so a fixed order makes a failure repeatable.
  std::stable_sort(plan.begin(), plan.end(),
                   [](const auto& a, const auto& b) { return phase(a.first) < phase(b.first); });

  std::set<Operation> called;
  std::map<int, int> statuses;
  size_t seen_logs = 0;
  int checked = 0, typed = 0;
  for (const auto& [op, role] : plan) {
    const Exchange x = exchange(op, ops.at(op), role);
    // Counted even if the exchange ended in a fault, which is reported on its own; Uncalled is for
    // operations that were never tried.
    called.insert(op);
    ++statuses[x.answer.status];
    // With this variable set, each call is printed as it is made, and an answer of 500 or above is
    // followed by the log lines written since the previous call.
    if (std::getenv("CONTRACT_VERBOSE")) {
      std::cout << x.answer.status << " " << x.line << " " << x.answer.body.substr(0, 200) << "\n";
      const auto lines = logs_.lines();
      if (x.answer.status >= 500)
        for (size_t i = seen_logs; i < lines.size(); ++i)
          std::cout << "    " << lines[i].substr(0, 300) << "\n";
      // Moved on after good answers too, so that the lines shown for a failure belong to that call
      // and not to earlier ones.
      seen_logs = lines.size();
    }
    if (x.fault.empty()) {
      ++checked;
      // Whole-number division picks the 2xx range: 201 / 100 is 2. The count goes into the summary
      // only and decides nothing.
      if (x.answer.status / 100 == 2 && typed_data(ops.at(op), x.answer.status)) ++typed;
      continue;
    }
    ADD_FAILURE() << x.line << ": " << x.fault << " | " << x.answer.body.substr(0, 300);
  }
  // The list is a file of its own, so an operation that drops out of the description is still
  // missed here, although the loop above never knew of it.
  for (const auto& line : Uncalled(ListedOperations(), called)) ADD_FAILURE() << line;
  std::string spread;
  for (auto [status, n] : statuses)
    spread += " " + std::to_string(status) + ":" + std::to_string(n);
  std::cout << called.size() << " operations called; checked " << checked << " of " << plan.size()
            << " answers (" << typed << " successes against a data schema of their own); statuses"
            << spread << "\n";
  // The agent is still up and may be answering a call from a worker, so the set is read under the
  // same lock its handler takes.
  std::lock_guard lock(mu_);
  for (const auto& call : unscripted_) ADD_FAILURE() << "unscripted agent call " << call;
}

}  // namespace
}  // namespace zorvik::testing
