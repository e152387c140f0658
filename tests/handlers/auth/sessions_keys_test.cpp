// The caller's own login sessions and API keys through the assembled
// routes: listing, revoking, creating, authenticating with and deleting,
// and the refusal of key creation under an impersonation.
#include <gtest/gtest.h>

#include <set>

#include "handlers/auth/access_fixture.h"
#include "middleware/auth.h"

namespace zorvik::testing {
namespace {

// Exercises the routes by which a caller manages login sessions and API keys, then checks the
// answers against user_sessions, api_keys and audit_logs. Identity puts sessions and keys straight
// into the database in states that are awkward to reach by request, such as expired or revoked.
// login_bearer() supplies the caller's token and opens a session of its own, which counts in the
// lists. Changes go through the routes, and a later request with the same credential shows whether
// it still works.
class SessionsTest : public AccessTest {};

// Of the sessions made here only two may be listed: the caller's own login and older. The revoked
// one, the expired one and the other user's drop out.
TEST_F(SessionsTest, ListsOpenSessionsOfTheCallerMostRecentFirst) {
  auto u = make_user();
  auto other = make_user();
  Identity id(pool());
  const Time now = Time::now();
  // Seen two hours ago, so it must sort behind the login session, which makes the positions
  // items[0] and items[1] below predictable.
  auto older = id.session(u, {.last_seen_at = from_now(-std::chrono::hours(2))});
  auto revoked = id.session(u, {.revoked_at = now});
  // A negative lifetime puts the expiry a minute into the past.
  auto expired = id.session(u, {.lifetime = std::chrono::seconds(-60)});
  ASSERT_TRUE(older && revoked && expired && id.session(other));
  const std::string me = login_bearer(u);  // its session was seen just now

  auto r = as(me, "GET", "/api/v1/auth/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  // The parsed body needs a name of its own, because items refers into it and would dangle if it
  // pointed into a temporary.
  const auto listed = parse(r);
  const auto& items = listed.at("data").as_array();
  ASSERT_EQ(items.size(), 2u) << r.body;
  EXPECT_TRUE(items[0].at("current").as_bool());
  EXPECT_EQ(items[1].at("id").as_string(), older->id);
  EXPECT_FALSE(items[1].at("current").as_bool());
  std::set<std::string> keys;
  // Compares the exact set of fields, so anything newly exposed about a session fails here.
  for (const auto& kv : items[1].as_object()) keys.emplace(kv.key());
  EXPECT_EQ(keys, (std::set<std::string>{"id", "ip_address", "user_agent", "created_at",
                                         "last_seen_at", "expires_at", "current"}));

  // A key names no session: none is current.
  auto key = id.api_key(u);
  ASSERT_TRUE(key);
  auto by_key = as(key->key, "GET", "/api/v1/auth/sessions");
  ASSERT_EQ(by_key.status, 200) << by_key.body;
  const auto by_key_body = parse(by_key);
  for (const auto& item : by_key_body.at("data").as_array())
    EXPECT_FALSE(item.at("current").as_bool());
}

TEST_F(SessionsTest, RevokeTouchesOnlyAnOpenSessionOfTheCaller) {
  auto u = make_user();
  auto other = make_user();
  Identity id(pool());
  auto open = id.session(u);
  auto expired = id.session(u, {.lifetime = std::chrono::seconds(-60)});
  auto foreign = id.session(other);
  ASSERT_TRUE(open && expired && foreign);
  const std::string me = login_bearer(u);

  // The order matters: the first case revokes the session and the second repeats the request,
  // which must now find nothing. Another user's session gets the same 404 as an id that does not
  // exist.
  const struct {
    std::string id;
    int status;
  } cases[] = {
      {open->id, 200},    {open->id, 404},  // revoked already
      {expired->id, 200},                   // never listed, still revocable
      {foreign->id, 404}, {"no-such-session", 404},
  };
  for (const auto& c : cases) {
    auto r = as(me, "DELETE", "/api/v1/auth/sessions/" + c.id);
    ASSERT_EQ(r.status, c.status) << c.id << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(parse(r).at("message"), "Session revoked");
    } else {
      EXPECT_EQ(error_of(r), "not found");
      EXPECT_EQ(parse(r).at("message"), "Session not found");
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE id = $1 AND revoked_at IS NULL",
                   {foreign->id}),
            1);
  // One entry for each successful revoke, open and expired. The session's id is a string, so
  // resource_id stays 0 and the details column carries the id, as the next query uses it.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'revoke' AND "
                   "resource_type = 'session' AND resource_id = 0 AND user_id = $1",
                   {u.id}),
            2);
  // The repeated revoke of this session answered 404 and must leave no second entry.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE details = $1", {open->id}), 1);
}

TEST_F(SessionsTest, RevokingTheCurrentSessionEndsItsToken) {
  auto u = make_user();
  const std::string me = login_bearer(u);
  auto list = as(me, "GET", "/api/v1/auth/sessions");
  ASSERT_EQ(list.status, 200);
  // The user is new and has logged in once, so the first entry is the session behind this very
  // token.
  const std::string sid(parse(list).at("data").at(0).at("id").as_string());
  ASSERT_EQ(as(me, "DELETE", "/api/v1/auth/sessions/" + sid).status, 200);
  // The token itself has not changed; it is refused because its session was revoked, so the
  // session's state has to be consulted on each request.
  auto after = as(me, "GET", "/api/v1/auth/me");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(error_of(after), "token_invalidated");
}

// Eight threads revoke the same session at once. Checking for an open session and marking it
// revoked must act as one step; otherwise two requests could both answer 200 and both write an
// audit entry.
TEST_F(SessionsTest, ConcurrentRevokesOfOneSessionSucceedOnce) {
  auto u = make_user();
  Identity id(pool());
  auto s = id.session(u);
  ASSERT_TRUE(s);
  const std::string me = login_bearer(u);
  std::atomic<int> ok{0}, missing{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Any status other than 200 is counted as missing, so the sum is 8 whatever happens and the
      // split of 1 and 7 is the real check. The lambda uses me and s by reference, which holds
      // because the threads are joined before either goes out of scope.
      auto r = as(me, "DELETE", "/api/v1/auth/sessions/" + s->id);
      (r.status == 200 ? ok : missing)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(missing.load(), 7);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE details = $1", {s->id}), 1);
}

class ApiKeysTest : public AccessTest {};

// Follows one key through its life: created with a login token, used as a credential itself,
// listed, then deleted by a request that it authenticates.
TEST_F(ApiKeysTest, CreatedKeyAuthenticatesUntilDeleted) {
  auto u = make_user({.role = "reseller"});
  const std::string me = login_bearer(u);
  auto r = as(me, "POST", "/api/v1/auth/api-keys", R"({"name":"deploy"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = parse(r);
  EXPECT_EQ(body.at("message"), "API key created");
  const auto& d = data_of(body);
  const std::string key(d.at("key").as_string());
  // Four characters of "zvk_" and 64 lowercase hex digits. The stored key_prefix is the first 20
  // characters, that is "zvk_" and 16 of the digits.
  ASSERT_EQ(key.size(), 68u);
  EXPECT_TRUE(key.starts_with("zvk_"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(d.at("key_prefix").as_string(), key.substr(0, 20));
  EXPECT_TRUE(d.at("expires_at").is_null());
  const int64_t kid = d.at("id").as_int64();
  // The stored hash is the SHA-256 of the whole key, its "zvk_" included. Hashing only the hex
  // part would break this lookup.
  EXPECT_EQ(scalar("SELECT count(*) FROM api_keys WHERE id = $1 AND user_id = $2 AND "
                   "key_hash = $3 AND key_prefix = $4",
                   {kid, u.id, sha256_hex(key), key.substr(0, 20)}),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'create' AND "
                   "resource_type = 'api_key' AND resource_id = $1 AND resource_name = 'deploy'",
                   {kid}),
            1);

  auto me_by_key = as(key, "GET", "/api/v1/auth/me");
  ASSERT_EQ(me_by_key.status, 200) << me_by_key.body;
  EXPECT_EQ(data_of(parse(me_by_key)).at("id").as_int64(), int64_t(u.id));

  // The list never shows the key again.
  auto list = as(me, "GET", "/api/v1/auth/api-keys");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(key), std::string::npos);
  std::set<std::string> keys;
  const auto list_body = parse(list);
  for (const auto& kv : list_body.at("data").at(0).as_object()) keys.emplace(kv.key());
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "key_prefix", "last_used_at", "expires_at",
                                         "created_at"}));

  // A key may manage keys, its own deletion included.
  auto del = as(key, "DELETE", "/api/v1/auth/api-keys/" + std::to_string(kid));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(parse(del).at("message"), "API key deleted");
  // Deletion takes effect at once: the key that just authorised its own removal is refused on the
  // next request.
  EXPECT_EQ(as(key, "GET", "/api/v1/auth/me").status, 401);
}

TEST_F(ApiKeysTest, CreateValidatesNameAndExpiry) {
  auto u = make_user();
  const std::string me = login_bearer(u);
  // 100 characters but 200 bytes in UTF-8. The expected 201 shows that the limit of 100 counts
  // characters, while 101 plain letters are refused.
  const std::string hundred_umlauts = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ä";
    return s;
  }();
  const std::string soon = from_now(std::chrono::hours(1)).rfc3339();
  const std::string past = from_now(-std::chrono::seconds(1)).rfc3339();
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":""})", 400,
       "Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"},
      {R"({"name":")" + std::string(101, 'n') + R"("})", 400,
       "Key: 'name' Error:Field validation for 'name' failed on the 'max' tag"},
      {R"({"name":")" + hundred_umlauts + R"("})", 201, ""},
      {R"({"name":"k","expires_at":"tomorrow"})", 400, "invalid expires_at format"},
      {R"({"name":"k","expires_at":")" + past + R"("})", 400, "expires_at in past"},
      {R"({"name":"k","expires_at":""})", 201, ""},
      {R"({"name":"k","expires_at":null})", 201, ""},
      {R"({"name":"k","expires_at":")" + soon + R"("})", 201, ""},
      {R"({"name":5})", 400, "json: cannot unmarshal number into field name of type string"},
  };
  for (const auto& c : cases) {
    auto r = as(me, "POST", "/api/v1/auth/api-keys", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
  }
  // The four accepted bodies are the umlaut name and the keys whose expires_at is empty, null or
  // an hour ahead. The refused ones must leave no row.
  EXPECT_EQ(scalar("SELECT count(*) FROM api_keys WHERE user_id = $1", {u.id}), 4);
  // Only the expiry an hour ahead is stored; an empty string and null both mean a key without
  // expiry.
  EXPECT_EQ(scalar("SELECT count(*) FROM api_keys WHERE expires_at IS NOT NULL"), 1);
}

TEST_F(ApiKeysTest, DeleteOfAnotherUsersKeyIsNotFoundAndKeepsIt) {
  auto u = make_user();
  auto other = make_user();
  Identity id(pool());
  auto theirs = id.api_key(other);
  ASSERT_TRUE(theirs);
  const std::string me = login_bearer(u);
  const std::string kid = std::to_string(theirs->record.id);
  auto r = as(me, "DELETE", "/api/v1/auth/api-keys/" + kid);
  // Answers as if the key did not exist rather than with a 403, so the caller does not learn that
  // the id belongs to someone else.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "not found");
  EXPECT_EQ(parse(r).at("message").as_string(), "API key " + kid + " not found");
  EXPECT_EQ(as(theirs->key, "GET", "/api/v1/auth/me").status, 200);

  // Key ids are numbers, so text is a malformed request and gets 400, whereas an unknown session
  // id is just a string that is not found.
  auto bad = as(me, "DELETE", "/api/v1/auth/api-keys/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(bad).at("message"), "Invalid API key ID");
}

// Unlike the session list, the key list keeps expired entries, so the owner can still see and
// delete them.
TEST_F(ApiKeysTest, ExpiredKeyIsListedButRefused) {
  auto u = make_user();
  Identity id(pool());
  auto key = id.api_key(u, {.expires_at = from_now(-std::chrono::seconds(5))});
  ASSERT_TRUE(key);
  auto list = as(login_bearer(u), "GET", "/api/v1/auth/api-keys");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(parse(list).at("data").as_array().size(), 1u);
  EXPECT_EQ(as(key->key, "GET", "/api/v1/auth/me").status, 401);
}

TEST_F(ApiKeysTest, NoKeyIsMadeUnderAnImpersonation) {
  auto admin = make_user({.role = "admin"});
  auto target = make_user();
  Identity id(pool());
  // Made before the impersonation and without the route. It is the one row the count below
  // expects, and later the key that gets deleted.
  auto own = id.api_key(target);
  ASSERT_TRUE(own);
  const std::string imp =
      id.bearer(target, {.impersonated_by = admin.id, .original_role = "admin"});
  // Refused before the body is read: even a body that does not bind.
  for (std::string body : {R"({"name":"backdoor"})", "not json"}) {
    auto r = as(imp, "POST", "/api/v1/auth/api-keys", body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(error_of(r), "forbidden_while_impersonating");
    EXPECT_EQ(parse(r).at("message"),
              "Diese Aktion ist während einer Impersonation-Session nicht erlaubt");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM api_keys"), 1);
  // Only creation is barred under an impersonation; listing and deleting the target's keys still
  // work with the same token.
  EXPECT_EQ(as(imp, "GET", "/api/v1/auth/api-keys").status, 200);
  EXPECT_EQ(as(imp, "DELETE", "/api/v1/auth/api-keys/" + std::to_string(own->record.id)).status,
            200);
}

}  // namespace
}  // namespace zorvik::testing
