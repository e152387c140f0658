// The package update's merge by key presence, the extension permission map
// and the reseller plan rules, as tables of cases.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "db/record.h"
#include "handlers/plans/package_handler.h"
#include "json/json.h"

namespace zorvik::handlers {
namespace {

using models::Package;

// The row that the merge cases start from. Bodies that leave a field alone expect these values
// back, such as max_domains 4 or owner_id 3, so a change here changes the expected strings below
// too.
Package stored_package() {
  Package p{.id = 7,
            .name = "Basic",
            .owner_type = "reseller",
            .owner_id = 3,
            .max_sites = 5,
            .max_domains = 4,
            .php_workers = 4};
  p.max_inodes = 1000;
  p.perm_docker = true;
  p.perm_access_php_my_admin = true;
  p.default_php_version = "8.3";
  // A column key that does not belong in the map, left by an older write.
  p.extension_permissions.text = R"({"max_inodes":7,"perm_ext":true})";
  return p;
}

// The merged package in its JSON form.
boost::json::object merge(std::string_view body) {
  // The body is read in two forms because the merge takes both: the typed view supplies the
  // values, the raw object tells which keys were sent. From the view alone, a missing max_sites
  // could not be told from one sent as 0.
  auto view = json::bind<Package>(body);
  EXPECT_TRUE(view) << body << ": " << view.error().message();
  // EXPECT_TRUE does not leave the function, so this return is what keeps a failed bind from being
  // dereferenced below. The table test then stops at the first key it misses.
  if (!view) return {};
  const auto keys = boost::json::parse(body).as_object();
  const Package merged = mergePackageUpdate(stored_package(), *view, keys);
  // Encoding the result lets the cases use JSON names, for example perm_access_phpmyadmin for the
  // field perm_access_php_my_admin.
  return boost::json::parse(json::encode(merged)).as_object();
}

TEST(PackageMerge, OnlyPresentKeysChange) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // key, JSON of the value
  };
  // The stored map without its max_inodes entry: the merge drops column keys from the map even
  // when the body does not mention the map, as the first case shows.
  const std::string kStoredMap = R"({"perm_ext":true})";
  // Null differs by kind: max_sites becomes 0 and default_php_version becomes empty, while
  // perm_docker, name and the map keep what is stored. php_workers has a floor of 1, so both 0 and
  // null end as 1. Among extension keys, a max_ number is cut toward zero (3.9 to 3, -2.7 to -2),
  // the text "12" counts as 12, "1.5" is dropped, and a perm_ key needs a real boolean.
  const std::vector<Case> cases = {
      {R"({"max_sites":10})",
       {{"max_sites", "10"},
        {"max_domains", "4"},
        {"perm_docker", "true"},
        {"name", "\"Basic\""},
        {"php_workers", "4"},
        {"extension_permissions", kStoredMap}}},
      {R"({"max_sites":null})", {{"max_sites", "0"}, {"max_domains", "4"}}},
      {R"({"perm_docker":null})", {{"perm_docker", "true"}}},
      {R"({"perm_docker":false,"ssh_access":true})",
       {{"perm_docker", "false"}, {"ssh_access", "true"}}},
      // The JSON key of a column whose name differs.
      {R"({"perm_access_phpmyadmin":false})", {{"perm_access_phpmyadmin", "false"}}},
      {R"({"php_workers":0})", {{"php_workers", "1"}}},
      {R"({"php_workers":null})", {{"php_workers", "1"}}},
      {R"({"default_php_version":null,"overuse_policy":"whatever"})",
       {{"default_php_version", "\"\""}, {"overuse_policy", "\"whatever\""}}},
      {R"({"name":null,"max_inodes":9})",
       {{"name", "\"Basic\""}, {"max_inodes", "9"}, {"extension_permissions", kStoredMap}}},
      // Never changed by an update.
      {R"({"id":99,"owner_type":"admin","owner_id":1,"created_at":"2020-01-01T00:00:00Z"})",
       {{"id", "7"},
        {"owner_type", "\"reseller\""},
        {"owner_id", "3"},
        {"created_at", "\"0001-01-01T00:00:00Z\""}}},
      // Keys of extensions fold into the map; others are ignored.
      {R"({"perm_custom_x":true,"max_custom_y":3.9,"max_z":"12","max_bad":"1.5",)"
       R"("perm_not_bool":1,"other":true})",
       {{"extension_permissions",
         R"({"max_custom_y":3,"max_z":12,"perm_custom_x":true,"perm_ext":true})"}}},
      {R"({"max_neg":-2.7,"perm_ext":false})",
       {{"extension_permissions", R"({"max_neg":-2,"perm_ext":false})"}}},
      // The map sent whole: booleans only from an object, a text verbatim.
      {R"({"extension_permissions":{"perm_a":true,"perm_b":"x","max_c":2}})",
       {{"extension_permissions", R"({"perm_a":true})"}}},
      {R"({"extension_permissions":""})", {{"extension_permissions", "{}"}}},
      {R"({"extension_permissions":"not json"})", {{"extension_permissions", "{}"}}},
      {R"({"extension_permissions":"{\"max_sites\":1,\"perm_q\":true}"})",
       {{"extension_permissions", R"({"perm_q":true})"}}},
      {R"({"extension_permissions":null})", {{"extension_permissions", kStoredMap}}},
      // The map sent whole and a key beside it: the key wins.
      {R"({"extension_permissions":{"perm_a":true},"perm_a":false})",
       {{"extension_permissions", R"({"perm_a":false})"}}},
  };
  for (const auto& tc : cases) {
    const auto got = merge(tc.body);
    for (const auto& [key, want] : tc.want) {
      // Must be fatal, because at() on the next line throws for a key that is not there.
      ASSERT_TRUE(got.contains(key)) << tc.body << " " << key;
      // The comparison is on serialized text, so the JSON type and, for the map, the order of its
      // keys have to match as well.
      EXPECT_EQ(boost::json::serialize(got.at(key)), want) << tc.body << " " << key;
    }
  }
}

TEST(PackageMerge, ColumnKeysAreTheJSONKeysAndTheColumnNames) {
  // Both spellings of the phpMyAdmin switch count as column keys; if one did not, it could end up
  // in the extension map beside the column.
  for (std::string_view k : {"max_inodes", "perm_access_phpmyadmin", "perm_access_php_my_admin",
                             "perm_wordpress_toolkit", "extension_permissions", "id", "name",
                             "backup_enabled", "updated_at"})
    EXPECT_TRUE(isPackageColumnKey(k)) << k;
  for (std::string_view k : {"perm_ext", "max_custom", "subscription_count", ""})
    EXPECT_FALSE(isPackageColumnKey(k)) << k;
}

TEST(PackageMerge, EveryFieldGroupOfTheUpdateIsMerged) {
  // Each integer, text and switch column sent with a new value is taken.
  const Package stored = stored_package();
  const auto before = boost::json::parse(json::encode(stored)).as_object();
  boost::json::object body;
  int integers = 0, texts = 0, switches = 0;
  // The body is derived from the encoded package instead of a fixed list, so a newly encoded
  // column enters the check by itself and then shows up in the counts below.
  for (const auto& kv : before) {
    const std::string_view k = kv.key();
    // Left out because plain replacement is not what this test can ask of them: the table above
    // shows id, owner and created_at unchanged, and the map follows merge rules of its own.
    if (k == "id" || k == "owner_type" || k == "owner_id" || k == "name" ||
        k == "extension_permissions" || k == "created_at" || k == "updated_at")
      continue;
    if (kv.value().is_bool()) {
      body[k] = !kv.value().as_bool();
      ++switches;
    } else if (kv.value().is_int64()) {
      // Adding 2 makes the value differ from the stored one and keeps php_workers clear of its
      // floor of 1: it goes from 4 to 6.
      body[k] = kv.value().as_int64() + 2;
      ++integers;
    } else if (kv.value().is_string()) {
      body[k] = "changed";
      ++texts;
    }
  }
  // Without these counts a column encoded as some other JSON kind would drop out of the body
  // unnoticed, since the branches above have no final else. Adding or removing a column means
  // adjusting them.
  EXPECT_EQ(integers, 54);
  EXPECT_EQ(texts, 4);
  EXPECT_EQ(switches, 38);
  const std::string text = boost::json::serialize(body);
  const auto after = merge(text);
  for (const auto& kv : body) EXPECT_EQ(after.at(kv.key()), kv.value()) << kv.key();
}

TEST(ResellerPlanRules, FirstForbiddenSwitchInTableOrder) {
  models::ResellerPlan all{};
  // All sixteen switches start allowed, so a violation in a case can come only from the switches
  // that the case itself turns off.
  for (auto m :
       {&models::ResellerPlan::allow_dns, &models::ResellerPlan::allow_backup,
        &models::ResellerPlan::allow_ssl, &models::ResellerPlan::allow_ssh,
        &models::ResellerPlan::allow_cgi, &models::ResellerPlan::allow_mail,
        &models::ResellerPlan::allow_cronjobs, &models::ResellerPlan::allow_filemanager,
        &models::ResellerPlan::allow_php_my_admin, &models::ResellerPlan::allow_webmail,
        &models::ResellerPlan::allow_php_settings, &models::ResellerPlan::allow_php_version,
        &models::ResellerPlan::allow_logs, &models::ResellerPlan::allow_spam_filter,
        &models::ResellerPlan::allow_htpasswd, &models::ResellerPlan::allow_web_stats})
    all.*m = true;

  struct Case {
    // Up to two member pointers a side; nullptr fills an unused slot and the loops below skip it.
    bool models::ResellerPlan::*forbidden[2];
    bool Package::*wanted[2];
    std::string label;  // "" for no violation
  };
  using P = Package;
  using R = models::ResellerPlan;
  // Where two switches offend, the order in which the package asks for them does not matter:
  // backup is listed before DNS in the second case, yet DNS is reported. A forbidden switch that
  // the package leaves off is no violation, as with allow_backup in the third case.
  const std::vector<Case> cases = {
      {{&R::allow_dns, nullptr}, {&P::perm_manage_dns, nullptr}, "DNS-Verwaltung"},
      {{&R::allow_dns, &R::allow_backup},
       {&P::perm_manage_backup, &P::perm_manage_dns},
       "DNS-Verwaltung"},
      {{&R::allow_backup, nullptr}, {&P::perm_manage_dns, nullptr}, ""},
      {{&R::allow_php_my_admin, nullptr}, {&P::perm_access_php_my_admin, nullptr}, "phpMyAdmin"},
      {{&R::allow_htpasswd, &R::allow_web_stats},
       {&P::perm_access_web_stats, &P::perm_manage_htpasswd},
       "Passwortgeschützte Verzeichnisse"},
      {{&R::allow_mail, nullptr}, {&P::mail_enabled, &P::perm_docker}, "E-Mail-Dienst"},
      // A switch without a plan switch is never judged.
      {{&R::allow_ssh, nullptr}, {&P::perm_docker, nullptr}, ""},
  };
  for (const auto& tc : cases) {
    R plan = all;
    // The empty-label cases rely on a fresh Package having its switches off; with
    // perm_manage_backup on, the third case would report a violation.
    P pkg{};
    for (auto m : tc.forbidden)
      if (m) plan.*m = false;
    for (auto m : tc.wanted)
      if (m) pkg.*m = true;
    const auto v = validatePackageAgainstResellerPlan(plan, pkg);
    if (tc.label.empty()) {
      // The streamed v->Feature is evaluated only when the expectation fails, which is exactly
      // when v holds a value.
      EXPECT_FALSE(v) << v->Feature;
    } else {
      ASSERT_TRUE(v) << tc.label;
      EXPECT_EQ(v->Feature, tc.label);
      EXPECT_EQ(v->text(), "Dein Reseller-Plan erlaubt kein(e) " + tc.label);
    }
  }
}

}  // namespace
}  // namespace zorvik::handlers
