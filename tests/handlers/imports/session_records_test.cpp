// The records of an import session: the port as number or text, the items
// cut from a plan and their classification, the sealed stored texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "handlers/imports/session_records.h"
#include "json/json.h"

namespace zorvik::handlers::imports {
namespace {

// A minimal request body for FlexPort. The describe macro below lists the field, which is how
// json::bind gets to know it.
struct PortBody {
  FlexPort port;
};
BOOST_DESCRIBE_STRUCT(PortBody, (), (port))

TEST(SessionRecords, APortReadsTheSameAsNumberOrText) {
  struct Case {
    std::string body, text;
  };
  // A missing port and a null one both give an empty text. A string is kept as it came, blanks
  // included; trimming is left to sourcePortInt.
  const std::vector<Case> cases = {
      {R"({"port":2222})", "2222"}, {R"({"port":"2222"})", "2222"},
      {R"({})", ""},                {R"({"port":null})", ""},
      {R"({"port":" 22 "})", " 22 "},
  };
  for (const auto& c : cases) {
    auto b = json::bind<PortBody>(c.body);
    ASSERT_TRUE(b) << c.body;
    EXPECT_EQ(b->port.text, c.text) << c.body;
  }
  struct Num {
    std::string text;
    int64_t port;
  };
  // 0 means that there is no usable port. Blanks and tabs around the digits are ignored, 65535 is
  // the last value accepted and 65536 gives 0. The whole text has to be a number: "22a" gives 0
  // and not 22.
  for (const auto& [text, port] : std::vector<Num>{{"2222", 2222},
                                                   {" 22\t", 22},
                                                   {"", 0},
                                                   {"0", 0},
                                                   {"65535", 65535},
                                                   {"65536", 0},
                                                   {"-22", 0},
                                                   {"22a", 0},
                                                   {"twenty", 0}})
    EXPECT_EQ(sourcePortInt(text), port) << text;
}

// Builds a plan by hand, cuts it into items, counts it, and then extends the same plan for the
// backfill. The order of these steps matters, because the expected items and totals hold for the
// plan with its single site.
TEST(SessionRecords, ItemsFollowThePlanInOrderWithTheirClassification) {
  SitePlan site{.domain = "shop.example", .doc_root = "/srv/shop"};
  append(site.mailboxes, MailboxPlan{.address = "a@shop.example"});
  append(site.mailboxes, MailboxPlan{.address = "b@shop.example"});
  append(site.databases, DatabasePlan{.name = "shop"});
  append(site.cron_jobs, CronJobPlan{.schedule = "* * * * *", .command = "php cron.php"});
  site.dns_records.emplace();  // present but empty: no zone item
  SitePlan both{.domain = "old.example", .is_alias = true, .alias_of = "shop.example",
                .is_redirect = true};
  SitePlan alias{.domain = "www2.example", .is_alias = true, .alias_of = "example.org"};
  CustomerPlan anna{.plesk_login = "anna"};
  append(anna.sites, site);
  ImportPlan plan;
  append(plan.customers, anna);

  auto items = BuildSessionItems(plan);
  std::vector<std::string> got;
  for (const auto& i : items) {
    got.push_back(i.type + ":" + i.source_name + ":" + i.parent_domain + ":" + i.classification);
    EXPECT_EQ(i.status, "pending");
    EXPECT_EQ(i.customer_login, "anna");
  }
  // Each entry reads type:source_name:parent_domain:classification. The database comes before the
  // mailboxes although the mailboxes were appended first, so the order is that of the kinds and
  // not of the calls above. A cron job is named by its command, and only the site has a
  // classification.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "customer:anna::", "site:shop.example::site",
                     "database:shop:shop.example:", "mailbox:a@shop.example:shop.example:",
                     "mailbox:b@shop.example:shop.example:",
                     "cronjob:php cron.php:shop.example:"}));
  const PlanTotals t = CountPlan(plan);
  EXPECT_EQ(t.customers, 1);
  EXPECT_EQ(t.sites, 1);
  EXPECT_EQ(t.mailboxes, 2);
  EXPECT_EQ(t.databases, 1);

  // This site is marked both as alias and as redirect; the redirect is tested first and wins.
  EXPECT_EQ(ClassifySite(both), "redirect");
  EXPECT_EQ(ClassifySite(alias), "alias:example.org");

  // Show fills what a row lacks; the last entry of a domain wins.
  append(plan.customers->front().sites, both);
  SitePlan again = site;
  again.is_redirect = true;
  append(plan.customers->front().sites, again);
  // The plan now holds shop.example twice, first as a site and then as a redirect, so row 0
  // becomes "redirect". Row 1 keeps its "site" though the plan says redirect, because a value
  // already present is not replaced. Row 2 shares the domain's name but is a mailbox, and row 3 is
  // not in the plan; both stay empty.
  std::vector<models::ImportSessionItem> rows = {{.type = "site", .source_name = "shop.example"},
                                                 {.type = "site", .source_name = "old.example",
                                                  .classification = "site"},
                                                 {.type = "mailbox", .source_name = "shop.example"},
                                                 {.type = "site", .source_name = "gone.example"}};
  backfillItemClassification(rows, plan);
  EXPECT_EQ(rows[0].classification, "redirect");
  EXPECT_EQ(rows[1].classification, "site");
  EXPECT_EQ(rows[2].classification, "");
  EXPECT_EQ(rows[3].classification, "");
}

TEST(SessionRecords, StoredTextsAreSealedAndOldPlainOnesStillRead) {
  const crypto::Key key = crypto::DeriveKey("session-records-test");
  ImportPlan plan{.source = "ssh"};
  append(plan.customers, CustomerPlan{.plesk_login = "anna"});
  auto sealed = SealStored(key, EncodePlan(plan));
  ASSERT_TRUE(sealed);
  // The login stands readable in the encoded plan, so its absence here shows that the text was
  // really sealed.
  EXPECT_EQ(sealed->find("anna"), std::string::npos);
  auto opened = StoredPlan(key, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->customers->front().plesk_login, "anna");

  // The encoded plan is passed without sealing and still opens. That tolerance ends at text that
  // is no plan: the empty string and "not a plan" are errors, not empty plans.
  auto plain = StoredPlan(key, EncodePlan(plan));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->source, "ssh");
  EXPECT_FALSE(StoredPlan(key, ""));
  EXPECT_FALSE(StoredPlan(key, "not a plan"));
}

}  // namespace
}  // namespace zorvik::handlers::imports
