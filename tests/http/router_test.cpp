/*
 * Checks how the router stores patterns and which one it picks for a path. A fixture registers the
 * same overlapping routes anew for each of its tests; one test looks paths up in that table,
 * another tries to add routes that must be refused and then makes sure the table still answers as
 * before. A last test uses a router of its own to show that methods do not share parameter names.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zorvik::http {
namespace {

// The handler does nothing because the tests look at the route found and do not run it. It still
// has to be there: an empty chain or an empty function is refused.
HandlersChain one() {
  return {[](Context&) {}};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wildcards are registered both before and after the literals they overlap: /users/:id comes
    // before /users/new, /a/b before /a/:x/c. A literal that wins therefore does not owe it to the
    // order of registration.
    for (const char* p :
         {"/", "/a/b", "/a/:x/c", "/users/:id", "/users/new", "/users/:id/posts/:post",
          "/files/*path", "/files/special", "/static/:name", "/static/*rest", "/dir/",
          "/api/v1/sites/:id/domains/:domain_id", "/api/v1/sites/:id/files/*path"}) {
      ASSERT_TRUE(router.add("GET", p, one())) << p;
    }
    ASSERT_TRUE(router.add("POST", "/users", one()));
    ASSERT_TRUE(router.add("PUT", "/a/b", one()));
  }
  Router router;
};

TEST_F(RouterTest, MatchTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no match
    std::map<std::string, std::string> params;
  };
  // A literal segment goes before a parameter, and a parameter before a catch-all. The catch-all
  // value keeps its leading slash: /files/a/b.txt gives /a/b.txt. So /static/ falls to the
  // catch-all with "/", because a parameter cannot be empty, while /files without the slash
  // matches nothing.
  const Case cases[] = {
      {"GET", "/", "/", {}},
      {"GET", "/a/b", "/a/b", {}},
      {"PUT", "/a/b", "/a/b", {}},
      {"GET", "/a/z/c", "/a/:x/c", {{"x", "z"}}},
      // The literal "b" leads nowhere for ".../c": back up to the parameter.
      {"GET", "/a/b/c", "/a/:x/c", {{"x", "b"}}},
      {"GET", "/users/new", "/users/new", {}},
      {"GET", "/users/42", "/users/:id", {{"id", "42"}}},
      {"GET", "/users/new/posts/7", "/users/:id/posts/:post", {{"id", "new"}, {"post", "7"}}},
      {"GET", "/files/special", "/files/special", {}},
      {"GET", "/files/a/b.txt", "/files/*path", {{"path", "/a/b.txt"}}},
      {"GET", "/files/", "/files/*path", {{"path", "/"}}},
      {"GET", "/files/special/x", "/files/*path", {{"path", "/special/x"}}},
      {"GET", "/files/a//b/", "/files/*path", {{"path", "/a//b/"}}},
      {"GET", "/static/x", "/static/:name", {{"name", "x"}}},
      {"GET", "/static/x/y", "/static/*rest", {{"rest", "/x/y"}}},
      {"GET", "/static/", "/static/*rest", {{"rest", "/"}}},
      {"GET", "/dir/", "/dir/", {}},
      {"GET",
       "/api/v1/sites/7/domains/9",
       "/api/v1/sites/:id/domains/:domain_id",
       {{"id", "7"}, {"domain_id", "9"}}},
      {"GET",
       "/api/v1/sites/7/files/etc/hosts",
       "/api/v1/sites/:id/files/*path",
       {{"id", "7"}, {"path", "/etc/hosts"}}},
      // Escapes: decoded per segment, so %2F stays inside its segment.
      {"GET", "/users/a%2Fb", "/users/:id", {{"id", "a/b"}}},
      {"GET", "/users/a%2Fb/posts/%31", "/users/:id/posts/:post", {{"id", "a/b"}, {"post", "1"}}},
      {"GET", "/%75sers/new", "/users/new", {}},
      {"GET", "/users/caf%C3%A9", "/users/:id", {{"id", "caf\xc3\xa9"}}},
      {"GET", "/users/a+b", "/users/:id", {{"id", "a+b"}}},
      {"GET", "/files/a%2Fb/c%20d", "/files/*path", {{"path", "/a/b/c d"}}},
      // No match.
      {"GET", "/users", nullptr, {}},
      {"GET", "/users/", nullptr, {}},  // a parameter is never empty
      {"GET", "/files", nullptr, {}},
      {"GET", "/dir", nullptr, {}},
      {"GET", "/a/b/", nullptr, {}},
      {"GET", "/a/b/d", nullptr, {}},
      {"GET", "/nothing", nullptr, {}},
      {"POST", "/users/42", nullptr, {}},
      {"DELETE", "/a/b", nullptr, {}},
      {"get", "/a/b", nullptr, {}},
      {"GET", "", nullptr, {}},
      {"GET", "a/b", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Params params;
    const Route* r = router.find(c.method, c.path, params);
    if (!c.pattern) {
      EXPECT_EQ(r, nullptr);
      // A search may bind a parameter before it fails: /a/b/d fits /a/:x up to its last segment.
      // Such leftovers must not reach the caller.
      EXPECT_TRUE(params.empty());
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->path, c.pattern);
    EXPECT_EQ(r->method, c.method);
    // Compared as a map, so the order in which the parameters were collected does not matter.
    std::map<std::string, std::string> got;
    for (const auto& p : params) got[std::string(p.name)] = p.value;
    EXPECT_EQ(got, c.params);
  }
}

TEST_F(RouterTest, RefusesBadRegistrations) {
  struct Case {
    const char* method;
    const char* path;
    const char* error;  // part of the message
  };
  // Within one method a position in the path has one wildcard name, so :name is refused where :id
  // already stands, even if the rest of the path is new.
  const Case cases[] = {
      {"GET", "/a/b", "route GET /a/b: already registered"},
      {"GET", "/users/:name", "parameter :name conflicts with :id"},
      {"GET", "/users/:name/x", "parameter :name conflicts with :id"},
      {"GET", "/files/*other", "catch-all *other conflicts with *path"},
      {"GET", "/files/*path", "already registered"},
      {"GET", "/x/*rest/y", "must be the last segment"},
      {"GET", "/x/:", "needs a name"},
      {"GET", "/x/*", "needs a name"},
      {"GET", "/x/a:b", "wildcard must begin a segment"},
      {"GET", "/x/:a:b", "only one wildcard per segment"},
      {"GET", "x/y", "must begin with \"/\""},
      {"GET", "", "must begin with \"/\""},
      {"", "/x", "empty method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto st = router.add(c.method, c.path, one());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
  EXPECT_FALSE(router.add("GET", "/y", {}));
  EXPECT_FALSE(router.add("GET", "/y", {HandlerFunc{}}));

  // A refused route leaves the table as it was.
  Params params;
  // /users/:name/x was refused above. Had it left a piece behind, this path could now match.
  const Route* r = router.find("GET", "/users/5/x", params);
  EXPECT_EQ(r, nullptr);
  r = router.find("GET", "/users/5", params);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(params.at(0).name, "id");
  // The two refusals for this path, without a usable handler, must not have reserved it.
  EXPECT_TRUE(router.add("GET", "/y", one()));
  EXPECT_TRUE(router.add("GET", "/users/:id/x", one()));
}

TEST(Router, SameShapeDifferentMethodsAreIndependent) {
  Router router;
  ASSERT_TRUE(router.add("GET", "/a/:id", one()));
  // Parameter names are per method tree.
  ASSERT_TRUE(router.add("POST", "/a/:name", one()));
  Params params;
  ASSERT_NE(router.find("POST", "/a/1", params), nullptr);
  // GET has :id at the same position, so this name can only come from the POST route.
  EXPECT_EQ(params.at(0).name, "name");
}

}  // namespace
}  // namespace zorvik::http
