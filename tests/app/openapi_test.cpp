// The API description against the route table: its frame, the operations it
// lists (openapi_operations.txt beside this file), and that every one of
// them is a route the server really serves, with the login it really needs.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/route_table.h"
#include "handlers/common/embedded.h"
#include "support/openapi_check.h"

namespace zorvik::app {
namespace {

using Operation = std::pair<std::string, std::string>;  // "GET", "/sites/{id}"

// The keys of a path entry that count as operations, spelled as in the document. Other keys there,
// such as the "servers" of /health, are passed over by Operations(), and so would be a method that
// is not in this set.
const std::set<std::string> kMethods = {"get", "post", "put", "patch", "delete"};

// Turns the document's "get" into the table's "GET". The cast to unsigned char is needed because
// toupper is undefined for negative values, which a plain char can hold.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// ":id" as the document writes it: "{id}".
std::string DocPath(std::string_view table_path) {
  // Compiled once and kept. $1 in the replacement stands for the name without its colon, so
  // "/admin/quota-status/:customer_id" becomes "/admin/quota-status/{customer_id}". A path without
  // parameters comes back unchanged.
  static const std::regex param(":([A-Za-z_]+)");
  return std::regex_replace(std::string(table_path), param, "{$1}");
}

// --- examples against their schemas ------------------------------------------------

using testing::SchemaFault;

// Empty when the value fits the schema, otherwise the place of a fault and its reason, such as
// "$.id: below the minimum". References are looked up in root, so root has to be the document the
// schema comes from; at is the prefix of the reported place.
std::string ExampleFault(const YAML::Node& root, const YAML::Node& schema, const YAML::Node& value,
                         const std::string& at) {
  return SchemaFault(root, schema, value, at);
}

// Tests the check itself. If it stopped finding faults, EveryExampleFitsItsSchema would pass for
// any document, so each kind of fault is provoked here once and its text compared exactly.
TEST(OpenAPIExamples, TheCheckFindsEachKindOfFault) {
  // Each property stands for one rule. code alone is required, and additionalProperties: false is
  // what makes an unknown key a fault. In data only the object branch is nullable, which is enough
  // for a null to fit the anyOf.
  const YAML::Node root = YAML::Load(R"(
components:
  schemas:
    Id: {type: integer, minimum: 1}
    Reply:
      type: object
      required: [code]
      additionalProperties: false
      properties:
        code: {type: string}
        id: {$ref: '#/components/schemas/Id'}
        data: {anyOf: [{type: object, nullable: true}, {type: array, items: {}}, {type: string}]}
        note: {type: string, nullable: true}
        mode: {type: string, enum: [fast, slow]}
        tags: {type: array, items: {type: string}}
        ratio: {type: number, maximum: 1}
        on: {type: boolean}
        pick: {oneOf: [{type: string}, {type: integer}]}
        both: {allOf: [{$ref: '#/components/schemas/Id'}, {maximum: 9}]}
)");
  // The schema under test is itself a reference, so each case also goes through the lookup in
  // root.
  const YAML::Node schema = YAML::Load("{$ref: '#/components/schemas/Reply'}");
  // Quotes matter in these examples: code: "123456" is a string and fits, code: 123456 is a number
  // and does not. In the same way "yes" is no boolean. both: 10 satisfies the minimum of Id but
  // not the maximum of 9 from the second part, so every part of an allOf has to hold.
  const struct {
    std::string example, fault;
  } cases[] = {
      {R"({code: "123456", id: 3, data: null, note: null, mode: fast, tags: [a, "1"], ratio: 0.5,
          on: true, pick: x, both: 4})", ""},
      {"{code: abc, data: {x: 1}}", ""},
      {"{code: abc, data: [1, 2]}", ""},
      {"{code: 123456}", "$.code: not of type string"},
      {"{id: 3}", "$: no code"},
      {"{code: a, id: 0}", "$.id: below the minimum"},
      {"{code: a, id: x}", "$.id: not of type integer"},
      {"{code: a, data: 5}", "$.data: fits none of anyOf ($.data: not of type object)"},
      {"{code: a, mode: null}", "$.mode: null where the schema has no nullable"},
      {"{code: a, mode: quick}", "$.mode: not one of the enum"},
      {"{code: a, tags: [a, 2]}", "$.tags[1]: not of type string"},
      {"{code: a, tags: a}", "$.tags: not of type array"},
      {"{code: a, ratio: 1.5}", "$.ratio: above the maximum"},
      {"{code: a, on: yes}", "$.on: not of type boolean"},
      {"{code: a, pick: [1]}", "$.pick: fits 0 of oneOf"},
      {"{code: a, both: 10}", "$.both: above the maximum"},
      {"{code: a, other: 1}", "$: other is no property of the schema"},
      {"[code]", "$: not of type object"},
      {"null", "$: null where the schema has no nullable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExampleFault(root, schema, YAML::Load(c.example), "$"), c.fault) << c.example;
  // A reference that leads nowhere must come back as a fault and not count as a fit.
  EXPECT_EQ(ExampleFault(root, YAML::Load("{$ref: '#/components/schemas/None'}"), YAML::Load("1"), "$"),
            "$: unresolved #/components/schemas/None");
}

// Parses the embedded document once for the whole suite, and all tests read that one copy.
// Operations() lists what the document describes and Table() what the server routes, both keyed by
// upper-case method and path in braces, so that the two can be compared directly.
class OpenAPITest : public ::testing::Test {
 protected:
  // Runs once before the first test. A parse error is kept as text instead of being thrown, so
  // that each test can report it from SetUp.
  static void SetUpTestSuite() {
    try {
      doc_ = new YAML::Node(YAML::Load(std::string(handlers::OpenAPIYAML())));
    } catch (const YAML::Exception& e) {
      parse_error_ = e.what();
    }
  }
  // Stops a test before doc() would follow a null pointer.
  void SetUp() override { ASSERT_NE(doc_, nullptr) << "the document does not parse: " << parse_error_; }
  // The suite owns the document. After a failed parse the pointer is null, which delete accepts.
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }
  // Const on purpose: looking up an absent key in a const node gives one that tests false and
  // leaves the shared document as it is.
  const YAML::Node& doc() const { return *doc_; }

  // Every operation of the document with its node.
  std::vector<std::pair<Operation, YAML::Node>> Operations() const {
    // A list and not a map, so an operation that stands in the document twice stays visible to the
    // test that looks for duplicates. The nodes are handles to the shared document, not copies of
    // it.
    std::vector<std::pair<Operation, YAML::Node>> out;
    for (const auto& path : doc()["paths"]) {
      for (const auto& item : path.second) {
        const auto key = item.first.as<std::string>();
        if (kMethods.count(key)) out.push_back({{Upper(key), path.first.as<std::string>()}, item.second});
      }
    }
    return out;
  }

  // Method and document path of every table entry, with its chain.
  static std::map<Operation, Chain> Table() {
    // Engine routes go in first, then the parts of the API; of two entries with the same method
    // and path the later one stays. API paths stand here without /api/v1, just as the document
    // writes them.
    std::map<Operation, Chain> out;
    for (const Route& r : EngineRoutes()) out[{std::string(r.method), DocPath(r.path)}] = r.chain;
    for (auto part : ApiRouteParts())
      for (const Route& r : part) out[{std::string(r.method), DocPath(r.path)}] = r.chain;
    return out;
  }

  // Null until the suite is set up, and also after a parse error, whose text is then in
  // parse_error_.
  static YAML::Node* doc_;
  static std::string parse_error_;
};

YAML::Node* OpenAPITest::doc_ = nullptr;
std::string OpenAPITest::parse_error_;

TEST_F(OpenAPITest, FrameHoldsVersionServerSecurityAndSchemes) {
  // The exact version matters to the other tests: "nullable", which EveryNullableHasAType looks
  // for, is a keyword of OpenAPI 3.0 and was dropped in 3.1.
  EXPECT_EQ(doc()["openapi"].as<std::string>(), "3.0.3");
  EXPECT_EQ(doc()["info"]["version"].as<std::string>(), "1.0.0");
  ASSERT_EQ(doc()["servers"].size(), 1u);
  // All paths in the document are relative to this prefix; /health overrides it.
  EXPECT_EQ(doc()["servers"][0]["url"].as<std::string>(), "/api/v1");

  // Either scheme admits a request: the token or the API key.
  ASSERT_EQ(doc()["security"].size(), 2u);
  // Two entries in this list are alternatives. Both schemes inside a single entry would mean that
  // a request needs the token and the key together.
  EXPECT_TRUE(doc()["security"][0]["bearerAuth"].IsSequence());
  EXPECT_TRUE(doc()["security"][1]["apiKeyAuth"].IsSequence());

  const auto schemes = doc()["components"]["securitySchemes"];
  ASSERT_EQ(schemes.size(), 2u);
  EXPECT_EQ(schemes["bearerAuth"]["type"].as<std::string>(), "http");
  EXPECT_EQ(schemes["bearerAuth"]["scheme"].as<std::string>(), "bearer");
  EXPECT_EQ(schemes["bearerAuth"]["bearerFormat"].as<std::string>(), "JWT");
  EXPECT_EQ(schemes["apiKeyAuth"]["type"].as<std::string>(), "apiKey");
  EXPECT_EQ(schemes["apiKeyAuth"]["in"].as<std::string>(), "header");
  EXPECT_EQ(schemes["apiKeyAuth"]["name"].as<std::string>(), "X-API-Key");
}

// The sizes are compared first, so a seventh parameter fails as well as a missing one. The key is
// the name used in references, the name is what goes over the wire: queryPerPage is sent as
// per_page.
TEST_F(OpenAPITest, SixReusableParameters) {
  struct Want {
    std::string key, name, in;
  };
  const std::vector<Want> want = {{"pathId", "id", "path"},          {"queryPage", "page", "query"},
                                  {"queryPerPage", "per_page", "query"}, {"querySearch", "search", "query"},
                                  {"querySort", "sort", "query"},      {"queryOrder", "order", "query"}};
  const auto params = doc()["components"]["parameters"];
  ASSERT_EQ(params.size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(params[w.key]) << "missing";
    EXPECT_EQ(params[w.key]["name"].as<std::string>(), w.name);
    EXPECT_EQ(params[w.key]["in"].as<std::string>(), w.in);
  }
  EXPECT_EQ(params["pathId"]["schema"]["type"].as<std::string>(), "integer");
  EXPECT_EQ(params["pathId"]["schema"]["minimum"].as<int>(), 1);
  // OpenAPI demands required: true for each parameter in a path.
  EXPECT_TRUE(params["pathId"]["required"].as<bool>());
  EXPECT_EQ(params["queryPage"]["schema"]["default"].as<int>(), 1);
  // The default of 25 has to lie within the limits of 1 and 200 checked next.
  EXPECT_EQ(params["queryPerPage"]["schema"]["default"].as<int>(), 25);
  EXPECT_EQ(params["queryPerPage"]["schema"]["minimum"].as<int>(), 1);
  EXPECT_EQ(params["queryPerPage"]["schema"]["maximum"].as<int>(), 200);
  EXPECT_EQ(params["queryOrder"]["schema"]["default"].as<std::string>(), "asc");
  const auto order = params["queryOrder"]["schema"]["enum"];
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].as<std::string>(), "asc");
  EXPECT_EQ(order[1].as<std::string>(), "desc");
}

// Fixes the shared failures that operations refer to, down to the words of their examples. Clients
// see these texts in the documentation, so a change there has to be made here too.
TEST_F(OpenAPITest, FiveErrorResponsesWithTheirExamples) {
  const std::vector<std::array<std::string, 3>> want = {
      {"BadRequest", "validation error", "Invalid request"},
      {"Unauthorized", "not authenticated", "Authentication required"},
      {"Forbidden", "forbidden", "You do not have permission"},
      {"NotFound", "not found", "Resource not found"},
      {"InternalError", "internal server error", "An unexpected error occurred"}};
  const auto responses = doc()["components"]["responses"];
  ASSERT_EQ(responses.size(), want.size());
  for (const auto& [key, error, message] : want) {
    SCOPED_TRACE(key);
    const auto json = responses[key]["content"]["application/json"];
    ASSERT_TRUE(json) << "missing";
    EXPECT_EQ(json["schema"]["$ref"].as<std::string>(), "#/components/schemas/ApiResponse");
    // Wants data written out as null; a key that is simply left out is not a null node.
    EXPECT_TRUE(json["example"]["data"].IsNull());
    EXPECT_EQ(json["example"]["error"].as<std::string>(), error);
    EXPECT_EQ(json["example"]["message"].as<std::string>(), message);
  }
}

// The order of the tags is part of the check, because documentation pages usually list their
// sections in that order. A new tag has to be added here at the same place as in the document.
TEST_F(OpenAPITest, FortyTagsInOrderEachCarryingOperations) {
  const std::vector<std::string> want = {
      "Health", "Setup", "Authentication", "Webhooks", "Customers", "Packages", "Subscriptions",
      "Resellers", "Reseller Plans", "Sites", "Domains", "Domain Aliases", "Subdomains", "DNS",
      "Email", "Spam Settings", "Databases", "FTP", "File Manager", "Backups", "Cron Jobs",
      "WordPress", "Firewall", "System", "Server Settings", "Import", "Impersonation",
      "Reseller Self-Service", "Customer Self-Service", "IP Addresses", "Notifications",
      "Audit Logs", "Security", "Protected Directories", "Error Documents", "Traffic",
      "Web Statistics", "Mail Config", "PHP Versions", "Composer"};
  std::vector<std::string> got;
  for (const auto& tag : doc()["tags"]) {
    got.push_back(tag["name"].as<std::string>());
    EXPECT_FALSE(tag["description"].as<std::string>("").empty()) << got.back();
  }
  EXPECT_EQ(got, want);

  // Operations per tag. Each operation must carry exactly one tag, and one from the list, so it
  // appears in a single section.
  std::map<std::string, int> used;
  for (const auto& [op, node] : Operations()) {
    SCOPED_TRACE(op.first + " " + op.second);
    ASSERT_TRUE(node["tags"].IsSequence());
    ASSERT_EQ(node["tags"].size(), 1u);
    const auto tag = node["tags"][0].as<std::string>();
    EXPECT_NE(std::find(want.begin(), want.end(), tag), want.end()) << tag;
    ++used[tag];
  }
  // For a tag without operations, used[tag] creates an entry of 0, which fails here.
  for (const auto& tag : want) EXPECT_GT(used[tag], 0) << tag;
}

TEST_F(OpenAPITest, DescribesExactlyTheListedOperations) {
  // The list is read from the source tree through a path set at build time. ASSERT, because an
  // unreadable file would otherwise show up as hundreds of operations that are not listed.
  std::ifstream in(ZORVIK_SOURCE_DIR "/tests/app/openapi_operations.txt");
  ASSERT_TRUE(in);
  std::set<Operation> listed;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first space splits the line: "GET /sites/{id}" gives "GET" from the 3 characters before
    // it and "/sites/{id}" from position 4 on.
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_TRUE(listed.insert({line.substr(0, space), line.substr(space + 1)}).second) << "twice: " << line;
  }

  std::set<Operation> described;
  for (const auto& [op, node] : Operations())
    EXPECT_TRUE(described.insert(op).second) << op.first << " " << op.second;
  // The totals are fixed as well as the names. A new operation therefore needs its entry in the
  // document, its line in the list and new numbers here; a second method on a known path changes
  // only the operations, not the 261 paths.
  EXPECT_EQ(doc()["paths"].size(), 261u);
  EXPECT_EQ(described.size(), 359u);
  EXPECT_EQ(listed.size(), 359u);
  // Compared in both directions and by name, so that a wrong total above comes with the operations
  // that cause it.
  for (const auto& op : listed) EXPECT_TRUE(described.count(op)) << "not described: " << op.first << " " << op.second;
  for (const auto& op : described) EXPECT_TRUE(listed.count(op)) << "not listed: " << op.first << " " << op.second;
}

// Served where described, and open without login exactly where the table
// has no login in the entry's chain.
TEST_F(OpenAPITest, EveryOperationIsARouteWithItsLogin) {
  const auto table = Table();
  int open = 0;
  for (const auto& [op, node] : Operations()) {
    SCOPED_TRACE(op.first + " " + op.second);
    const auto it = table.find(op);
    ASSERT_TRUE(it != table.end()) << "no route of the table";
    const Chain chain = it->second;
    // Holds both ways: /health must be on the engine, and no other described path may be.
    EXPECT_EQ(chain == Chain::kEngine, op.second == "/health");
    // The chains that let a request in without a login. A new chain of that kind has to be added
    // here, or its operations are treated as login routes.
    const bool no_login = chain == Chain::kPublic || chain == Chain::kSetupGuarded ||
                          chain == Chain::kSetupRecovery || chain == Chain::kEngine;
    if (no_login) {
      ++open;
      // An empty list lifts the document's default security. Leaving the key out would do the
      // opposite and inherit the default, so it has to be present and empty.
      ASSERT_TRUE(node["security"]) << "needs security: []";
      EXPECT_TRUE(node["security"].IsSequence());
      EXPECT_EQ(node["security"].size(), 0u);
    } else {
      EXPECT_FALSE(node["security"]) << "a login route keeps the default security";
    }
  }
  // Pins the number of operations open to everybody, so that a further one cannot slip in by
  // changing the table and the document together.
  EXPECT_EQ(open, 11);

  // /health sits on the engine, outside /api/v1.
  const auto servers = doc()["paths"]["/health"]["servers"];
  ASSERT_TRUE(servers);
  // Overrides the server of the document, so that clients ask for /health and not /api/v1/health.
  EXPECT_EQ(servers[0]["url"].as<std::string>(), "/");
  for (const auto& path : doc()["paths"]) {
    if (path.first.as<std::string>() != "/health") {
      EXPECT_FALSE(path.second["servers"]) << path.first;
    }
  }
}

// The pattern is searched for anywhere in the path, so "container" also finds "containers", while
// "/ext" needs the start of a path segment.
TEST_F(OpenAPITest, LeavesOutTheAreasThatAreNotDescribed) {
  const std::regex left_out("joomla|prestashop|extension|/ext|container|uptime|malware|/repair|doctor|orphan");
  for (const auto& [op, node] : Operations())
    EXPECT_FALSE(std::regex_search(op.second, left_out)) << op.first << " " << op.second;
}

// Answers that are not the envelope, with their content type: the bare
// paginated lists, the file download and the sign-on redirect.
const std::map<Operation, std::string> kOutsideTheEnvelope = {
    {{"GET", "/admin/audit-logs"}, "application/json"},
    {{"GET", "/admin/notifications/log"}, "application/json"},
    {{"GET", "/auth/webhooks/{id}/deliveries"}, "application/json"},
    {{"GET", "/filemanager/sites/{site_id}/download"}, "application/octet-stream"},
    {{"GET", "/databases/phpmyadmin-redirect"}, ""},
};

// Goes through each operation in three steps: its id and summary, its path parameters against the
// braces in its path, and each of its answers by status code. Most checks are EXPECT; an ASSERT
// guards what the next lines read and ends the whole test.
TEST_F(OpenAPITest, OperationsCarryIdsSummariesParametersAndAnswers) {
  const std::regex lower_camel("[a-z][a-zA-Z0-9]*");
  const std::regex path_param("\\{([A-Za-z_]+)\\}");
  const auto reusable = doc()["components"]["parameters"];
  std::set<std::string> ids;
  for (const auto& [op, node] : Operations()) {
    SCOPED_TRACE(op.first + " " + op.second);
    const auto id = node["operationId"].as<std::string>("");
    EXPECT_TRUE(std::regex_match(id, lower_camel)) << id;
    // Code generators name their functions after the operation id, so two operations must not
    // share one.
    EXPECT_TRUE(ids.insert(id).second) << "operation id twice: " << id;
    EXPECT_FALSE(node["summary"].as<std::string>("").empty());

    std::set<std::string> in_path;
    // Collects the names between the braces: "/auth/webhooks/{id}/deliveries" gives just "id". The
    // iterator reads from op.second without copying it, which is fine as the list of operations
    // lives as long as the loop.
    for (std::sregex_iterator m(op.second.begin(), op.second.end(), path_param), end; m != end; ++m)
      in_path.insert((*m)[1]);
    std::set<std::string> declared;
    for (const auto& p : node["parameters"]) {
      YAML::Node param = p;
      if (p["$ref"]) {
        const auto ref = p["$ref"].as<std::string>();
        ASSERT_TRUE(ref.starts_with("#/components/parameters/")) << ref;
        // Follows the reference to the shared parameter, with "#/components/parameters/pathId" cut
        // down to "pathId". reset() only points this handle elsewhere; an assignment would
        // overwrite the operation's entry in the document that all tests share.
        param.reset(reusable[ref.substr(std::string("#/components/parameters/").size())]);
        ASSERT_TRUE(param) << ref;
      }
      if (param["in"].as<std::string>() == "path") {
        EXPECT_TRUE(param["required"].as<bool>(false)) << param["name"].as<std::string>();
        declared.insert(param["name"].as<std::string>());
      }
    }
    // Equal sets catch both mistakes: a name in the path that is not declared, and a declared path
    // parameter that the path does not contain.
    EXPECT_EQ(declared, in_path);

    // The success answer is the envelope, alone or with the schema of its
    // data (never the untyped base), or one of the few answers outside it;
    // the failures are the shared error answers or the route's own with
    // their bodies.
    const std::string envelope = "#/components/schemas/ApiResponse";
    const auto outside = kOutsideTheEnvelope.find(op);
    bool success = false;
    for (const auto& r : node["responses"]) {
      const auto code = r.first.as<std::string>();
      SCOPED_TRACE(code);
      if (code.starts_with("2") || code.starts_with("3")) {
        success = true;
        if (outside != kOutsideTheEnvelope.end()) {
          const std::string& type = outside->second;
          // An empty content type in the table above stands for the redirect: a 3xx code with a
          // Location header and no content.
          if (type.empty()) {
            EXPECT_TRUE(code.starts_with("3") && r.second["headers"]["Location"]) << "a redirect";
            EXPECT_FALSE(r.second["content"]);
            continue;
          }
          const auto schema = r.second["content"][type]["schema"];
          ASSERT_TRUE(schema) << "wants " << type;
          if (type == "application/json")
            EXPECT_EQ(schema["allOf"][0]["$ref"].as<std::string>(""), "#/components/schemas/PaginatedData");
          else
            EXPECT_EQ(schema["format"].as<std::string>(""), "binary");
          continue;
        }
        // Only the operations listed as exceptions may answer with a redirect; for all others a
        // 3xx code fails here.
        ASSERT_TRUE(code.starts_with("2"));
        const auto schema = r.second["content"]["application/json"]["schema"];
        ASSERT_TRUE(schema);
        // Without allOf the answer is the plain envelope, for operations that describe no data of
        // their own.
        if (!schema["allOf"]) {
          EXPECT_EQ(schema["$ref"].as<std::string>(""), envelope);
          continue;
        }
        // First the envelope, then the part that describes this operation's data. data has to be
        // named as required there, or generated clients would treat it as optional.
        ASSERT_EQ(schema["allOf"].size(), 2u);
        EXPECT_EQ(schema["allOf"][0]["$ref"].as<std::string>(""), envelope);
        const auto own = schema["allOf"][1];
        ASSERT_TRUE(own["required"].IsSequence());
        EXPECT_EQ(own["required"][0].as<std::string>(""), "data");
        const auto data = own["properties"]["data"];
        ASSERT_TRUE(data.IsMap());
        // A choice is one among named schemas, never a union of bare types.
        bool named_choice = bool(data["anyOf"]);
        // Starts as true when there is an anyOf and turns false at the first branch without a
        // reference: a $ref beside a bare string type is not accepted. Without an anyOf the loop
        // has nothing to visit.
        for (const auto& branch : data["anyOf"]) named_choice = named_choice && branch["$ref"];
        EXPECT_TRUE(data["$ref"] || data["type"] || data["oneOf"] || data["allOf"] || named_choice)
            << "data without a schema";
      } else if (r.second["$ref"]) {
        EXPECT_TRUE(r.second["$ref"].as<std::string>("").starts_with("#/components/responses/"));
      } else {
        EXPECT_FALSE(r.second["description"].as<std::string>("").empty());
        const auto json = r.second["content"]["application/json"];
        const auto text = r.second["content"]["text/plain"];
        ASSERT_TRUE(json || text) << "a failure without its body";
        if (json) {
          const auto schema = json["schema"];
          // The envelope may be referred to directly or as the first part of an allOf; either way
          // it has to be the shared one. A text/plain failure has no schema check.
          const auto ref = schema["allOf"] ? schema["allOf"][0]["$ref"] : schema["$ref"];
          EXPECT_EQ(ref.as<std::string>(""), envelope);
          EXPECT_TRUE(json["example"]["error"].IsScalar());
        }
      }
    }
    // An operation that lists nothing but failures ends up here.
    EXPECT_TRUE(success);
  }
}

// A reference to nothing renders as an error in the documentation page.
TEST_F(OpenAPITest, EveryReferenceResolves) {
  int refs = 0;
  // A std::function, because the lambda has to call itself by name. An ASSERT inside it leaves
  // only the current call, so the walk goes on in the other branches and can report more than one
  // broken reference.
  std::function<void(const YAML::Node&)> walk = [&](const YAML::Node& n) {
    if (n.IsMap()) {
      for (const auto& kv : n) {
        if (kv.first.as<std::string>() == "$ref") {
          ++refs;
          const auto ref = kv.second.as<std::string>();
          ASSERT_TRUE(ref.starts_with("#/")) << ref;
          YAML::Node at = doc();
          // Follows the reference one step at a time. For "#/components/schemas/Id" the parts
          // begin at 2, 13 and 21; the last one has no slash after it, so next becomes the length
          // 23, pos becomes 24 and the loop ends.
          for (size_t pos = 2; pos <= ref.size();) {
            size_t next = ref.find('/', pos);
            if (next == std::string::npos) next = ref.size();
            // reset(), not =: assigning a Node writes into the document.
            at.reset(at[ref.substr(pos, next - pos)]);
            ASSERT_TRUE(at) << "unresolved " << ref;
            pos = next + 1;
          }
        } else {
          walk(kv.second);
        }
      }
    } else if (n.IsSequence()) {
      for (const auto& item : n) walk(item);
    }
  };
  walk(doc());
  // More references than there are operations. A walk that stopped early would find few and pass
  // without this.
  EXPECT_GT(refs, 359);
}

// The envelope leaves data to each operation: a typed base would be
// intersected with every operation's own schema by generated clients.
// Where the data is one of several answers, each answer fits exactly one.
TEST_F(OpenAPITest, TheEnvelopeLeavesDataToEachOperation) {
  const auto data = doc()["components"]["schemas"]["ApiResponse"]["properties"]["data"];
  ASSERT_TRUE(data.IsMap());
  // data has to be there but may carry none of the keys that would type it; a description alone is
  // fine.
  for (const char* key : {"type", "anyOf", "oneOf", "allOf", "$ref"}) EXPECT_FALSE(data[key]) << key;

  // Finds the data schema of an operation's 200 answer in the second part of its allOf, the place
  // that OperationsCarryIdsSummariesParametersAndAnswers insists on.
  const auto answer_data = [&](const std::string& path, const std::string& method) {
    return doc()["paths"][path][method]["responses"]["200"]["content"]["application/json"]["schema"]["allOf"][1]
                ["properties"]["data"];
  };
  // Both answers of the login are covered, the token with its user and the request for a second
  // factor, as are the two of the branding, null and an object.
  const struct {
    std::string path, value;
  } cases[] = {
      {"/auth/login",
       "{token: t, expires_in: 86400, user: {id: 1, email: a@example.com, role: admin, first_name: A, "
       "last_name: B, language: de}}"},
      {"/auth/login", "{requires_2fa: true, temp_token: t}"},
      {"/auth/branding", "null"},
      {"/auth/branding", "{branding_panel_title: Panel}"},
  };
  for (const auto& c : cases) {
    const auto schema = answer_data(c.path, c.path == "/auth/login" ? "post" : "get");
    ASSERT_TRUE(schema) << c.path;
    EXPECT_EQ(ExampleFault(doc(), schema, YAML::Load(c.value), "$"), "") << c.path << " " << c.value;
  }
}

// A key twice in one mapping: yaml-cpp keeps both, stricter readers (the
// code generators) refuse the document.
std::vector<std::string> KeysTwice(const YAML::Node& n, const std::string& at) {
  // Gives the place of each repeated key, first in this mapping and then below it. A key that
  // stands there three times is reported twice, once for each repetition.
  std::vector<std::string> out;
  if (n.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : n) {
      const std::string key = kv.first.as<std::string>();
      if (!seen.insert(key).second) out.push_back(at + "/" + key);
      for (auto& f : KeysTwice(kv.second, at + "/" + key)) out.push_back(std::move(f));
    }
  } else if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i)
      for (auto& f : KeysTwice(n[i], at + "/" + std::to_string(i))) out.push_back(std::move(f));
  }
  return out;
}

TEST_F(OpenAPITest, NoKeyTwiceInAMapping) {
  // First a small document with known faults, one in a nested mapping and one inside a list. Only
  // when the function finds both does the empty result for the real document mean anything.
  EXPECT_EQ(KeysTwice(YAML::Load("{a: {b: 1, b: 2}, c: [{d: 1, d: 1}]}"), "#"),
            (std::vector<std::string>{"#/a/b", "#/c/0/d"}));
  EXPECT_EQ(KeysTwice(doc(), "#"), std::vector<std::string>{});
}

// OpenAPI 3.0 has no type-less nullable: a validator cannot tell what may
// be null.
TEST_F(OpenAPITest, EveryNullableHasAType) {
  int nullables = 0;
  std::function<void(const YAML::Node&, const std::string&)> walk = [&](const YAML::Node& n,
                                                                       const std::string& at) {
    if (n.IsMap()) {
      // Tests that the key is present, not its value, so nullable: false needs a type as well.
      if (n["nullable"]) {
        ++nullables;
        EXPECT_TRUE(n["type"]) << at << ": nullable without type";
      }
      for (const auto& kv : n) walk(kv.second, at + "/" + kv.first.as<std::string>());
    } else if (n.IsSequence()) {
      for (size_t i = 0; i < n.size(); ++i) walk(n[i], at + "/" + std::to_string(i));
    }
  };
  walk(doc(), "#");
  // Shows that the walk really reached the schemas; with none found the test would pass without
  // having checked anything.
  EXPECT_GT(nullables, 100);
}

// Every example, of a media type or parameter (beside its schema) and of
// a schema (inside it), fits that schema.
TEST_F(OpenAPITest, EveryExampleFitsItsSchema) {
  int examples = 0;
  // property_names is true while n is the mapping below "properties", whose keys are names chosen
  // by the API. A property that happens to be called "example" is then a schema to walk into and
  // not an example to check.
  std::function<void(const YAML::Node&, const std::string&, bool)> walk =
      [&](const YAML::Node& n, const std::string& at, bool property_names) {
        if (n.IsMap()) {
          if (!property_names && n["example"]) {
            ++examples;
            // A media type or parameter has its schema under a key of its own, beside the example.
            // A schema with an example inside has no such key, so it is checked against itself.
            const YAML::Node& schema = n["schema"] ? n["schema"] : n;
            EXPECT_EQ(ExampleFault(doc(), schema, n["example"], at + "/example"), "");
          }
          for (const auto& kv : n) {
            const std::string key = kv.first.as<std::string>();
            // The example is data, already checked above; keys inside it must not be read as parts
            // of a schema.
            if (key == "example" && !property_names) continue;
            // The keys of "properties" are names, each with its schema.
            walk(kv.second, at + "/" + key, !property_names && key == "properties");
          }
        } else if (n.IsSequence()) {
          // The entries of a list, such as the parts of an allOf, are never property names, so the
          // flag starts again as false.
          for (size_t i = 0; i < n.size(); ++i) walk(n[i], at + "/" + std::to_string(i), false);
        }
      };
  walk(doc(), "#", false);
  // A lower bound, so that new examples need no change here, while a walk that misses most of them
  // fails.
  EXPECT_GE(examples, 16);
}

}  // namespace
}  // namespace zorvik::app
