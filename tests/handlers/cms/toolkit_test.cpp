// The toolkit core's plain rules, by tables of cases, and the one-line
// read through the command-line tool against a stand-in agent.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "agent/resolver.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/toolkit.h"
#include "handlers/cms/wordpress_handler.h"
#include "http/context.h"
#include "http/message.h"
#include "services/services.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using handlers::absDocRoot;
using handlers::extractAgentMessage;
using handlers::validAppPath;

// A relative root is joined under /var/www/customers/ and the user name, while one starting with a
// slash is returned unchanged. An empty root counts as relative, so the result is the user's own
// directory with a trailing slash.
TEST(Toolkit, AbsoluteDocumentRoot) {
  EXPECT_EQ(absDocRoot("web_3_ab12", "public_html"), "/var/www/customers/web_3_ab12/public_html");
  EXPECT_EQ(absDocRoot("web_3_ab12", "/srv/www/x"), "/srv/www/x");
  EXPECT_EQ(absDocRoot("web_3_ab12", ""), "/var/www/customers/web_3_ab12/");
}

TEST(Toolkit, AppPaths) {
  // Dots are refused only when "." or ".." is a whole segment, so "/.well" and "/x..y" pass while
  // "/." and "/a/../b" below fail.
  for (std::string ok : {"/", "/blog", "/a/b-c_d.e", "/.well", "/x..y"})
    EXPECT_TRUE(validAppPath(ok)) << ok;
  // The NUL case needs the explicit length 4: built from the bare literal, the string would end at
  // "/a", which is a valid path, and the expectation would fail.
  for (std::string bad : std::vector<std::string>{"", "blog", "//", "/blog/", "/..", "/a/../b", "/.", "/a/./b", "/a//b",
                          "/a b", "/a;b", "/a'b", "/$(id)", std::string("/a\0b", 4), "/a\nb",
                          "/ä"})
    EXPECT_FALSE(validAppPath(bad)) << bad;
}

TEST(Toolkit, AgentMessageFromTheEndOfAnErrorText) {
  struct Case {
    std::string in, want;
  };
  // With the search starting at the last "{", the nested case leaves {"message":"inner"}} with a
  // surplus brace, which is not valid JSON, so the result is empty. A message that is a number, an
  // object without its closing brace and a "}" ahead of the "{" also give the empty string instead
  // of an error.
  for (const auto& tc : std::vector<Case>{
           {R"(agent: request POST /x returned HTTP 500: {"error":"e","message":"Plugin fehlt"})",
            "Plugin fehlt"},
           {R"(x {"a":{"message":"inner"}} tail)", ""},  // the last "{" opens the inner object
           {R"(x {"message":"one"})", "one"},
           {R"({"error":"no message"})", ""},
           {"no braces at all", ""},
           {"} before {", ""},
           {R"({"message": 5})", ""},
           {R"({"message":"broken")", ""},
       })
    EXPECT_EQ(extractAgentMessage(tc.in), tc.want) << tc.in;
}

// The flag picks the scheme, and the root path "/" adds nothing, so the URL ends without a slash.
TEST(Toolkit, SiteURL) {
  EXPECT_EQ(handlers::wpSiteURL(true, "shop.example", "/"), "https://shop.example");
  EXPECT_EQ(handlers::wpSiteURL(false, "shop.example", "/blog"), "http://shop.example/blog");
}

TEST(Toolkit, AutomaticDatabaseCandidates) {
  auto names = handlers::autoDBCandidates(5, "_wp", 12);
  // 26 is the bare name plus the suffixes b to z. There is no suffix a, so index 2 is the name
  // ending in c.
  ASSERT_EQ(names.size(), 26u);
  EXPECT_EQ(names.front(), "c5_wp12");
  EXPECT_EQ(names[1], "c5_wp12b");
  EXPECT_EQ(names.back(), "c5_wp12z");
  EXPECT_EQ(handlers::autoDBCandidates(7, "_jm", 1)[2], "c7_jm1c");
}

TEST(Toolkit, CommandLineQuotesEveryValue) {
  const std::string_view words[] = {"option", "get", "siteurl"};
  // A single quote cannot be escaped inside a single-quoted shell word. The quoting therefore
  // closes the word, adds an escaped quote and opens it again, turning it's into 'it'\''s'.
  EXPECT_EQ(handlers::wpCliCommand("web_1", "/var/www/it's here", words),
            "sudo -u 'web_1' wp --path='/var/www/it'\\''s here' --skip-plugins --skip-themes "
            "'option' 'get' 'siteurl'");
}

TEST(Toolkit, NoResolverAnswers503) {
  http::Request req;
  req.method = "POST";
  req.target = "/api/v1/wordpress/1/update-core";
  http::Response res;
  http::Context c(req, res);
  // The null return and the written 503 go together: a caller that gets null must stop, because
  // the response is already filled in.
  EXPECT_EQ(handlers::agentForServerID(c, nullptr, 1), nullptr);
  EXPECT_EQ(res.status, 503);
  auto body = boost::json::parse(res.body).as_object();
  EXPECT_EQ(body["error"], "no agent resolver");
  EXPECT_EQ(body["message"], "Kein Agent konfiguriert");
  // The background variant takes no context, so null is the sole sign of failure here.
  EXPECT_EQ(handlers::agentForServerIDBackground(nullptr, 1), nullptr);
}

TEST_F(WordPressTest, CliReadGivesTheFirstLineOrNothing) {
  auto agent = services_->resolver->ForServer(web_.id);
  ASSERT_TRUE(agent) << agent.error().message();
  // The reply has leading blanks, a second line, text on stderr and a nonzero exit code. The read
  // still gives the trimmed first line of stdout, so the exit code alone does not discard a value.
  agent_.on("POST", "/api/v1/system/run-command",
            {.body = R"({"data":{"stdout":"  https://c5.example\nsecond\n","stderr":"warn","exit_code":1}})"});
  const std::string_view words[] = {"option", "get", "siteurl"};
  EXPECT_EQ(handlers::WordPressHandler::wpCliGet(CallContext::background(), **agent, "web_5",
                                                 "/var/www/customers/web_5/public_html", words),
            "https://c5.example");
  // Decoding the recorded body first lets the command be compared as the plain shell text, without
  // JSON escaping.
  auto sent = boost::json::parse(agent_.calls().at(0).body).as_object();
  EXPECT_EQ(sent["command"],
            "sudo -u 'web_5' wp --path='/var/www/customers/web_5/public_html' --skip-plugins "
            "--skip-themes 'option' 'get' 'siteurl'");

  // Registering the same route again changes the reply for the next call. An HTTP failure gives
  // the empty string, so a caller cannot tell it from an option that is empty.
  agent_.on("POST", "/api/v1/system/run-command", {.status = 500, .body = R"({"error":"x"})"});
  EXPECT_EQ(handlers::WordPressHandler::wpCliGet(CallContext::background(), **agent, "web_5",
                                                 "/d", words),
            "");
}

}  // namespace
}  // namespace zorvik::testing
