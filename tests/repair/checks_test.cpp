// What reaches an agent's configuration from a stored row: each field that
// does not fit its pattern refuses the whole request.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "repair/checks.h"

namespace zorvik::repair {
namespace {

// Checks the gate between stored rows and an agent request: a valid request must pass, and
// changing one field to something unfit must refuse the whole of it. Each test starts from a valid
// request, copies it per case, applies the case's edit and expects a refusal. The valid request
// therefore also fixes what has to stay allowed, such as wildcard aliases, IPv6 addresses and CRLF
// line ends in the environment text. A new field belongs there with a good value and in the case
// table with a bad one.
agent::ReconfigureSiteRequest good_site() {
  agent::ReconfigureSiteRequest r;
  r.domain = "shop.example";
  r.aliases = {"www.shop.example", "*.shop.example"};
  r.preview_domain = "preview-ab12.panel.example";
  r.document_root = "/var/www/customers/u1/public";
  r.php_version = "8.3";
  r.php_handler = "fpm";
  r.php_memory_limit = "256M";
  r.php_error_reporting = "E_ALL & ~E_DEPRECATED";
  r.php_disable_functions_extra = "exec,system";
  r.allow_ips = {"10.0.0.0/8", "2001:db8::1"};
  r.app_env = "A=1\nB=two words\r\n";
  // At least one subdomain must remain here, because two of the cases edit subdomains[0].
  r.subdomains = {{"blog.shop.example", "/var/www/customers/u1/blog", "8.2"}};
  return r;
}

TEST(RepairChecks, ReconfigureRefusesEachUnsafeField) {
  // Without this check the refusals below would prove nothing, as an invalid starting request
  // would make each of them pass.
  ASSERT_TRUE(CheckReconfigure("u1", good_site()));
  struct Case {
    const char* what;
    std::string user;
    std::function<void(agent::ReconfigureSiteRequest&)> edit;
  };
  // The cases with a NUL give std::string an explicit length. From a plain literal the string
  // would end at the NUL, so "u1\0x" would become the valid name "u1".
  const Case cases[] = {
      {"user with NUL", std::string("u1\0x", 4), [](auto&) {}},
      {"user with newline", "u1\nx", [](auto&) {}},
      {"user with slash", "../u1", [](auto&) {}},
      {"domain with semicolon", "u1", [](auto& r) { r.domain = "a.example;return"; }},
      {"domain with space", "u1", [](auto& r) { r.domain = "a.example b"; }},
      {"alias with newline", "u1", [](auto& r) { r.aliases.push_back("b.example\n"); }},
      {"preview with brace", "u1", [](auto& r) { r.preview_domain = "p}.example"; }},
      {"relative root", "u1", [](auto& r) { r.document_root = "public"; }},
      {"root climbing", "u1", [](auto& r) { r.document_root = "/var/www/customers/u1/../u2"; }},
      {"root with quote", "u1", [](auto& r) { r.document_root = "/var/www/x\"y"; }},
      {"root with tab", "u1", [](auto& r) { r.document_root = "/var/www/x\ty"; }},
      {"php version", "u1", [](auto& r) { r.php_version = "8.3;"; }},
      {"memory limit", "u1", [](auto& r) { r.php_memory_limit = "256M\n"; }},
      {"ip list", "u1", [](auto& r) { r.deny_ips = {"1.2.3.4; allow all"}; }},
      {"command with newline", "u1", [](auto& r) { r.app_command = "node a\nrm -rf /"; }},
      {"env with NUL", "u1", [](auto& r) { r.app_env = std::string("A=1\0", 4); }},
      {"subdomain root", "u1", [](auto& r) { r.subdomains[0].document_root = "/a/../../etc"; }},
      {"subdomain name", "u1", [](auto& r) { r.subdomains[0].full_name = "b\x01.example"; }},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one bad field from hiding that the next one is accepted.
    auto r = good_site();
    c.edit(r);
    // The label names the case in a failure, since the values themselves may hold unprintable
    // bytes.
    EXPECT_FALSE(CheckReconfigure(c.user, r)) << c.what;
  }
}

TEST(RepairChecks, RedirectVhostRefusesEachUnsafeField) {
  // A path and a query string are part of the valid URL, so the character rules must not become so
  // strict that they refuse those.
  agent::CreateRedirectVhostRequest ok{.domain = "old.example",
                                       .aliases = {"www.old.example"},
                                       .redirect_url = "https://new.example/path?a=1",
                                       .redirect_type = 301};
  ASSERT_TRUE(CheckRedirectVhost(ok));
  struct Case {
    const char* what;
    std::function<void(agent::CreateRedirectVhostRequest&)> edit;
  };
  const Case cases[] = {
      {"url with semicolon", [](auto& r) { r.redirect_url = "https://n.example/;return 200"; }},
      {"url with newline", [](auto& r) { r.redirect_url = "https://n.example/\nx"; }},
      {"url with NUL", [](auto& r) { r.redirect_url = std::string("https://n.example/\0", 19); }},
      {"url with space", [](auto& r) { r.redirect_url = "https://n.example/ x"; }},
      {"url without scheme", [](auto& r) { r.redirect_url = "javascript:alert(1)"; }},
      {"domain", [](auto& r) { r.domain = "old.example}"; }},
      {"alias", [](auto& r) { r.aliases = {"www.old.example\r"}; }},
      {"type", [](auto& r) { r.redirect_type = 200; }},
  };
  for (const auto& c : cases) {
    auto r = ok;
    c.edit(r);
    EXPECT_FALSE(CheckRedirectVhost(r)) << c.what;
  }
}

}  // namespace
}  // namespace zorvik::repair
