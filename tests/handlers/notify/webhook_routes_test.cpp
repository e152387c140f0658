// Webhook endpoints and the inbox over HTTP, and the events the login
// raises, through the emitter that start-up wires.

#include "handlers/notify/notify_fixture.h"
#include "services/net/url_guard.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

class WebhookRoutes : public NotifyApiTest {
 protected:
  // Returns the whole response because many callers check a refusal, and because the plain secret
  // is shown in this answer and not in later ones.
  HttpResponse create(std::string body, std::string auth = {}) {
    return api("POST", "/auth/webhooks", std::move(body), std::move(auth));
  }
  // Counts for the user whose token is given. It asks the route, not the table, so it can be
  // polled until a background write has arrived.
  int64_t inbox_unread(const std::string& auth) {
    auto r = parse(api("GET", "/notifications/inbox/unread-count", {}, auth));
    return r.at("data").at("unread_count").as_int64();
  }
};

// Follows one event all the way: the endpoint is created, the test route queues the event, the
// receiver gets it signed, and the delivery appears in the log.
TEST_F(WebhookRoutes, TestEventReachesTheReceiverSignedAndIsLogged) {
  auto r = create(R"({"url":")" + receiver_.url() + R"(","events":["*"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto d = parse(r).at("data");
  const std::string secret(d.at("secret").as_string());
  // 64 lower-case hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The events arrive as an array but are returned as one comma-separated text.
  EXPECT_EQ(d.at("events"), "*");
  EXPECT_EQ(d.at("active"), true);
  // An endpoint without an error leaves the field out instead of sending it empty.
  EXPECT_FALSE(d.as_object().contains("last_error"));
  const std::string id = std::to_string(d.at("id").as_int64());
  // The table holds this one endpoint, so a secret stored in plain text would make the count 0.
  EXPECT_NE(scalar("SELECT count(*) FROM webhook_endpoints WHERE secret <> $1", {secret}), 0)
      << "stored sealed";

  auto t = api("POST", "/auth/webhooks/" + id + "/test");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(parse(t).at("message"), "Test-Event gesendet");
  // The delivery may come after the route's answer, hence the wait before the first post is read.
  ASSERT_TRUE(receiver_.wait_posts(1, 10s));
  const auto post = receiver_.posts()[0];
  EXPECT_EQ(post.event, "webhook.test");
  // Recomputed over the exact bytes received, with the plain secret from the create answer. This
  // shows that the sealed copy is opened before signing.
  EXPECT_EQ(post.signature, services::WebhookSignature(secret, post.body));
  const auto body = bj::parse(post.body);
  EXPECT_EQ(body.at("data").at("message"), "This is a test event from zorvik");
  // The log row is written separately from the post, so its arrival needs a wait of its own.
  ASSERT_TRUE(Eventually([&] { return scalar("SELECT count(*) FROM webhook_deliveries") == 1; }));

  auto log = parse(api("GET", "/auth/webhooks/" + id + "/deliveries"));
  EXPECT_EQ(log.at("total"), 1);
  // The log keeps the payload as it was sent, byte for byte, so a signature can be checked against
  // it later.
  EXPECT_EQ(log.at("data").at(0).at("payload").as_string(), post.body);
  EXPECT_EQ(log.at("data").at(0).at("success"), true);
  EXPECT_TRUE(log.at("data").at(0).as_object().contains("duration_ms"));

  auto list = parse(api("GET", "/auth/webhooks"));
  ASSERT_EQ(list.at("data").as_array().size(), 1u);
  // After creation the secret is no longer readable through the list.
  EXPECT_FALSE(list.at("data").at(0).as_object().contains("secret"));
}

// Each refusal must answer 400 with its exact text and leave no row behind.
TEST_F(WebhookRoutes, CreateRefusesBadAndInternalURLs) {
  struct Case {
    std::string body;
    std::string_view error;
  };
  // Covers the scheme, literal loopback, private and link-local addresses, and an IPv4 address
  // wrapped in IPv6. The two names look public and are refused for what the fixture's lookup
  // resolves them to. Event names are case-sensitive: site.created passes, and the error names
  // only Site.Deleted.
  const Case cases[] = {
      {R"({"url":"ftp://hooks.example/x","events":[]})",
       "Ungültige URL — muss mit http:// oder https:// beginnen"},
      {R"({"url":"http://127.0.0.1:9000/x","events":[]})", services::kURLInternal},
      {R"({"url":"http://10.1.2.3/x","events":[]})", services::kURLInternal},
      {R"({"url":"http://169.254.169.254/latest","events":[]})", services::kURLInternal},
      {R"({"url":"http://[::ffff:192.168.1.1]/","events":[]})", services::kURLInternal},
      {R"({"url":"https://internal.example/hook","events":[]})", services::kURLInternal},
      {R"({"url":"https://metadata.example/hook","events":[]})", services::kURLInternal},
      {R"({"url":"https://hooks.example/x","events":["site.created","Site.Deleted"]})",
       "Unbekanntes Event: Site.Deleted"},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(parse(r).at("error").as_string(), c.error) << c.body;
    EXPECT_EQ(parse(r).at("message"), "") << c.body;
  }
  // A missing list and null are both refused, while the empty list used further down is accepted.
  // The caller has to state the events, even if there are none.
  EXPECT_EQ(create(R"({"url":"https://hooks.example/x"})").status, 400) << "events required";
  EXPECT_EQ(create(R"({"url":"https://hooks.example/x","events":null})").status, 400);
  EXPECT_EQ(scalar("SELECT count(*) FROM webhook_endpoints"), 0);

  // The scheme is compared without regard to case, and active can be false from the start.
  auto off = create(R"({"url":"HTTPS://hooks.example/x","events":[],"active":false})");
  ASSERT_EQ(off.status, 201) << off.body;
  EXPECT_EQ(parse(off).at("data").at("active"), false);
  EXPECT_EQ(scalar("SELECT count(*) FROM webhook_endpoints WHERE NOT active"), 1);
}

// Another user's endpoint answers 404 just like one that does not exist, so the answer does not
// reveal that the ID is taken.
TEST_F(WebhookRoutes, OnlyTheOwnersEndpoints) {
  auto r = create(R"({"url":"https://hooks.example/a","events":["site.created"]})");
  ASSERT_EQ(r.status, 201);
  const std::string id = std::to_string(parse(r).at("data").at("id").as_int64());
  Identity ident(pool());
  // A reseller may use the webhook routes but owns nothing here. A customer would be stopped by
  // the role with 403 before ownership matters.
  auto reseller = ident.user({.role = "reseller"});
  ASSERT_TRUE(reseller);
  const std::string theirs = ident.bearer(*reseller);
  for (auto [method, path] : {std::pair{"PUT", ""}, std::pair{"DELETE", ""},
                              std::pair{"GET", "/deliveries"}, std::pair{"POST", "/test"}}) {
    // PUT carries a real change, because an empty one is refused for that reason alone. The
    // std::string makes the comparison one of text, not of pointers.
    auto f = api(method, "/auth/webhooks/" + id + path,
                 method == std::string("PUT") ? R"({"active":false})" : "", theirs);
    EXPECT_EQ(f.status, 404) << method << path;
    EXPECT_EQ(parse(f).at("error"), "Webhook nicht gefunden");
  }
  // The list is limited to the caller as well: the administrator's endpoint does not appear in it.
  EXPECT_EQ(parse(api("GET", "/auth/webhooks", {}, theirs)).at("data").as_array().size(), 0u);
  EXPECT_EQ(api("GET", "/auth/webhooks", {}, customer_).status, 403);
  // abc is no number and is refused as an ID; 0 is read as a number but matches no endpoint, hence
  // 404.
  EXPECT_EQ(parse(api("PUT", "/auth/webhooks/abc", "{}")).at("error"), "Ungültige ID");
  EXPECT_EQ(api("PUT", "/auth/webhooks/0", R"({"active":false})").status, 404);
}

TEST_F(WebhookRoutes, UpdateDeleteAndEvents) {
  auto r = create(R"({"url":"https://hooks.example/a","events":["site.created"]})");
  const std::string id = std::to_string(parse(r).at("data").at("id").as_int64());
  const std::string path = "/auth/webhooks/" + id;
  // Here an empty list counts as no change, unlike on creation, where it is a valid choice.
  EXPECT_EQ(parse(api("PUT", path, R"({"events":[]})")).at("error"), "Keine Änderungen angegeben");
  // The names are joined in the order given: "*" and "domain.created" become "*,domain.created",
  // and the star does not swallow the other.
  auto up = api("PUT", path, R"({"active":false,"events":["*","domain.created"]})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(parse(up).at("data").at("active"), false);
  EXPECT_EQ(parse(up).at("data").at("events"), "*,domain.created");
  EXPECT_FALSE(parse(up).at("data").as_object().contains("secret"));
  // A change of URL passes the same guard as a new endpoint; otherwise an accepted endpoint could
  // be moved to an internal address.
  EXPECT_EQ(parse(api("PUT", path, R"({"url":"http://10.0.0.1/"})")).at("error").as_string(),
            services::kURLInternal);
  // The text for a wrong scheme is shorter here than on creation.
  EXPECT_EQ(parse(api("PUT", path, R"({"url":"gopher://x"})")).at("error"), "Ungültige URL");

  auto events = parse(api("GET", "/auth/webhooks/events")).at("data").as_array();
  // The catalogue has its own fixed order and is not alphabetical, since site.created stands
  // before ftp.created. Adding an event changes this count, and adding one at the end also changes
  // the last name.
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events.front(), "site.created");
  EXPECT_EQ(events.back(), "ftp.created");

  // Put in by hand, so that the deletion below has a delivery to take along.
  ASSERT_TRUE(
      pool().exec("INSERT INTO webhook_deliveries (endpoint_id, event, payload, created_at) "
                  "VALUES ($1, 'x', '{}', now())",
                  {int64_t(std::stoll(id))}));
  // Deleting the endpoint must also remove its deliveries, after which its paths answer 404.
  auto del = api("DELETE", path);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(parse(del).at("message"), "Webhook gelöscht");
  EXPECT_EQ(scalar("SELECT count(*) FROM webhook_deliveries"), 0);
  EXPECT_EQ(api("GET", path + "/deliveries").status, 404);
}

// One endpoint per URL and user: a create or a change to a URL the user
// already has is refused and changes nothing; another user may have it.
TEST_F(WebhookRoutes, AURLTheUserAlreadyHasIsAConflict) {
  constexpr std::string_view kTaken = "Für diese URL existiert bereits ein Webhook";
  // Looks through the whole raw body, so database wording or the constraint's name is found in
  // whichever field it might slip into.
  const auto no_driver_text = [](const HttpResponse& r) {
    for (std::string_view word : {"SQLSTATE", "duplicate key", "uq_webhook_endpoints_user_url"})
      EXPECT_EQ(r.body.find(word), std::string::npos) << r.body;
  };
  auto a = create(R"({"url":"https://hooks.example/a","events":["site.created"]})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto b = create(R"({"url":"https://hooks.example/b","events":["site.created"]})");
  ASSERT_EQ(b.status, 201) << b.body;
  const std::string b_path = "/auth/webhooks/" + std::to_string(parse(b).at("data").at("id").as_int64());

  auto again = create(R"({"url":"https://hooks.example/a","events":["*"]})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(parse(again).at("error").as_string(), kTaken);
  EXPECT_EQ(parse(again).at("message"), "");
  // The field is present and null, so a client can read data without testing for it first.
  EXPECT_TRUE(parse(again).at("data").is_null());
  no_driver_text(again);

  // Sends a taken URL together with active:false. The conflict must reject both, which the count
  // below proves by finding b at its old URL and still active.
  auto moved = api("PUT", b_path, R"({"url":"https://hooks.example/a","active":false})");
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_EQ(parse(moved).at("error").as_string(), kTaken);
  EXPECT_EQ(parse(moved).at("message"), "");
  no_driver_text(moved);
  EXPECT_EQ(scalar("SELECT count(*) FROM webhook_endpoints WHERE url = 'https://hooks.example/b' "
                   "AND active"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM webhook_endpoints"), 2);
  // Its own URL again is no conflict.
  EXPECT_EQ(api("PUT", b_path, R"({"url":"https://hooks.example/b"})").status, 200);

  // The same URL under a second user is accepted, so uniqueness covers the pair of user and URL.
  Identity ident(pool());
  auto reseller = ident.user({.role = "reseller"});
  ASSERT_TRUE(reseller);
  EXPECT_EQ(create(R"({"url":"https://hooks.example/a","events":[]})", ident.bearer(*reseller)).status,
            201);
}

// An endpoint's page of deliveries costs what 25 rows cost, however many
// it and the others have: newest first from the index of its order, the
// total still exact.
TEST_F(WebhookRoutes, AnEndpointsDeliveriesPageReadsItsIndex) {
  // Creates an endpoint with the administrator's token and returns its ID.
  auto endpoint = [&](std::string_view url) {
    auto r = create(R"({"url":")" + std::string(url) + R"(","events":["*"]})");
    EXPECT_EQ(r.status, 201) << r.body;
    return parse(r).at("data").at("id").as_int64();
  };
  // Of the 22000 rows seeded below, 22000 / 11 = 2000 go to mine and 20000 to other. 7919 and
  // 22000 share no factor, so the ages in seconds are all different and the order by time has no
  // ties.
  const int64_t mine = endpoint("https://hooks.example/mine");
  const int64_t other = endpoint("https://hooks.example/other");
  // Every eleventh row is mine, creation times in no relation to the rows' places.
  auto seeded = pool().exec(
      "INSERT INTO webhook_deliveries (endpoint_id, event, payload, status_code, success, "
      "duration, created_at) SELECT CASE WHEN g % 11 = 0 THEN $1::bigint ELSE $2::bigint END, "
      "'site.created', '{\"n\":' || g || '}', 200, true, 5, "
      "now() - ((g * 7919) % 22000) * interval '1 second' FROM generate_series(1, 22000) g",
      {mine, other});
  ASSERT_TRUE(seeded) << seeded.error().message();
  // Refreshes the planner's statistics and the table's page count after the bulk insert. With
  // stale numbers PostgreSQL might choose another plan.
  ASSERT_TRUE(pool().exec_script("VACUUM ANALYZE webhook_deliveries"));
  // The fragment has to match the text of the statement the route runs, quotes included. If that
  // statement is reworded, the call count below stays as it was and the test fails there.
  constexpr std::string_view kPage =
      R"(FROM "webhook_deliveries" WHERE "endpoint_id" = $1 ORDER BY "created_at" DESC, "id" DESC LIMIT)";
  // The counters add up over the life of the database's statistics, so only the difference from
  // these starting values says anything about the request.
  const auto blocks_before = StatementBlocksBefore(pool(), kPage);
  const auto calls_before = StatementCalls(pool(), kPage);
  ASSERT_TRUE(blocks_before && calls_before);

  auto page = parse(api("GET", "/auth/webhooks/" + std::to_string(mine) + "/deliveries"));
  EXPECT_EQ(page.at("total"), 2000);
  const auto& rows = page.at("data").as_array();
  // 25 is the page size when the request names none, while total counts every delivery of the
  // endpoint.
  ASSERT_EQ(rows.size(), 25u);
  // The newest of mine: g = 11k with the smallest (g * 7919) % 22000.
  auto newest = scalar(
      "SELECT g FROM generate_series(11, 22000, 11) g ORDER BY (g * 7919) % 22000, g DESC LIMIT 1");
  // For g = 22000 the remainder is 0, so that row has no age and comes first. It is a multiple of
  // 11 and therefore one of mine.
  EXPECT_EQ(rows.front().at("payload").as_string(), "{\"n\":" + std::to_string(newest) + "}");
  for (const auto& r : rows) EXPECT_EQ(r.at("endpoint_id"), mine);

  // Exactly one more call: the page was read once and with the expected statement.
  EXPECT_EQ(*StatementCalls(pool(), kPage), *calls_before + 1) << "another page statement";
  const auto blocks = StatementBlocks(pool(), kPage);
  const auto pages = TablePages(pool(), "webhook_deliveries");
  ASSERT_TRUE(blocks && pages);
  // The request may touch less than a quarter of the table's pages: with 400 pages, 99 blocks pass
  // and 100 fail. Every eleventh row is mine, so reading them all would touch pages all over the
  // table and break the limit.
  EXPECT_LT((*blocks - *blocks_before) * 4, *pages)
      << "the page read the endpoint's rows: " << *blocks - *blocks_before << " of " << *pages
      << " pages";
}

// Sends an event through the emitter directly and follows its row through the inbox. The title
// comes from the event key and the language, while message and link are taken from the values
// passed along.
TEST_F(WebhookRoutes, NotifiedEventShowsInTheInbox) {
  services_->events->Notify("ssl_renewed", std::nullopt, "de",
                           {{"domain", "a.example"}, {"message", "renewed"}, {"link", "/ssl"}});
  // The row may appear after Notify has returned, so the count is polled.
  ASSERT_TRUE(Eventually([&] { return inbox_unread(admin_) == 1; }));
  auto list = parse(api("GET", "/notifications/inbox"));
  const auto& items = list.at("data").at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("title"), "zorvik — SSL-Zertifikat erneuert");
  EXPECT_EQ(items[0].at("body"), "renewed");
  EXPECT_EQ(items[0].at("link"), "/ssl");
  EXPECT_EQ(items[0].at("severity"), "info");
  // An unread item has no read_at at all, rather than a null one.
  EXPECT_FALSE(items[0].as_object().contains("read_at"));
  EXPECT_EQ(list.at("data").at("unread_count"), 1);
  EXPECT_EQ(inbox_unread(customer_), 0) << "the customer setting is off for this event";

  const std::string id = std::to_string(items[0].at("id").as_int64());
  // Marking another user's item answers 200 although nothing happens, so the count has to be
  // checked and not the status.
  EXPECT_EQ(api("POST", "/notifications/inbox/item/" + id + "/read", {}, customer_).status, 200);
  EXPECT_EQ(inbox_unread(admin_), 1) << "another user's mark changes nothing";
  EXPECT_EQ(api("POST", "/notifications/inbox/item/" + id + "/read").status, 200);
  EXPECT_EQ(inbox_unread(admin_), 0);
  // With unread=true the item just read is filtered out, though its row still exists.
  EXPECT_EQ(parse(api("GET", "/notifications/inbox?unread=true"))
                .at("data")
                .at("items")
                .as_array()
                .size(),
            0u);
  // Deletion behaves the same way: a stranger gets 200 and the row stays, and only the owner's
  // request removes it.
  EXPECT_EQ(api("DELETE", "/notifications/inbox/item/" + id, {}, customer_).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_notifications"), 1);
  EXPECT_EQ(api("DELETE", "/notifications/inbox/item/" + id).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_notifications"), 0);
}

// 35 rows are more than the default page of 30 and fewer than the largest page of 100, so both
// limits can be told apart.
TEST_F(WebhookRoutes, InboxLimitAndReadAll) {
  // Each row is one second later than the one before, which makes t34 the newest and the order
  // certain.
  for (int i = 0; i < 35; ++i)
    ASSERT_TRUE(
        pool().exec("INSERT INTO user_notifications (user_id, event_key, severity, title, "
                    "body, link, read, created_at) VALUES ($1, 'e', 'info', $2, '', '', "
                    "false, now() + $3 * interval '1 second')",
                    {admin_id_, "t" + std::to_string(i), int64_t(i)}));
  struct Case {
    const char* limit;
    size_t want;
  };
  // Values outside 1 to 100, and text that is no number, fall back to 30 instead of being cut to
  // the nearest limit: 101 gives 30, not 100. A limit of 100 returns the 35 rows there are.
  const Case cases[] = {{"", 30},    {"0", 30}, {"101", 30}, {"-3", 30},
                        {"abc", 30}, {"1", 1},  {"100", 35}};
  for (const auto& c : cases) {
    auto r = parse(api("GET", std::string("/notifications/inbox?limit=") + c.limit));
    EXPECT_EQ(r.at("data").at("items").as_array().size(), c.want) << c.limit;
    // The unread count covers the whole inbox, whatever the page size.
    EXPECT_EQ(r.at("data").at("unread_count"), 35);
  }
  EXPECT_EQ(
      parse(api("GET", "/notifications/inbox?limit=1")).at("data").at("items").at(0).at("title"),
      "t34");
  ASSERT_EQ(api("POST", "/notifications/inbox/read-all").status, 200);
  EXPECT_EQ(inbox_unread(admin_), 0);
  // One distinct time means that all rows were marked with the same timestamp, not one by one with
  // their own.
  EXPECT_EQ(scalar("SELECT count(DISTINCT read_at) FROM user_notifications"), 1);
}

// Goes through the real login route, so the events are raised by the login itself and pass through
// the emitter and the alert that the fixture wires.
TEST_F(WebhookRoutes, LoginFromANewNetworkAndTheFifthFailure) {
  Identity ident(pool());
  auto hash = crypto::HashPassword("a long enough password", 4);
  ASSERT_TRUE(hash);
  // This second administrator has a known password to log in with. Together with the fixture's
  // administrator there are two recipients, hence the twos below.
  auto admin2 = ident.user({.email = "ops@panel.example", .role = "admin", .password_hash = *hash});
  ASSERT_TRUE(admin2);
  // Calls http_request directly, since a login carries no token. X-Forwarded-For sets the client
  // address that the login sees. A transport failure returns 0, which matches no HTTP status.
  auto login = [&](std::string_view password, std::string_view from) {
    bj::object body{{"email", "ops@panel.example"}, {"password", password}};
    auto r = http_request(server_->port(), {.method = "POST",
                                            .target = "/api/v1/auth/login",
                                            .headers = {{"Content-Type", "application/json"},
                                                        {"X-Forwarded-For", std::string(from)}},
                                            .body = bj::serialize(body)});
    EXPECT_TRUE(r);
    return r ? r->status : 0;
  };
  ASSERT_EQ(login("a long enough password", "203.0.113.5"), 200);  // the first ever: not new
  // The same account from a different address, which is what raises login_new_ip.
  ASSERT_EQ(login("a long enough password", "198.51.100.7"), 200);
  ASSERT_TRUE(Eventually([&] {
    return scalar("SELECT count(*) FROM user_notifications WHERE event_key = 'login_new_ip'") == 2;
  })) << "both administrators";
  EXPECT_EQ(scalar("SELECT count(*) FROM user_notifications WHERE event_key = 'login_new_ip' AND "
                   "title = 'zorvik — Anmeldung von neuer IP-Adresse'"),
            2);

  // Switches the administrators' notice on for this event. It has to happen before the failures
  // below, because the alert is raised while they arrive.
  ASSERT_TRUE(
      pool().exec("UPDATE notification_settings SET notify_admin = true WHERE event_key = "
                  "'failed_logins'"));
  // Six failures from one address: the fifth raises the alert and the sixth must not raise it
  // again.
  for (int i = 0; i < 6; ++i) (void)login("wrong password", "192.0.2.50");
  // The rows are written by the alert's own task, one administrator after
  // the other.
  ASSERT_TRUE(Eventually([&] {
    return scalar("SELECT count(*) FROM user_notifications WHERE event_key = 'failed_logins'") ==
           2;
  })) << "one row for each administrator";
  // Counts for one administrator alone, so that two rows for the same person cannot pass for one
  // each.
  EXPECT_EQ(scalar("SELECT count(*) FROM user_notifications WHERE event_key = 'failed_logins' AND "
                   "user_id = $1",
                   {admin_id_}),
            1)
      << "once";
}

}  // namespace
}  // namespace zorvik::testing
