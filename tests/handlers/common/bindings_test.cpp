/*
 * Handlers are bound under a class name and a method name, then looked up by that pair and
 * registered as routes. The tests bind two tables to one shared object, one of plain methods and
 * one of methods with a fixed extra argument, and send requests through an engine. They also check
 * which bindings are refused and with what message.
 */
#include "handlers/common/bindings.h"

#include <gtest/gtest.h>

#include <string>

#include "http/context.h"
#include "http/dispatch.h"
#include "http/engine.h"

namespace zorvik::handlers {
namespace {

struct SiteHandler {
  // Changed after binding, to show which object the bound handlers use.
  std::string prefix = "site";
  void Get(http::Context& c) { c.ok(prefix + ":get"); }
  void createStaging(http::Context& c, std::string_view scope) {
    c.ok(prefix + ":staging:" + std::string(scope));
  }
};

// Two names may share one method, as uniqueness is judged by name and not by target.
constexpr Method<SiteHandler> kMethods[] = {{"CustomerGet", &SiteHandler::Get},
                                            {"AdminGet", &SiteHandler::Get}};
// The third value of an entry is passed as scope on each call, so one method serves both names.
constexpr Thin<SiteHandler, std::string_view> kThin[] = {
    {"AdminCreateStaging", &SiteHandler::createStaging, "admin"},
    {"CustomerCreateStaging", &SiteHandler::createStaging, "customer"}};

TEST(Bindings, MethodsAndThinEntriesOnOneObject) {
  Bindings b;
  auto h = std::make_shared<SiteHandler>();
  ASSERT_TRUE(b.bind("SiteHandler", h, kMethods));
  ASSERT_TRUE(b.bind("SiteHandler", h, kThin));
  // Two entries from each table, added up under the same class name.
  EXPECT_EQ(b.size(), 4u);

  http::Engine e;
  for (const char* name : {"CustomerGet", "AdminCreateStaging", "CustomerCreateStaging"}) {
    const http::HandlerFunc* f = b.find("SiteHandler", name);
    // An unknown name gives a null pointer, so this has to stop the test before *f is used.
    ASSERT_NE(f, nullptr) << name;
    e.GET(std::string("/") + name, *f);
  }
  // Set after binding and routing. The new text in all three bodies shows that the entries call
  // this very object and not a copy taken by bind.
  h->prefix = "one object";
  EXPECT_EQ(http::testing::get(e, "/CustomerGet").body,
            R"({"data":"one object:get","error":null,"message":"OK"})");
  EXPECT_EQ(http::testing::get(e, "/AdminCreateStaging").body,
            R"({"data":"one object:staging:admin","error":null,"message":"OK"})");
  EXPECT_EQ(http::testing::get(e, "/CustomerCreateStaging").body,
            R"({"data":"one object:staging:customer","error":null,"message":"OK"})");
  EXPECT_EQ(b.find("SiteHandler", "Delete"), nullptr);
}

TEST(Bindings, RefusesTwiceEmptyAndNameless) {
  Bindings b;
  auto h = std::make_shared<SiteHandler>();
  ASSERT_TRUE(b.bind("SiteHandler", h, kMethods));
  // The same table again fails at its first entry, which is why the message names CustomerGet.
  auto twice = b.bind("SiteHandler", h, kMethods);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "bind SiteHandler.CustomerGet: bound twice");
  auto empty = b.bind("SiteHandler", "Other", http::HandlerFunc());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "bind SiteHandler.Other: empty handler");
  // An empty name is refused even though the handler itself can be called.
  EXPECT_FALSE(b.bind("SiteHandler", "", [](http::Context&) {}));
}

}  // namespace
}  // namespace zorvik::handlers
