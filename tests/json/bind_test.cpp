/*
 * Pins down how JSON text becomes C++ records: which values a member type takes, how keys are
 * matched, what null does and how errors are worded. Records are made known through
 * BOOST_DESCRIBE_STRUCT, and an overload of zorvik_json_fields can add options per member, such as
 * another key, no binding or required. For the large record Req, must_bind expects success and
 * returns the record, while bind_error returns the message as text. Decoding comes first and the
 * required checks run only on a record that decoded, so a body yields either a decode error or a
 * list of missing keys.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "json/depth.h"
#include "json/json.h"

namespace zorvik::json {
namespace {

// Used as a plain member, in a list, in an optional and in a map, to show that binding and error
// paths work the same at depth. It has no field table, so its keys are its member names.
struct Inner {
  std::string name;
  int64_t n = 0;
};
// The empty parentheses mean that there are no base classes. A new member has to be added to the
// second list too, or it is not described.
BOOST_DESCRIBE_STRUCT(Inner, (), (name, n))

struct Req {
  std::string name;
  // The initialisers are the zero values that the tests with null or missing keys compare against.
  int64_t count = 0;
  int32_t small = 0;
  uint64_t big = 0;
  uint8_t tiny = 0;
  double ratio = 0;
  float f = 0;
  bool enabled = false;
  // Optional, so that a port sent as 0 can be told from one that was not sent.
  std::optional<int64_t> port;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> limits;
  Time at;
  Inner inner;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::map<std::string, Inner> named;
  boost::json::value meta;
  // Keeps the JSON text with its keys in the order sent, while meta holds a parsed value whose
  // keys are sorted on output.
  Raw raw;
  std::string secret;
  std::string display;
};
BOOST_DESCRIBE_STRUCT(Req, (),
                      (name, count, small, big, tiny, ratio, f, enabled, port, tags, limits, at,
                       inner, items, extra, named, meta, raw, secret, display))

constexpr Field kReqFields[] = {
    {"secret", "", kNoBind},
    {"display", "displayName"},
};
// The pointer only picks the overload for the record type and is not read. The table has static
// storage, so the returned span stays valid.
constexpr std::span<const Field> zorvik_json_fields(const Req*) { return kReqFields; }

// A failed bind is recorded but does not stop the test: the caller gets a default Req, and its own
// checks go on from there.
Req must_bind(std::string_view body, PresentKeys* present = nullptr) {
  auto r = json::bind<Req>(body, present);
  // gtest evaluates what follows the condition only on failure, so r.error() is not touched while
  // r holds a value.
  EXPECT_TRUE(r.has_value()) << body << ": " << r.error().message();
  return r.value_or(Req{});
}

std::string bind_error(std::string_view body) {
  auto r = json::bind<Req>(body);
  // Success is turned into a text as well, so a body that binds against expectation shows up as a
  // plain mismatch, with no error read that is not there.
  if (r) return "(no error)";
  return r.error().message();
}

TEST(Bind, EveryKind) {
  // The integers sit at the ends of their types. The count is the smallest int64 and big the
  // largest uint64, which would not survive a detour through a double.
  const Req r = must_bind(R"({
    "name": "web", "count": -9223372036854775808, "small": 2147483647, "big": 18446744073709551615,
    "tiny": 255, "ratio": 0.25, "f": 1.5, "enabled": true, "port": 0, "tags": ["a", "b"],
    "limits": {"cpu": 2, "mem": 3}, "at": "2026-12-15T06:06:19.5+02:00",
    "inner": {"name": "i", "n": 4}, "items": [{"name": "x"}, {"n": 1}], "extra": {"n": 9},
    "named": {"k": {"name": "v"}}, "meta": {"b": [1, {"z": null}], "a": "x"},
    "raw": {"q": 1, "p": [true, 2.5]}, "displayName": "Shown"})");
  EXPECT_EQ(r.name, "web");
  EXPECT_EQ(r.count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.small, 2147483647);
  EXPECT_EQ(r.big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.tiny, 255);
  EXPECT_EQ(r.ratio, 0.25);
  EXPECT_EQ(r.f, 1.5f);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.limits, (std::map<std::string, int64_t>{{"cpu", 2}, {"mem", 3}}));
  // The offset is applied and the time printed in UTC: 06:06:19.5 at +02:00 is 04:06:19.5Z.
  EXPECT_EQ(r.at.rfc3339(), "2026-12-15T04:06:19.5Z");
  EXPECT_EQ(r.inner.name, "i");
  EXPECT_EQ(r.inner.n, 4);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "x");
  EXPECT_EQ(r.items[1].n, 1);
  ASSERT_TRUE(r.extra.has_value());
  EXPECT_EQ(r.extra->n, 9);
  EXPECT_EQ(r.named.at("k").name, "v");
  // The value outlives the parse and keeps everything; output sorts it.
  EXPECT_EQ(encode(r.meta), R"({"a":"x","b":[1,{"z":null}]})");
  EXPECT_EQ(r.raw.text, R"({"q":1,"p":[true,2.5]})");  // order as sent
  EXPECT_EQ(r.display, "Shown");
}

// Folding also covers the renamed key and nested records: DISPLAYNAME reaches display and NaMe
// reaches inner.name.
TEST(Bind, KeysMatchCaseInsensitively) {
  const Req r = must_bind(R"({"NAME":"a","Count":2,"DISPLAYNAME":"d","Inner":{"NaMe":"x"}})");
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.display, "d");
  EXPECT_EQ(r.inner.name, "x");
  // The member name does not match when the key is renamed.
  EXPECT_EQ(must_bind(R"({"display":"d"})").display, "");
}

// The two names differ only in case, so a folded comparison alone could not tell them apart.
struct Twins {
  std::string ab;
  std::string Ab;
};
BOOST_DESCRIBE_STRUCT(Twins, (), (ab, Ab))

TEST(Bind, ExactKeyWinsOverFoldedOne) {
  // The key Ab equals the second member's name and goes there, although ab is described first and
  // would match it folded. AB equals neither name and falls to ab.
  auto t = json::bind<Twins>(R"({"Ab":"exact","AB":"folded"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Ab, "exact");
  EXPECT_EQ(t->ab, "folded");
}

// Keys that differ only in case count as the same key. A repeated list replaces the earlier one,
// so the result is b, c and not a, b, c.
TEST(Bind, LastKeyWins) {
  EXPECT_EQ(must_bind(R"({"name":"a","NAME":"b"})").name, "b");
  EXPECT_EQ(must_bind(R"({"name":"a","name":"b"})").name, "b");
  EXPECT_EQ(must_bind(R"({"tags":["a"],"Tags":["b","c"]})").tags,
            (std::vector<std::string>{"b", "c"}));
}

// Whatever an unknown key holds is skipped, but its syntax still counts: many of the bodies in
// InvalidJsonLikeGo have their fault under the unknown key a.
TEST(Bind, UnknownKeysAreIgnored) {
  const Req r = must_bind(R"({"nope":{"deep":[1,2,{"x":null}]},"name":"n","x":"<"})");
  EXPECT_EQ(r.name, "n");
}

TEST(Bind, NoBindMembersAreNeverSet) {
  // A key for a kNoBind member is dropped without an error but still noted here, so a caller can
  // tell that it was sent.
  PresentKeys present;
  const Req r = must_bind(R"({"secret":"s","SECRET":"t"})", &present);
  EXPECT_EQ(r.secret, "");
  EXPECT_TRUE(present.has("secret"));
}

// Null is not a type error for the members used here. Scalars, times and records stay as they are,
// while the optional and the containers come out empty.
TEST(Bind, NullLeavesZeroValue) {
  const Req r = must_bind(R"({"name":null,"count":null,"enabled":null,"at":null,"inner":null,
                              "tags":null,"limits":null,"port":null,"extra":null,"meta":null})");
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.at.is_zero());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.port.has_value());
  EXPECT_FALSE(r.extra.has_value());
  EXPECT_TRUE(r.meta.is_null());

  // A later null keeps an earlier scalar, and empties an optional or list.
  const Req s =
      must_bind(R"({"count":5,"Count":null,"port":1,"PORT":null,"tags":["a"],"TAGS":null})");
  EXPECT_EQ(s.count, 5);
  EXPECT_FALSE(s.port.has_value());
  EXPECT_TRUE(s.tags.empty());
  // Null inside lists: the element's zero value.
  auto v = json::bind<std::vector<int64_t>>("[1,null,3]");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<int64_t>{1, 0, 3}));
}

// The message gives the JSON kind found, the path of the field and the type wanted, in Go's type
// names, with "object" for records. An optional is named by its inner type, so port is an int64.
TEST(Bind, WrongTypes) {
  struct Case {
    std::string body;
    // The path joins keys with dots but leaves out list positions and map keys: a bad n in items
    // gives items.n, and one under named.k gives named.n. For a bad element the type is the
    // element's, so [1] in tags reports string and not []string. The key is spelt as declared, so
    // Name is reported as name.
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"name":true})", "json: cannot unmarshal bool into field name of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into field name of type string"},
      {R"({"count":"5"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":[]})", "json: cannot unmarshal array into field count of type int64"},
      {R"({"small":false})", "json: cannot unmarshal bool into field small of type int32"},
      {R"({"big":"1"})", "json: cannot unmarshal string into field big of type uint64"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"f":true})", "json: cannot unmarshal bool into field f of type float32"},
      {R"({"enabled":"true"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"enabled":1})", "json: cannot unmarshal number into field enabled of type bool"},
      {R"({"port":"80"})", "json: cannot unmarshal string into field port of type int64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"limits":[]})",
       "json: cannot unmarshal array into field limits of type map[string]int64"},
      {R"({"limits":{"a":"1"}})", "json: cannot unmarshal string into field limits of type int64"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into field inner of type object"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into field inner.n of type int64"},
      {R"({"items":[{"n":true}]})", "json: cannot unmarshal bool into field items.n of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type []object"},
      {R"({"extra":{"name":5}})",
       "json: cannot unmarshal number into field extra.name of type string"},
      {R"({"named":{"k":{"n":[]}}})",
       "json: cannot unmarshal array into field named.n of type int64"},
      {R"({"at":5})", "json: cannot unmarshal number into field at of type time.Time"},
      {R"({"at":"yesterday"})",
       R"(json: cannot unmarshal string "yesterday" into field at of type time.Time)"},
      {R"({"at":"2026-12-15 04:06:19"})",
       R"(json: cannot unmarshal string "2026-12-15 04:06:19" into field at of type time.Time)"},
      // The first fault in document order is the one reported.
      {R"({"count":"x","name":1})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"Name":1})", "json: cannot unmarshal number into field name of type string"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_error(c.body), c.want) << c.body;
}

// The check is on the decoded string, so an escaped NUL is caught at the start, middle or end of
// the text, in lists, maps and nested records alike.
TEST(Bind, NulInAStringIsRefusedWherever) {
  const std::string want = "json: cannot unmarshal string containing U+0000 into field ";
  struct Case {
    std::string body, field;
  };
  const Case cases[] = {
      {R"({"name":"add_header X-A a;\u0000"})", "name"},
      {R"({"name":"\u0000"})", "name"},
      {R"({"tags":["a","b\u0000c"]})", "tags"},
      {R"({"inner":{"name":"x\u0000"}})", "inner.name"},
      {R"({"items":[{"name":"\u0000y"}]})", "items.name"},
      {R"({"named":{"k":{"name":"\u0000"}}})", "named.name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bind_error(c.body), want + c.field + " of type string") << c.body;
  // Other control characters are the routes' patterns' to judge.
  EXPECT_EQ(must_bind(R"({"name":"a\u0001\tb"})").name, "a\x01\tb");
  // An escape is stored as UTF-8, so this one code point becomes two bytes.
  EXPECT_EQ(must_bind(R"({"name":"\u00e9"})").name, "\xc3\xa9");
}

TEST(Bind, LongBadTimeIsQuotedShort) {
  // Of the 100 characters the message repeats 64, followed by three dots, which bounds what an
  // error can echo. The shorter texts in WrongTypes are quoted in full.
  const std::string body = R"({"at":")" + std::string(100, 'x') + "\"}";
  EXPECT_EQ(bind_error(body), "json: cannot unmarshal string \"" + std::string(64, 'x') +
                                  "...\" into field at of type time.Time");
}

// For an integer the way the number is written matters: 1.0 and 1e3 are whole but still refused.
// The message prints the value and not the text sent, hence 1 and 1000. The limits are tried on
// both sides, for example 255 against 256 for tiny and 2147483647 + 1 for small.
TEST(Bind, IntegerRangeAndFractions) {
  struct Case {
    std::string body;
    std::string want;  // empty: binds
  };
  const Case cases[] = {
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1 into field count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1000 into field count of type int64"},
      {R"({"count":-0.5})", "json: cannot unmarshal number -0.5 into field count of type int64"},
      {R"({"count":9223372036854775807})", ""},
      {R"({"count":-9223372036854775808})", ""},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into field small of type int32"},
      {R"({"small":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field small of type int32"},
      {R"({"small":-2147483648})", ""},
      {R"({"tiny":255})", ""},
      {R"({"tiny":256})", "json: cannot unmarshal number 256 into field tiny of type uint8"},
      {R"({"tiny":-1})", "json: cannot unmarshal number -1 into field tiny of type uint8"},
      {R"({"big":18446744073709551615})", ""},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into field big of type uint64"},
      {R"({"big":0})", ""},
      {R"({"port":2.5})", "json: cannot unmarshal number 2.5 into field port of type int64"},
      {R"({"tags":[],"limits":{"a":1e300}})",
       "json: cannot unmarshal number 1e+300 into field limits of type int64"},
      {R"({"ratio":5})", ""},
      {R"({"ratio":-1e308})", ""},
      {R"({"ratio":18446744073709551615})", ""},
      {R"({"f":3.4e38})", ""},
      {R"({"f":1e39})", "json: cannot unmarshal number 1e+39 into field f of type float32"},
  };
  for (const auto& c : cases) {
    const std::string got = bind_error(c.body);
    // An empty want stands for success, which bind_error reports as "(no error)".
    EXPECT_EQ(got, c.want.empty() ? "(no error)" : c.want) << c.body;
  }
  EXPECT_EQ(must_bind(R"({"ratio":5})").ratio, 5.0);
  // A double cannot hold this number exactly. The literal on the right rounds the same way, so the
  // comparison is still exact.
  EXPECT_EQ(must_bind(R"({"ratio":18446744073709551615})").ratio, 18446744073709551615.0);
}

// One member for each kind, because "required" has its own meaning for each: EachKind goes through
// them one by one.
struct Needs {
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::vector<int> list;
  std::map<std::string, int> dict;
  std::optional<int> opt;
  Time t;
  boost::json::value any;
  Inner rec;  // required on a record always passes
  // Has no entry in kNeedsFields, so the tests expect no complaint when it is left out.
  int64_t free = 0;
};
BOOST_DESCRIBE_STRUCT(Needs, (), (s, i, d, b, list, dict, opt, t, any, rec, free))
constexpr Field kNeedsFields[] = {
    {"s", "", kRequired},    {"i", "", kRequired},    {"d", "", kRequired},   {"b", "", kRequired},
    {"list", "", kRequired}, {"dict", "", kRequired}, {"opt", "", kRequired}, {"t", "", kRequired},
    {"any", "", kRequired},  {"rec", "", kRequired},
};
constexpr std::span<const Field> zorvik_json_fields(const Needs*) { return kNeedsFields; }

// Fits top-level keys only, where the path and the field name are the same. For nested ones they
// differ, main.id against id, so NestedRecords writes those lines out.
std::string required_error(std::string_view key) {
  return "Key: '" + std::string(key) + "' Error:Field validation for '" + std::string(key) +
         "' failed on the 'required' tag";
}

// The braces are left off so that EachKind can append one more pair. Several values only just
// pass: an empty list or map counts as set, and so does a 0 in the optional or in any, while a 0
// in the plain integer i would fail.
constexpr std::string_view kAllSet =
    R"("s":"x","i":1,"d":0.5,"b":true,"list":[],"dict":{},"opt":0,"t":"2026-01-01T00:00:00Z","any":0)";

TEST(Required, AllMissingInDeclaredOrder) {
  auto r = json::bind<Needs>("{}");
  ASSERT_FALSE(r.has_value());
  std::string want;
  // All failures are reported together, one to a line with no newline at the end, in the order of
  // the members. The keys rec and free are missing from the body too but get no line.
  for (auto k : {"s", "i", "d", "b", "list", "dict", "opt", "t", "any"}) {
    if (!want.empty()) want += "\n";
    want += required_error(k);
  }
  EXPECT_EQ(r.error().message(), want);
}

TEST(Required, EachKind) {
  // The base has to pass on its own; otherwise a failure below could not be put down to the
  // appended pair.
  EXPECT_TRUE(json::bind<Needs>("{" + std::string(kAllSet) + "}").has_value());
  struct Case {
    // For a scalar the pair has to carry a zero and not null, since a later null would keep the
    // value from kAllSet and the check would pass.
    std::string override_;  // appended after kAllSet; the last key wins
    std::string failing;    // empty: passes
  };
  // Required means "not the zero value", not "key present": an empty string, 0, -0.0 and false
  // fail, but a single blank passes. A null list fails where an empty one does not, and the first
  // instant of year 1 counts as no time at all.
  const Case cases[] = {
      {R"("s":"")", "s"},       {R"("s":" ")", ""},
      {R"("i":0)", "i"},        {R"("i":-1)", ""},
      {R"("d":0)", "d"},        {R"("d":-0.0)", "d"},
      {R"("b":false)", "b"},    {R"("list":null)", "list"},
      {R"("list":[0])", ""},    {R"("dict":null)", "dict"},
      {R"("opt":null)", "opt"}, {R"("t":"0001-01-01T00:00:00Z")", "t"},
      {R"("any":null)", "any"}, {R"("any":false)", ""},
      {R"("rec":null)", ""},
  };
  for (const auto& c : cases) {
    const std::string body = "{" + std::string(kAllSet) + "," + c.override_ + "}";
    auto r = json::bind<Needs>(body);
    if (c.failing.empty()) {
      EXPECT_TRUE(r.has_value()) << body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << body;
      EXPECT_EQ(r.error().message(), required_error(c.failing)) << body;
    }
  }
}

// Null at the top binds like an empty object, so the record keeps its zero values and fails the
// same checks. Only the first line is compared, which is enough to show that they ran.
TEST(Required, NullTopLevelRunsTheChecks) {
  auto r = json::bind<Needs>("null");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().substr(0, required_error("s").size()), required_error("s"));
}

// The required key s is missing here as well, yet only the type error is reported.
TEST(Required, DecodeErrorsComeFirst) {
  auto r = json::bind<Needs>(R"({"i":"x"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into field i of type int64");
}

// Carries a required key of its own, so that Whole can show when the checks go down into a nested
// record.
struct Part {
  std::string id;
  int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(Part, (), (id, n))
constexpr Field kPartFields[] = {{"id", "", kRequired}};
constexpr std::span<const Field> zorvik_json_fields(const Part*) { return kPartFields; }

struct Whole {
  std::string title;
  // Always exists as a member, so leaving out the key main does not skip the check: an empty Part
  // is looked at and main.id is reported.
  Part main;
  // Checked only when it holds a record; a null or a missing key passes.
  std::optional<Part> spare;
  std::vector<Part> rest;  // list elements are not checked
};
BOOST_DESCRIBE_STRUCT(Whole, (), (title, main, spare, rest))
constexpr Field kWholeFields[] = {{"title", "", kRequired}};
constexpr std::span<const Field> zorvik_json_fields(const Whole*) { return kWholeFields; }

TEST(Required, NestedRecords) {
  struct Case {
    std::string body;
    std::string want;  // empty: binds
  };
  // Failures of the outer record and of nested ones go into one message, in member order, so title
  // comes before main.id. The first name in a line is the full path, the second only the last
  // part.
  const Case cases[] = {
      {R"({"title":"t","main":{"id":"a"}})", ""},
      {R"({"title":"t"})",
       "Key: 'main.id' Error:Field validation for 'id' failed on the 'required' tag"},
      {R"({"main":{"n":1}})",
       required_error("title") +
           "\nKey: 'main.id' Error:Field validation for 'id' failed on the 'required' tag"},
      {R"({"title":"t","main":{"id":"a"},"spare":{"n":1}})",
       "Key: 'spare.id' Error:Field validation for 'id' failed on the 'required' tag"},
      {R"({"title":"t","main":{"id":"a"},"spare":null})", ""},
      {R"({"title":"t","main":{"id":"a"},"rest":[{"n":1}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = json::bind<Whole>(c.body);
    if (c.want.empty())
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
    else
      EXPECT_EQ(r ? "(no error)" : r.error().message(), c.want) << c.body;
  }
}

TEST(PresentKeysTest, TopLevelKeysLowerCased) {
  PresentKeys present;
  // A key sent with null counts as present, and so does an unknown one, but n inside Inner does
  // not, as only the top level is recorded. The lookup folds case as well, so NAME is found.
  must_bind(R"({"Name":"x","port":null,"Inner":{"n":1},"unknown":1})", &present);
  for (auto k : {"name", "NAME", "port", "inner", "unknown"}) EXPECT_TRUE(present.has(k)) << k;
  for (auto k : {"n", "count", ""}) EXPECT_FALSE(present.has(k)) << k;

  PresentKeys none;
  // An array at the top has no keys, so the set stays empty although the bind succeeds.
  EXPECT_TRUE(json::bind<std::vector<int>>("[1]", &none).has_value());
  EXPECT_TRUE(none.empty());
}

TEST(Syntax, EmptyBodyIsEof) {
  // A body of nothing but white space gives "EOF". Once a value has begun and breaks off, the
  // message is "unexpected EOF" instead.
  for (auto body : {"", " ", "\n\t\r "}) EXPECT_EQ(bind_error(body), "EOF") << "'" << body << "'";
}

TEST(Syntax, InvalidJsonLikeGo) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The character named is the first that cannot continue the text. In 01 the 0 is already a
  // complete number, so the 1 is reported as coming after the pair; in nil the n has settled on
  // null, so a u is expected. Bytes are shown singly and not decoded as UTF-8, which is why 0xFF
  // appears as a Latin-1 letter.
  const Case cases[] = {
      {"{", "unexpected EOF"},
      {R"({"name":)", "unexpected EOF"},
      {R"({"name":"ab)", "unexpected EOF"},
      {"  nul", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\v{}", "invalid character '\\v' looking for beginning of value"},
      {R"({"a":'x'})", "invalid character '\\'' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"([1,])", "invalid character ']' looking for beginning of value"},
      {R"({name:1})", "invalid character 'n' looking for beginning of object key string"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"name" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":fals})", "invalid character '}' in literal false (expecting 'e')"},
      {R"({"a":nil})", "invalid character 'i' in literal null (expecting 'u')"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":-})", "invalid character '}' in numeric literal"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"\n\"}", "invalid character '\\n' in string literal"},
      {R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"a\":\xff}",
       "invalid character 'ÿ' looking for beginning of value"},  // as a Latin-1 rune
      {"{\"a\":\x85}", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_error(c.body), c.want) << c.body;
}

// Reading stops at the end of the first value, so neither broken text nor a surplus brace behind
// it is an error.
TEST(Syntax, OnlyTheFirstValueIsRead) {
  EXPECT_EQ(must_bind(R"({"name":"a"} trailing {)").name, "a");
  EXPECT_EQ(must_bind(R"({"name":"a"}})").name, "a");
}

// The object itself is one level: kMaxDepth - 1 arrays in it are the most.
TEST(Syntax, NestingIsBounded) {
  // A depth of 2 gives {"meta":[[]]}, so the object adds one level to the depth asked for.
  auto nested = [](size_t depth, std::string_view key = "meta") {
    return R"({")" + std::string(key) + R"(":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  auto deepest = json::bind<Req>(nested(json::kMaxDepth - 1));
  ASSERT_TRUE(deepest) << deepest.error().message();
  EXPECT_EQ(json::encode(deepest->meta), std::string(json::kMaxDepth - 1, '[') +
                                            std::string(json::kMaxDepth - 1, ']'));
  // The bound holds alike for a member kept as a value, one kept as text and a key that is
  // ignored. It starts at kMaxDepth itself, one array more than the deepest body accepted above.
  for (size_t depth : {json::kMaxDepth, size_t{10000}, size_t{100000}})
    for (std::string_view key : {"meta", "raw", "unknown"})
      EXPECT_EQ(bind_error(nested(depth, key)), "invalid character '[' exceeded max depth")
          << depth << " " << key;
  // The first fault in the text is the one named, as Go names it.
  EXPECT_EQ(bind_error(R"({"a":tru,"b":)" + std::string(json::kMaxDepth, '[')),
            "invalid character ',' in literal true (expecting 'e')");
  // These arrays are never closed and the literal is cut short, but the bracket that goes too deep
  // comes earlier in the text and is the fault reported.
  EXPECT_EQ(bind_error(R"({"b":)" + std::string(json::kMaxDepth, '[') + "tru"),
            "invalid character '[' exceeded max depth");
}

// With no field to name, the message says "into value" and not "into field". Null is the one other
// kind that passes, and leaves a record of zero values.
TEST(Bind, TopLevelMustBeAnObject) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"("x")", "json: cannot unmarshal string into value of type object"},
      {"5", "json: cannot unmarshal number into value of type object"},
      {"true", "json: cannot unmarshal bool into value of type object"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_error(c.body), c.want) << c.body;
  EXPECT_EQ(must_bind("null").name, "");
}

TEST(Bind, Utf8IsRepaired) {
  const Req r =
      must_bind("{\"name\":\"a\xffz\",\"tags\":[\"\xc3\"],\"meta\":{\"k\xfe\":\"\xe2\x82\"}}");
  EXPECT_EQ(r.name, "a\ufffdz");
  EXPECT_EQ(r.tags, std::vector<std::string>{"\ufffd"});
  // Object keys are repaired too. Each bad byte gets its own replacement character, so the two
  // bytes of the cut-off sequence become two.
  EXPECT_EQ(encode(r.meta), "{\"k\ufffd\":\"\ufffd\ufffd\"}");

  const Req s = must_bind(R"({"name":"\ud800x\udc00\ud83d\ude00\ud83d"})");
  // A high surrogate followed by a low one joins into a single character. One that stands alone,
  // in the middle or at the end, becomes a replacement character.
  EXPECT_EQ(s.name, "\ufffdx\ufffd😀\ufffd");
  EXPECT_EQ(must_bind(R"({"name":"\u00e9\"\\\/\b\f\n\r\t"})").name, "é\"\\/\b\f\n\r\t");
}

// Unlike bind, bind_into works on a record that already has values, and a key missing from the
// body leaves its member as it was.
TEST(Bind, IntoDefaults) {
  Req r;
  r.name = "default";
  r.count = 7;
  r.tags = {"keep"};
  ASSERT_TRUE(json::bind_into(R"({"count":8})", r).has_value());
  EXPECT_EQ(r.name, "default");
  EXPECT_EQ(r.count, 8);
  EXPECT_EQ(r.tags, std::vector<std::string>{"keep"});
  // Nested records are filled in, not replaced.
  r.inner = {"in", 1};
  ASSERT_TRUE(json::bind_into(R"({"inner":{"n":2}})", r).has_value());
  EXPECT_EQ(r.inner.name, "in");
  EXPECT_EQ(r.inner.n, 2);
  // Lists are replaced as a whole.
  ASSERT_TRUE(json::bind_into(R"({"tags":["x"]})", r).has_value());
  EXPECT_EQ(r.tags, std::vector<std::string>{"x"});
}

// Not a described record: the hook below reads it from a bare JSON number, so it can enforce a
// range that a plain int member would not.
struct Port {
  int v = 0;
};
Status zorvik_json_read(const boost::json::value& j, Port& p) {
  // The kind is tested first because get_int64 may only be used on a value that holds an int64. A
  // string or a fraction therefore ends in the same message as a number out of range.
  if (!j.is_int64() || j.get_int64() < 1 || j.get_int64() > 65535)
    return fail("port must be between 1 and 65535");
  // Reached only for 1 to 65535, so the cast to int loses nothing, and a refused value leaves p
  // untouched.
  p.v = int(j.get_int64());
  return {};
}

struct Listen {
  Port port;
};
BOOST_DESCRIBE_STRUCT(Listen, (), (port))

TEST(Bind, ReadHook) {
  auto ok = json::bind<Listen>(R"({"port":443})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->port.v, 443);
  auto bad = json::bind<Listen>(R"({"port":0})");
  ASSERT_FALSE(bad.has_value());
  // The hook's message is passed on as it is, without the "json:" prefix or the field name.
  EXPECT_EQ(bad.error().message(), "port must be between 1 and 65535");
}

TEST(Bind, BoostMembers) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Round trip through bind and encode of the value member.
  const Case cases[] = {
      {R"({"meta":{"b":1,"a":[true,null,"<"]}})", R"({"a":[true,null,"\u003c"],"b":1})"},
      {R"({"meta":1.5e300})", "1.5e+300"},
      {R"({"meta":-7})", "-7"},
      {R"({"meta":"s"})", R"("s")"},
  };
  // The text that comes out is encode's own form and not the one sent: keys are sorted, "<" is
  // escaped and the exponent gets a sign.
  for (const auto& c : cases) EXPECT_EQ(encode(must_bind(c.body).meta), c.want) << c.body;
}

}  // namespace
}  // namespace zorvik::json
