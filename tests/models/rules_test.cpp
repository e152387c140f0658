// Record rules that need no database: package permissions, extension
// permission map, server roles, certificate names, names and roles of
// people, and which addresses may serve a domain.

#include "models/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/packages.h"
#include "models/servers.h"

namespace zorvik::models {
namespace {

using Strings = std::vector<std::string>;

// Each permission key is the JSON key of one flag: a package bound from
// {"<key>": true} answers that key and no other (the backup target pair
// aside). The JSON declaration of Package is the independent witness here.
TEST(Package, EachPermissionKeyReadsTheFlagWithThatJSONKey) {
  const auto keys = PackagePermissionKeys();
  // The count is pinned because the loops below only test the keys they are given: a key dropped
  // from the list would otherwise go unnoticed.
  ASSERT_EQ(keys.size(), 35u);
  for (const auto key : keys) {
    SCOPED_TRACE(key);
    auto p = json::bind<Package>("{\"" + std::string(key) + "\": true}");
    ASSERT_TRUE(p) << p.error().message();
    for (const auto other : keys) {
      // The implication runs one way only: requiring a custom target also allows one, but allowing
      // one does not require it.
      const bool implied = key == "perm_require_custom_backup_target" &&
                           other == "perm_custom_backup_target";
      // Checking every pair, 35 times 35, catches two keys wired to the same flag as well as a key
      // wired to none.
      EXPECT_EQ(HasPermission(*p, other), other == key || implied) << other;
    }
  }
}

TEST(Package, RequiredCustomBackupTargetImpliesTheAllowance) {
  Package p;
  p.perm_require_custom_backup_target = true;
  EXPECT_TRUE(HasPermission(p, "perm_custom_backup_target"));
  EXPECT_TRUE(HasPermission(p, "perm_require_custom_backup_target"));
  // The package is reset first, since the flag set above would go on implying the allowance and
  // hide what this case tests.
  p = Package{};
  p.perm_custom_backup_target = true;
  EXPECT_TRUE(HasPermission(p, "perm_custom_backup_target"));
  EXPECT_FALSE(HasPermission(p, "perm_require_custom_backup_target"));
}

TEST(Package, OtherKeysAreAnsweredByTheExtensionMap) {
  Package p;
  // This is the C++ field name, which differs from the permission key. HasPermission therefore
  // finds no flag for it and asks the extension map, which holds nothing yet.
  p.perm_access_php_my_admin = true;
  p.perm_docker = true;
  // The column name is no permission key, nor is a key in other case.
  EXPECT_FALSE(HasPermission(p, "perm_access_php_my_admin"));
  EXPECT_FALSE(HasPermission(p, "PERM_DOCKER"));
  p.extension_permissions.text =
      R"({"perm_access_php_my_admin": true, "perm_ai_assistant": true, "perm_docker": false,
          "max_sites_x": 3})";
  // The same key now answers true, but through the map entry and not through the field set above.
  EXPECT_TRUE(HasPermission(p, "perm_access_php_my_admin"));
  EXPECT_TRUE(HasPermission(p, "perm_ai_assistant"));
  EXPECT_TRUE(HasExtensionPermission(p, "perm_ai_assistant"));
  // A column flag wins over the map.
  EXPECT_TRUE(HasPermission(p, "perm_docker"));
  // The value 3 is a number, so it grants no permission and is read as a limit instead. The
  // boolean perm_ai_assistant in turn gives a limit of 0.
  EXPECT_FALSE(HasPermission(p, "max_sites_x"));
  EXPECT_EQ(GetExtensionLimit(p, "max_sites_x"), 3);
  EXPECT_EQ(GetExtensionLimit(p, "perm_ai_assistant"), 0);
}

TEST(ExtensionMap, BooleansArePermissionsAndNumbersAreLimits) {
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Both 1e300 and
  // 18446744073709551615, which is 2^64 - 1, exceed int64_t and are held at INT64_MAX. A number in
  // quotes is text and gives no limit.
  const std::string map = R"({"perm_ai_assistant": true, "max_sites_x": 3, "off": false,
                              "frac": 2.9, "neg": -2.9, "text": "5", "nested": {"a": true},
                              "list": [true], "nothing": null, "huge": 1e300,
                              "big": 18446744073709551615})";
  // Both lookups run on every key, so each row also shows what the other kind of lookup makes of
  // the same value.
  struct Case {
    std::string_view key;
    bool permission;
    int64_t limit;
  };
  const Case cases[] = {
      {"perm_ai_assistant", true, 0},
      {"max_sites_x", false, 3},
      {"off", false, 0},
      {"frac", false, 2},
      {"neg", false, -2},
      {"text", false, 0},
      {"nested", false, 0},
      {"list", false, 0},
      {"nothing", false, 0},
      {"missing", false, 0},
      {"PERM_AI_ASSISTANT", false, 0},
      {"huge", false, INT64_MAX},
      {"big", false, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ExtensionPermissionIn(map, c.key), c.permission);
    EXPECT_EQ(ExtensionLimitIn(map, c.key), c.limit);
  }
}

TEST(ExtensionMap, TextThatIsNoObjectAnswersNothing) {
  // The texts are empty, broken or valid JSON of another type, plus one empty object. In the last
  // one the key is already complete before the missing brace, so a reader that answered before
  // reaching the end would wrongly grant it.
  for (std::string_view text :
       {"", "{}", "{", R"({"a": tru})", "[true]", "true", "3", R"("a")", "null", "{\"a\":true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ExtensionPermissionIn(text, "a"));
    EXPECT_EQ(ExtensionLimitIn(text, "a"), 0);
  }
}

TEST(Roles, ListIsTrimmedAndFallsBackToStandalone) {
  struct Case {
    std::string_view roles;
    Strings want;
  };
  // Blank pieces are dropped, and standalone is added only when nothing is left. Case is kept as
  // written, and a list that names standalone among others keeps them all. The no-break space
  // takes two bytes in UTF-8, so trimming byte by byte with ASCII rules would miss it.
  const Case cases[] = {
      {" web , mail ", {"web", "mail"}},
      {"web,,dns,", {"web", "dns"}},
      {"Web", {"Web"}},
      {"\tweb\n", {"web"}},
      {"web\u00a0", {"web"}},  // no-break space is white space too
      {"", {"standalone"}},
      {" , ", {"standalone"}},
      {",,,", {"standalone"}},
      {"standalone", {"standalone"}},
      {"mail, standalone", {"mail", "standalone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    EXPECT_EQ(ParseRoleList(c.roles), c.want);
  }
}

TEST(Roles, StandaloneServerHasEveryRole) {
  struct Case {
    std::string_view roles;
    std::string_view role;
    bool has;
    bool standalone;
  };
  // An empty or blank list counts as standalone and so has every role, as does a list that merely
  // contains standalone. Names are compared exactly: Standalone with a capital is an ordinary role
  // that grants nothing else.
  const Case cases[] = {
      {" web , mail ", "mail", true, false},
      {" web , mail ", "web", true, false},
      {" web , mail ", "dns", false, false},
      {" web , mail ", "Mail", false, false},
      {" web , mail ", "", false, false},
      {"", "dns", true, true},
      {" ,", "backup", true, true},
      {"web,standalone", "dns", true, true},
      {"Standalone", "dns", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.roles) + " / " + std::string(c.role));
    Server s;
    s.roles = c.roles;
    EXPECT_EQ(HasRole(s, c.role), c.has);
    EXPECT_EQ(IsStandalone(s), c.standalone);
    EXPECT_EQ(RoleList(s), ParseRoleList(c.roles));
  }
}

TEST(Certificates, SANListTrimsAndDropsBlanksButTheSetterStoresAsGiven) {
  CertRegistry c;
  // An empty column means no list at all, which callers can tell from a list whose entries are all
  // blank, as in the " , ," case below.
  EXPECT_EQ(SANList(c), std::nullopt);
  c.san_names = "a.example, ,b.example,";
  EXPECT_EQ(SANList(c), (Strings{"a.example", "b.example"}));
  c.san_names = " , ,";
  EXPECT_EQ(SANList(c), Strings{});
  c.san_names = "only.example";
  EXPECT_EQ(SANList(c), Strings{"only.example"});

  const Strings names = {" a.example", "a.example", ""};
  SetSANList(c, names);
  // The names are joined by commas with no trimming and no removal of duplicates or blanks, so the
  // third, empty name shows up as the trailing comma.
  EXPECT_EQ(c.san_names, " a.example,a.example,");
  SetSANList(c, Strings{});
  EXPECT_EQ(c.san_names, "");
  // An empty list does not survive the round trip: it is stored as an empty string and read back
  // as no list.
  EXPECT_EQ(SANList(c), std::nullopt);
}

TEST(People, FullNameAndUserRoles) {
  Customer c;
  c.last_name = "Berg";
  // The space between the names is put in even when one of them is empty, and nothing is trimmed.
  // Callers get " Berg" or "Jo " as they are.
  EXPECT_EQ(FullName(c), " Berg");
  c.first_name = " Ana";
  EXPECT_EQ(FullName(c), " Ana Berg");
  Reseller r;
  r.first_name = "Jo";
  EXPECT_EQ(FullName(r), "Jo ");

  User u;
  // Admin with a capital and the empty role match none of the three checks.
  for (std::string_view role : {"admin", "reseller", "customer", "Admin", ""}) {
    SCOPED_TRACE(role);
    u.role = role;
    EXPECT_EQ(IsAdmin(u), role == "admin");
    EXPECT_EQ(IsReseller(u), role == "reseller");
    EXPECT_EQ(IsCustomer(u), role == "customer");
  }
}

TEST(Sites, OnlyPortableUserNamesReachAnAgent) {
  // The limits are 1 to 32 ASCII letters, digits, dots, dashes and underscores, with no leading
  // dash, which a command could take for an option. The names . and .. are refused as directory
  // references, while ... is an ordinary name. The explicit length 3 keeps the zero byte inside
  // the string, where a plain literal would end at it.
  const std::pair<std::string, bool> cases[] = {
      {"web_1_abcd", true}, {"a", true}, {"A.b-c_9", true}, {std::string(32, 'u'), true},
      {"", false}, {std::string(33, 'u'), false}, {"-rf", false}, {"../etc", false},
      {"a/b", false}, {"a b", false}, {"a\nb", false}, {std::string("a\0b", 3), false},
      {"\xc3\xa4", false}, {".", false}, {"..", false}, {"...", true}, {".web", true},
  };
  for (const auto& [user, ok] : cases) EXPECT_EQ(IsPortableUserName(user), ok) << user;
}

TEST(ServingAddress, OnlyPublicIPv4Qualifies) {
  struct Case {
    std::string_view address;
    bool servable;
  };
  const Case cases[] = {
      {"203.0.113.7", true},
      {"8.8.8.8", true},
      {"172.15.255.255", true},  // just below 172.16.0.0/12
      {"172.32.0.1", true},      // just above it
      {"172.217.16.14", true},   // public, though it starts with "172."
      {"11.0.0.1", true},
      {"192.169.0.1", true},
      {"169.255.0.1", true},
      {"128.0.0.1", true},
      {"10.0.0.5", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.254", false},
      {"192.168.1.10", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.254.169.254", false},
      {"2001:db8::1", false},
      {"::ffff:203.0.113.7", false},
      {"", false},
      {"example.com", false},
      {"203.0.113", false},
      {"203.0.113.7.1", false},
      {"203.0.113.256", false},
      {" 203.0.113.7", false},
      {"203.0.113.07", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsServableAddress(c.address), c.servable);
  }
}

// A database that refuses every statement.
class DownDatabase final : public db::Executor {
 public:
  // Counts the calls to do_exec, so a test can tell a failed read from one that was never tried.
  int statements = 0;

 protected:
  Result<db::Rows> do_exec(std::string_view, std::span<const db::Param>) override {
    ++statements;
    // The failure comes back as an error value and not as an exception, which is the path the
    // rules have to handle.
    return fail("connection refused");
  }
  Status do_exec_script(std::string_view) override { return fail("connection refused"); }
};

TEST(DatabaseDown, ReadsFallBackToDefaultsAndEmptyAnswers) {
  DownDatabase db;
  EXPECT_EQ(LoadBackupSettings(db), BackupSettingDefaults());
  EXPECT_EQ(BackupSettingDefaults().size(), 7u);
  Domain d;
  // Both ids are set so that the domain has an address and a site to look up, and the failure can
  // strike those reads too.
  d.ip_address_id = 4;
  d.site_id = 2;
  // The caller sees no error here: a failed read looks the same as a database without a matching
  // address.
  EXPECT_EQ(ResolveServingIPForDomain(db, &d), "");
  EXPECT_EQ(ResolveAcceptableIPsForDomain(db, &d), Strings{});
  EXPECT_EQ(ResolveAcceptableIPsForServer(db, 3), Strings{});
  // Without this check the test would also pass if the functions answered without asking the
  // database.
  EXPECT_GT(db.statements, 0);
}

}  // namespace
}  // namespace zorvik::models
