// The PrestaShop endpoints against the stand-in agent.

#include <gtest/gtest.h>

#include "agent/prestashop_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

constexpr std::string_view kRoot = "/var/www/customers/u1/public_html";
const std::string kAddr =
    R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html","ps_path":"shop"})";

TEST(PrestaShopEndpoints, Everything) {
  Harness h;
  PSInstallRequest req{"u1", std::string(kRoot), "shop", "a.example", false, "db", "dbu", "pw", "Shop",
                       "a@example.com", "secret", "Ann", "Lee", "de", "DE", "8.1.5"};
  h.check(Row{.name = "PSInstall sends use_https false",
              .run = [&](const Client& c) { return shown(PSInstall(c, kBg, req)); },
              .method = "POST",
              .target = "/api/v1/prestashop",
              .body = R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html",)"
                      R"("ps_path":"shop","domain":"a.example","use_https":false,"db_name":"db","db_user":"dbu",)"
                      R"("db_password":"pw","shop_name":"Shop","admin_email":"a@example.com",)"
                      R"("admin_password":"secret","admin_first":"Ann","admin_last":"Lee","language":"de",)"
                      R"("country":"DE","version":"8.1.5"})",
              .client = kLong,
              .reply = data(R"({"version":"8.1.5","admin_folder":"admin123","admin_url":"https://a/admin123"})"),
              .result = R"({"version":"8.1.5","admin_folder":"admin123","admin_url":"https://a/admin123"})"});
  h.check(Row{.name = "PSScan reads ps_version, not version",
              .run = [](const Client& c) { return shown(PSScan(c, kBg, "u1", kRoot)); },
              .method = "POST",
              .target = "/api/v1/prestashop/scan",
              .body = R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html"})",
              .reply = data(R"([{"path":"/p","ps_path":"shop","ps_version":"8.1","module_count":40},)"
                            R"({"path":"/q","version":"1.7"}])"),
              .result = R"([{"path":"/p","ps_path":"shop","ps_version":"8.1","shop_name":"","admin_folder":"",)"
                        R"("db_name":"","db_prefix":"","theme_name":"","module_count":40,"status":""},)"
                        R"({"path":"/q","ps_path":"","ps_version":"","shop_name":"","admin_folder":"","db_name":"",)"
                        R"("db_prefix":"","theme_name":"","module_count":0,"status":""}])"});
  h.check(Row{.name = "PSScan of a site without shops",
              .run = [](const Client& c) { return shown(PSScan(c, kBg, "u1", kRoot)); },
              .method = "POST",
              .target = "/api/v1/prestashop/scan",
              .body = R"({"linux_username":"u1","document_root":"/var/www/customers/u1/public_html"})",
              .reply = data("null"),
              .result = "null"});
  h.check(Row{.name = "PSDetailsCall",
              .run = [](const Client& c) { return shown(PSDetailsCall(c, kBg, "u1", kRoot, "shop")); },
              .method = "POST",
              .target = "/api/v1/prestashop/details",
              .body = kAddr,
              .reply = data(R"({"version":"8.1","module_count":3,"php_version":"8.2"})"),
              .result = R"({"version":"8.1","shop_name":"","shop_url":"","admin_url":"","admin_folder":"",)"
                        R"("theme_name":"","db_name":"","db_prefix":"","php_version":"8.2","module_count":3})"});
  h.check(Row{.name = "PSModulesList",
              .run = [](const Client& c) { return shown(PSModulesList(c, kBg, "u1", kRoot, "shop")); },
              .method = "POST",
              .target = "/api/v1/prestashop/modules/list",
              .body = kAddr,
              .reply = data(R"([{"name":"PayPal","technical_name":"paypal","version":"6","active":true}])"),
              .result = R"([{"name":"PayPal","technical_name":"paypal","version":"6","active":true}])"});
  h.check(Row{.name = "PSAutoLogin",
              .run = [](const Client& c) { return shown(PSAutoLogin(c, kBg, "u1", kRoot, "shop")); },
              .method = "POST",
              .target = "/api/v1/prestashop/autologin",
              .body = kAddr,
              .reply = data(R"({"admin_path":"admin123/index.php?token=t"})"),
              .result = "\"admin123/index.php?token=t\""});
  h.check(Row{.name = "PSDelete is a POST",
              .run = [](const Client& c) { return shown(PSDelete(c, kBg, "u1", kRoot, "shop")); },
              .method = "POST",
              .target = "/api/v1/prestashop/delete",
              .body = kAddr});
  h.check(Row{.name = "PSDetailsCall failing",
              .run = [](const Client& c) { return shown(PSDetailsCall(c, kBg, "u1", kRoot, "shop")); },
              .method = "POST",
              .target = "/api/v1/prestashop/details",
              .body = kAddr,
              .reply = answer(404, "{\"error\":\"no shop\"}"),
              .result = "agent: request POST /api/v1/prestashop/details returned HTTP 404: {\"error\":\"no shop\"}",
              .ok = false});
}

}  // namespace
}  // namespace zorvik::agent
