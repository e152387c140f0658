// Snapshots of a schedule's repository through the assembled API against a
// stand-in agent: the listing from the job rows and live, the reconcile,
// the forget with its audit row and the browse; the node restore, the
// recovery state relay and the recovery overview's four-hour rule.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "models/hosting.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using models::BackupSchedule;

// The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB,
// and 1023.999 then prints as "1024.0 KB". 1280 bytes is exactly 1.25 KB and comes out as 1.2, not
// 1.3. Sizes below 1024 are whole bytes without a decimal. The top row stops at EB because an
// int64_t cannot reach the next unit.
TEST(BackupSnapshotRules, FormatBytes) {
  struct Case {
    int64_t size;
    std::string want;
  } cases[] = {
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t(1) << 40, "1.0 TB"},
      {int64_t(1) << 60, "1.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::formatBytes(c.size), c.want) << c.size;
}

// Pins the two input rules the snapshot routes apply before anything is sent to an agent. "latest"
// passes only where the caller allows it; the flag loosens nothing else, so "../x" and "--help"
// are refused even with it set. The strings with an embedded NUL are built with an explicit
// length, since a plain literal would end at the NUL and the case would test a shorter, valid
// value.
TEST(BackupSnapshotRules, SnapshotIDsAndBrowsePaths) {
  struct ID {
    std::string id;
    bool latest_allowed, ok;
  } ids[] = {
      {"abcd1234", false, true},
      {std::string(64, 'f'), false, true},
      {std::string(65, 'f'), false, false},
      {"latest", false, false},
      {"latest", true, true},
      {"", true, false},
      {"../x", true, false},
      {"abc d", false, false},
      {std::string("ab\0cd", 5), false, false},
      {"--help", true, false},
  };
  // 64 characters is the longest ID accepted and 65 is refused. A leading dash is refused because
  // an ID such as "--help" could be read as an option by a command line tool.
  for (const auto& c : ids)
    EXPECT_EQ(handlers::validSnapshotID(c.id, c.latest_allowed), c.ok) << c.id;
  // ".." is refused only as a whole path segment, so "/a..b/c" passes while "/x/.." and a bare
  // ".." do not. Newline, NUL and DEL are refused anywhere in the path. The last row is 4097
  // characters long with its slash. A blank path is valid here, which the browse test relies on.
  struct Path {
    std::string path;
    bool ok;
  } paths[] = {
      {"/", true},       {"/home/web1/public_html", true},
      {"   ", true},     {"/a..b/c", true},
      {"/..", false},    {"/home/../etc", false},
      {"..", false},     {"/x/..", false},
      {"/a\nb", false},  {std::string("/a\0b", 4), false},
      {"/a\x7f", false}, {"/" + std::string(4096, 'a'), false},
  };
  for (const auto& c : paths) EXPECT_EQ(handlers::validBrowsePath(c.path), c.ok) << c.path;
}

// The window is open at its far end: with the clock at 12:00Z, a finish at 08:01Z is pending and
// one at exactly 08:00Z no longer is. A finish time ahead of the clock counts as pending. Offsets
// are honoured: 09:30+01:00 is 08:30Z, three and a half hours ago. An empty or unparsable time, or
// a phase other than "done", gives false and no error.
TEST(BackupSnapshotRules, PhaseBWindow) {
  const Time now = *Time::parse_rfc3339("2026-12-16T12:00:00Z");
  struct Case {
    std::string phase, finished_at;
    bool want;
  } cases[] = {
      {"done", "2026-12-16T08:01:00Z", true},   // 3 h 59 min ago
      {"done", "2026-12-16T08:00:00Z", false},  // exactly 4 h ago
      {"done", "2026-12-16T07:00:00Z", false},
      {"done", "2026-12-16T13:00:00Z", true},  // ahead of the clock
      {"done", "2026-12-16T09:30:00+01:00", true},
      {"running", "2026-12-16T11:00:00Z", false},
      {"done", "", false},
      {"done", "yesterday", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handlers::phaseBPending(c.phase, c.finished_at, now), c.want)
        << c.phase << " " << c.finished_at;
}

// Fixture for the tests that go through the API: one web server behind agent_, customer alice with
// the site web_alice on it, and customer bob without a site. The tests need that difference,
// because the site's name decides which agent path a request uses.
class BackupSnapshotsTest : public FleetTest {
 protected:
  BackupSnapshotsTest() {
    // The lambda reads now_ on each call, so a test moves the panel's time by assigning now_, even
    // between two requests.
    clock_.wall = [this] { return now_; };
  }
  void SetUp() override {
    FleetTest::SetUp();
    // Runs before the server and site are created, as it would delete them otherwise. RESTART
    // IDENTITY makes the schedule IDs start at 1 again, which keeps 999 free as an ID that does
    // not exist, and the empty audit_logs lets tests compare absolute row counts.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE backup_schedules, backup_jobs, audit_logs, panel_settings, servers "
        "RESTART IDENTITY CASCADE"));
    web_ = agent_server(agent_, "web1", "web");
    alice_ = h_.customer();
    bob_ = h_.customer();
    alice_auth_ = bearer_of(alice_.user_id);
    auto pkg = h_.package();
    h_.site(h_.subscription(alice_, pkg), web_.id, "alice.example", "web_alice");
  }

  // Inserts a schedule, filling only the text fields the test left empty: a bare {.customer_id =
  // x} becomes a full, daily, local customer backup. active is overwritten with true whatever the
  // caller passed, so a test that wants an inactive schedule must update the row afterwards. The
  // insert writes the new ID into s.
  uint64_t schedule(BackupSchedule s) {
    if (s.name.empty()) s.name = "n";
    if (s.scope.empty()) s.scope = "full";
    if (s.frequency.empty()) s.frequency = "daily";
    if (s.backup_type.empty()) s.backup_type = "customer";
    if (s.target.empty()) s.target = "local";
    s.active = true;
    EXPECT_TRUE(db::insert(pool(), s));
    return s.id;
  }
  // minutes_ago counts back from a fixed 10:00Z, not from now_ or the database clock, so finish
  // times can be compared as exact text: 10 gives 09:50Z. pruned_at is NULL unless pruned is set.
  // Returns 0, with the failure recorded, when the insert does not work.
  uint64_t job(uint64_t schedule_id, std::string type, std::string status, std::string snapshot,
               int64_t size, int minutes_ago, bool pruned = false) {
    auto rows = pool().exec(
        "INSERT INTO backup_jobs (schedule_id, backup_type, type, status, snapshot_id, "
        "size_bytes, finished_at, pruned_at, created_at) VALUES ($1, 'customer', $2, $3, $4, $5, "
        "'2026-12-16T10:00:00Z'::timestamptz - $6 * interval '1 minute', "
        "CASE WHEN $7 THEN now() END, now()) RETURNING id",
        {schedule_id, type, status, snapshot, size, int64_t(minutes_ago), pruned});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // A row that cannot be loaded also gives false, but the expectation above the return has then
  // failed the test, so EXPECT_FALSE(pruned(id)) cannot hide a missing row.
  bool pruned(uint64_t job_id) {
    auto j = db::find<models::BackupJob>(pool(), job_id);
    EXPECT_TRUE(j);
    return j && j->pruned_at.has_value();
  }
  std::string sched_path(uint64_t id, std::string rest) {
    return "/backup/schedules/" + std::to_string(id) + rest;
  }
  // Builds an agent's list reply. The entries differ only in their ID and share one time, so the
  // order of ids is the only order a test can observe. There is no size field, which is why live
  // entries are expected without one.
  static std::string snapshots_reply(std::vector<std::string> ids) {
    boost::json::array a;
    for (auto& id : ids)
      a.push_back(boost::json::object{{"id", id},
                                      {"time", "2026-12-15T01:00:00Z"},
                                      {"hostname", "web1"},
                                      {"tags", boost::json::array{"full"}},
                                      {"paths", boost::json::array{"/home"}}});
    return boost::json::serialize(boost::json::object{{"data", a}});
  }
  // Keeps the order in which the agent received the calls, so tests can index the result by
  // request.
  std::vector<AgentCall> calls_to(std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.path == path) out.push_back(c);
    return out;
  }
  static boost::json::object body_of(const AgentCall& c) {
    return boost::json::parse(c.body).as_object();
  }
  // Gives -1 when the query fails, so that an expected count of 0 cannot pass on a broken query.
  int64_t audit_rows(std::string_view type) {
    auto rows = pool().exec("SELECT count(*) FROM audit_logs WHERE resource_type = $1",
                            {std::string(type)});
    return rows ? rows->get<int64_t>(0, 0) : -1;
  }

  Time now_ = *Time::parse_rfc3339("2026-12-16T12:00:00Z");
  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server web_;
  models::Customer alice_, bob_;
  std::string alice_auth_;
};

// Of the six rows only two may be listed. A row counts when it is a backup, ended in success or
// prune_failed, has a snapshot ID and is not pruned; each of the other four breaks exactly one of
// these conditions.
TEST_F(BackupSnapshotsTest, ListingFromTheJobRows) {
  agent_.strict();
  const uint64_t sid = schedule({.customer_id = alice_.id, .scope = "web"});
  job(sid, "backup", "success", "aaaa0001", 1536, 30);
  job(sid, "backup", "prune_failed", "aaaa0002", 0, 10);
  job(sid, "backup", "failed", "aaaa0003", 5, 5);
  job(sid, "backup", "success", "aaaa0004", 5, 4, /*pruned=*/true);
  job(sid, "backup", "success", "", 5, 3);
  job(sid, "restore", "success", "aaaa0005", 5, 2);

  // Only refresh=1 asks the agent, as the live test shows. Every spelling here, "true" and "01"
  // included, must still be answered from the database.
  for (std::string q : {"", "?refresh=true", "?refresh=yes", "?refresh=01"}) {
    auto r = admin("GET", sched_path(sid, "/snapshots" + q));
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["source"]), "db") << q;
    EXPECT_TRUE(o["error"].is_null());
    EXPECT_EQ(text(o["message"]), "OK");
    auto& data = o["data"].as_array();
    // Newest finish first: aaaa0002 ended 10 minutes before 10:00Z and aaaa0001 30 minutes before,
    // although they were inserted the other way round.
    ASSERT_EQ(data.size(), 2u) << r.body;
    auto first = data[0].as_object();
    EXPECT_EQ(text(first["id"]), "aaaa0002");
    EXPECT_EQ(text(first["time"]), "2026-12-16T09:50:00Z");
    // A recorded size of 0 leaves the key out altogether and does not print "0 B".
    EXPECT_FALSE(first.contains("size"));
    // The job rows hold neither tags nor paths as inserted here: the tag is the schedule's scope,
    // and paths stays an empty array, not null.
    EXPECT_EQ(text(first["tags"]), "[\"web\"]");
    EXPECT_EQ(text(first["paths"]), "[]");
    EXPECT_EQ(text(data[1].as_object()["size"]), "1.5 KB");
  }
  // The customer's own schedule, the same answer; no agent is asked.
  auto mine = as(alice_auth_, "GET", sched_path(sid, "/snapshots"));
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // An empty list is a list.
  const uint64_t empty = schedule({.customer_id = alice_.id, .name = "other"});
  EXPECT_EQ(text(json_of(admin("GET", sched_path(empty, "/snapshots")))["data"]), "[]");
}

// The agent knows bbbb0009 and bbbb0001 while the rows know bbbb0001 and bbbb0002. That covers a
// snapshot without a row, a match, and a row whose snapshot is gone, which is the one the
// reconcile has to mark.
TEST_F(BackupSnapshotsTest, LiveListingAndReconcile) {
  const uint64_t sid = schedule({.customer_id = alice_.id});
  const uint64_t kept = job(sid, "backup", "success", "bbbb0001", 10, 30);
  const uint64_t gone = job(sid, "backup", "success", "bbbb0002", 10, 20);
  job(sid, "restore", "success", "bbbb0001", 0, 10);
  agent_.on("POST", "/api/v1/backup/web_alice/snapshots",
            {.body = snapshots_reply({"bbbb0009", "bbbb0001"})});

  auto r = admin("GET", sched_path(sid, "/snapshots?refresh=1"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["source"]), "restic");
  auto& data = o["data"].as_array();
  ASSERT_EQ(data.size(), 2u);
  // bbbb0009 has no job row and is still listed, so the live answer is the agent's list and not an
  // intersection with the database.
  EXPECT_EQ(text(data[0].as_object()["id"]), "bbbb0009");  // the agent's order
  EXPECT_EQ(text(data[0].as_object()["hostname"]), "web1");
  EXPECT_FALSE(data[0].as_object().contains("size"));
  auto sent = calls_to("/api/v1/backup/web_alice/snapshots");
  ASSERT_EQ(sent.size(), 1u);
  auto req = body_of(sent[0]);
  EXPECT_EQ(req["customer_id"].to_number<uint64_t>(), alice_.id);
  EXPECT_EQ(text(req["target"]), "local");
  // The schedule was created without a key of its own, and the request must still carry a
  // password.
  EXPECT_FALSE(text(req["restic_password"]).empty());
  EXPECT_FALSE(pruned(gone));  // the listing changes nothing

  auto rec = as(alice_auth_, "POST", sched_path(sid, "/reconcile"));
  ASSERT_EQ(rec.status, 200) << rec.body;
  auto ro = json_of(rec);
  EXPECT_EQ(text(ro["message"]), "2 Snapshots im Storage, 1 DB-Einträge bereinigt");
  auto d = ro["data"].as_object();
  // Live snapshots count what the agent listed, bbbb0009 included. Only bbbb0002 is pruned. The
  // two visible rows are the backup and the restore of bbbb0001; bbbb0009 adds nothing there
  // because the reconcile counts existing rows.
  EXPECT_EQ(d["live_snapshots"].to_number<int64_t>(), 2);
  EXPECT_EQ(d["pruned_rows"].to_number<int64_t>(), 1);
  EXPECT_EQ(d["visible_rows"].to_number<int64_t>(), 2);  // the restore row counts
  EXPECT_TRUE(pruned(gone));
  EXPECT_FALSE(pruned(kept));

  // An empty live list is taken for a read problem: nothing is marked.
  agent_.on("POST", "/api/v1/backup/web_alice/snapshots", {.body = snapshots_reply({})});
  // Without this exception an empty reply would match no row and mark every backup of the schedule
  // as pruned.
  auto empty = json_of(admin("POST", sched_path(sid, "/reconcile")));
  EXPECT_EQ(text(empty["message"]), "0 Snapshots im Storage, 0 DB-Einträge bereinigt");
  EXPECT_FALSE(pruned(kept));

  agent_.on("POST", "/api/v1/backup/web_alice/snapshots", {.status = 500, .body = "{}"});
  auto failed = admin("POST", sched_path(sid, "/reconcile"));
  // The same agent failure has two faces: the reconcile answers 502 and the live listing 500, each
  // with its own message. Neither may touch pruned_at.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(text(json_of(failed)["message"]), "Snapshot-Liste konnte nicht geladen werden");
  EXPECT_FALSE(json_of(failed).contains("data"));
  auto live_failed = admin("GET", sched_path(sid, "/snapshots?refresh=1"));
  EXPECT_EQ(live_failed.status, 500);
  EXPECT_EQ(text(json_of(live_failed)["message"]), "Failed to list snapshots");
  EXPECT_FALSE(pruned(kept));
}

TEST_F(BackupSnapshotsTest, ForgetWithItsAuditRow) {
  agent_.strict();
  const uint64_t sid = schedule({.customer_id = alice_.id});
  const uint64_t doomed = job(sid, "backup", "success", "cccc0002", 10, 20);
  const uint64_t kept = job(sid, "backup", "success", "cccc0001", 10, 30);
  // The scripted reply is the list left after the forget, so it names cccc0001 only.
  agent_.on("POST", "/api/v1/backup/web_alice/forget", {.body = snapshots_reply({"cccc0001"})});

  // Refused before any agent call and any write.
  struct Case {
    std::string id, want;
  } refused[] = {
      {"%20%20", "400 missing snapshot id | Snapshot-ID fehlt"},
      {"cccc..02", "400 invalid snapshot id | Bad Request"},
      {"cccc%0A0002", "400 invalid snapshot id | Bad Request"},
      {"--prune", "400 invalid snapshot id | Bad Request"},
  };
  // head() joins status, error and message into one string. The ID is URL-decoded and trimmed
  // before it is judged: two encoded spaces become empty and count as missing, while an encoded
  // newline in the middle survives trimming and makes the ID invalid.
  for (const auto& c : refused)
    EXPECT_EQ(head(admin("DELETE", sched_path(sid, "/snapshots/" + c.id))), c.want) << c.id;
  // Needed besides strict(): the forget path is already scripted, so a call to it would be
  // answered without being reported as unscripted.
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);

  // The encoded leading space is trimmed, and the trimmed ID must be the one used everywhere: in
  // the agent request, in matching the job row and in the audit row.
  auto r = as(alice_auth_, "DELETE", sched_path(sid, "/snapshots/%20cccc0002"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "Snapshot gelöscht");
  EXPECT_EQ(o["data"].as_object()["snapshots"].as_array().size(), 1u);
  auto sent = calls_to("/api/v1/backup/web_alice/forget");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(body_of(sent[0])["snapshot_id"]), "cccc0002");
  EXPECT_TRUE(pruned(doomed));
  EXPECT_FALSE(pruned(kept));
  auto audit = pool().exec(
      "SELECT action, resource_id, resource_name FROM audit_logs WHERE resource_type = "
      "'backup_snapshot'");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1);
  EXPECT_EQ(audit->get<std::string>(0, 0), "delete");
  // The audit row points to the schedule by its ID and carries the snapshot ID as its name, as
  // snapshots have no numeric ID of their own.
  EXPECT_EQ(audit->get<uint64_t>(0, 1), sid);
  EXPECT_EQ(audit->get<std::string>(0, 2), "cccc0002");

  // A failed forget changes nothing.
  agent_.on("POST", "/api/v1/backup/web_alice/forget", {.status = 500, .body = "{}"});
  auto failed = admin("DELETE", sched_path(sid, "/snapshots/cccc0001"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(text(json_of(failed)["message"]), "Snapshot konnte nicht gelöscht werden");
  EXPECT_FALSE(pruned(kept));
  // Still the one row from the successful delete above; the audit entry is written only when the
  // agent confirmed the forget.
  EXPECT_EQ(audit_rows("backup_snapshot"), 1);

  // A customer without a site: the forget fails, the listing uses web<id>.
  const uint64_t bobs = schedule({.customer_id = bob_.id, .name = "b"});
  // Deleting insists on a real site and stops with 500, whereas the read-only listing falls back
  // to the name "web" plus the customer ID. The agent path scripted below only matches if that
  // fallback is used.
  auto nosite = admin("DELETE", sched_path(bobs, "/snapshots/cccc0001"));
  EXPECT_EQ(head(nosite), "500 no site for customer " + std::to_string(bob_.id) +
                              " | Backup-Repository nicht verfügbar");
  agent_.on("POST", "/api/v1/backup/web" + std::to_string(bob_.id) + "/snapshots",
            {.body = snapshots_reply({})});
  EXPECT_EQ(admin("GET", sched_path(bobs, "/snapshots?refresh=1")).status, 200);
}

// Covers the item's fields, the default path, and the refusal of bad paths and IDs before the
// agent is reached.
TEST_F(BackupSnapshotsTest, Browse) {
  const uint64_t sid = schedule({.customer_id = alice_.id});
  agent_.on("POST", "/api/v1/backup/web_alice/browse",
            {.body = R"({"data":[{"name":"public_html","path":"/home/web_alice/public_html",)"
                     R"("type":"dir","size":4096,"mtime":"2026-12-15T01:00:00Z"}]})"});
  auto r = admin("GET", sched_path(sid, "/browse/dddd0001"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto item = json_of(r)["data"].as_array()[0].as_object();
  std::vector<std::string> keys;
  for (auto& kv : item) keys.emplace_back(kv.key());
  // Boost.JSON objects iterate in insertion order, so this checks the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "type", "size", "mtime"}));
  EXPECT_EQ(item["size"].to_number<int64_t>(), 4096);

  EXPECT_EQ(admin("GET", sched_path(sid, "/browse/latest?path=%20%20")).status, 200);
  auto sent = calls_to("/api/v1/backup/web_alice/browse");
  ASSERT_EQ(sent.size(), 2u);
  // The first request had no path parameter and is sent as "/". The second had one made of two
  // spaces, which passes validation and reaches the agent unchanged: only a missing path gets the
  // default, a blank one is not trimmed. Its "latest" also shows that browsing accepts the alias
  // that the forget would have to name exactly.
  EXPECT_EQ(text(body_of(sent[0])["path"]), "/");
  EXPECT_EQ(text(body_of(sent[0])["snapshot_id"]), "dddd0001");
  EXPECT_EQ(text(body_of(sent[1])["path"]), "  ");

  struct Case {
    std::string target, want;
  } refused[] = {
      {"/browse/dddd0001?path=/home/../etc", "400 invalid path | Bad Request"},
      {"/browse/dddd0001?path=/a%00b", "400 invalid path | Bad Request"},
      {"/browse/dddd0001?path=/a%0Db", "400 invalid path | Bad Request"},
      {"/browse/dd%2F..", "400 invalid snapshot id | Bad Request"},
  };
  // The checks see decoded values, so %00, %0D and the slash in "dd%2F.." are caught although the
  // raw URL contains none of these characters.
  for (const auto& c : refused)
    EXPECT_EQ(head(admin("GET", sched_path(sid, c.target))), c.want) << c.target;
  // The count stays at the two successful requests. The browse path is scripted, so a refused
  // request that slipped through would show up only here.
  EXPECT_EQ(calls_to("/api/v1/backup/web_alice/browse").size(), 2u);

  agent_.on("POST", "/api/v1/backup/web_alice/browse", {.status = 500, .body = "{}"});
  EXPECT_EQ(text(json_of(admin("GET", sched_path(sid, "/browse/dddd0001")))["message"]),
            "Failed to browse snapshot");
}

// A key of its own that no longer decrypts is no reason to ask the agent
// with the legacy password.
TEST_F(BackupSnapshotsTest, KeyThatDoesNotDecryptReachesNoAgent) {
  // Well-formed ciphertext under a key derived from a different phrase: it has the right shape,
  // and decryption fails at the authentication step, not while parsing.
  const std::string foreign =
      crypto::Encrypt(crypto::DeriveKey("another panel"), std::string(64, 'a')).value();
  const uint64_t sid = schedule({.customer_id = alice_.id, .repo_key_enc = foreign});
  job(sid, "backup", "success", "dddd0001", 10, 30);
  agent_.otherwise({.body = snapshots_reply({"dddd0001"})});
  // Listing, reconcile and browse share this body. The delete has another one, which names the
  // schedule and the cause, so its expected text is built from sid.
  const std::string no_password =
      R"({"error":"backup encryption key unavailable","message":"Backup-Passwort konnte nicht )"
      R"(ermittelt werden"})";
  struct Case {
    std::string method, path, want;
  };
  const Case cases[] = {
      {"GET", sched_path(sid, "/snapshots?refresh=1"), no_password},
      {"POST", sched_path(sid, "/reconcile"), no_password},
      {"GET", sched_path(sid, "/browse/dddd0001?path=/"), no_password},
      {"DELETE", sched_path(sid, "/snapshots/dddd0001"),
       R"({"error":"restic password: repository key of schedule )" + std::to_string(sid) +
           R"(: decrypt: message authentication failed","message":"Backup-Repository nicht )"
           R"(verfügbar"})"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : cases) {
    // Both requests are sent before the first one is checked. The customer and the admin must get
    // byte-identical bodies.
    for (auto r : {as(alice_auth_, c.method, c.path), admin(c.method, c.path)}) {
      EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.body;
      EXPECT_EQ(r.body, c.want) << c.method << " " << c.path;
    }
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  EXPECT_EQ(audit_rows("backup_snapshot"), 0);
  // The listing from the job rows needs no key.
  EXPECT_EQ(admin("GET", sched_path(sid, "/snapshots")).status, 200);
}

// Two separate reasons for a 403: one schedule belongs to bob, the other carries alice's own
// customer ID but is a panel backup. Matching the customer ID alone would let the second one
// through.
TEST_F(BackupSnapshotsTest, ForeignAndPanelSchedulesAreRefusedBeforeTheAgent) {
  const uint64_t bobs = schedule({.customer_id = bob_.id});
  const uint64_t panel = schedule({.customer_id = alice_.id, .backup_type = "panel", .name = "p"});
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (uint64_t sid : {bobs, panel}) {
    for (auto [method, rest] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/snapshots?refresh=1"},
                                                          {"POST", "/reconcile"},
                                                          {"DELETE", "/snapshots/abcd1234"},
                                                          {"GET", "/browse/abcd1234"}}) {
      auto r = as(alice_auth_, method, sched_path(sid, rest));
      EXPECT_EQ(r.status, 403) << method << rest << r.body;
    }
  }
  // A schedule that does not exist is a 404, distinct from the 403 for one that exists but is not
  // the caller's.
  EXPECT_EQ(as(alice_auth_, "GET", sched_path(999, "/snapshots")).status, 404);
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  EXPECT_EQ(audit_rows("backup_snapshot"), 0);
}

// The same table with one row planted that is no refusal (the caller's own
// schedule): its agent call, scripted by no one, fails the test.
TEST_F(BackupSnapshotsTest, AStrictAgentFailsARefusalTableThatReachesIt) {
  const uint64_t own = schedule({.customer_id = alice_.id});
  agent_.strict();
  // The ALL_THREADS form is needed because the failure may be raised on a thread other than the
  // test's own, where the plain macro would not catch it. It expects exactly one non-fatal failure
  // containing this text, and that failure then does not count against the test.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      (void)as(alice_auth_, "GET", sched_path(own, "/snapshots?refresh=1")),
      "unscripted agent call: POST /api/v1/backup/web_alice/snapshots");
  agent_.strict(false);
  // The unscripted call is recorded as well, so checks on an empty call list would also notice it.
  EXPECT_EQ(agent_.calls().size(), 1u);
}

TEST_F(BackupSnapshotsTest, NodeRestore) {
  // A second agent of its own, so that the counts below hold node calls only and cannot mix with
  // those of web1.
  StandInAgent node_agent;
  auto node = agent_server(node_agent, "node1", "web");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO panel_settings (key, value) VALUES ('backup_s3_bucket', 'panel-bucket'), "
      "('backup_s3_endpoint', 'https://s3.example')"));
  // The schedule names the S3 target and a path but no bucket or endpoint; those must come from
  // the panel settings inserted above. The FTP port is set only to see how it is sent.
  const uint64_t sid = schedule({.backup_type = "node",
                                 .node_server_id = node.id,
                                 .name = "node",
                                 .target = "s3",
                                 .s3_path = "nodes",
                                 .ftp_port = 21});
  node_agent.on("POST", "/api/v1/recovery/restore-node", {.body = "{\"data\":{}}"});

  // The body is optional: a missing one, one that is not JSON and an empty ID all mean "latest"
  // and start the restore instead of being refused.
  for (std::string body : {"", "not json", R"({"snapshot_id":""})"}) {
    auto r = admin("POST", sched_path(sid, "/restore-node"), body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), "Node-Wiederherstellung gestartet");
    EXPECT_EQ(text(o["data"]), "{\"started\":true,\"snapshot_id\":\"latest\",\"server_id\":" +
                                   std::to_string(node.id) + "}");
  }
  auto r = admin("POST", sched_path(sid, "/restore-node"), R"({"snapshot_id":"eeee0001"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto calls = node_agent.calls();
  // Three starts from the loop plus the explicit one, which makes calls[3] the request for
  // eeee0001.
  ASSERT_EQ(calls.size(), 4u);
  auto sent = body_of(calls[3]);
  std::vector<std::string> keys;
  for (auto& kv : sent) keys.emplace_back(kv.key());
  // The S3 and FTP fields are all sent whatever the target is, in this order, with the unused ones
  // included.
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "s3_endpoint", "s3_bucket", "s3_path",
                                            "s3_access_key", "s3_secret_key", "ftp_host",
                                            "ftp_port", "ftp_user", "ftp_password", "ftp_path",
                                            "restic_password", "snapshot_id", "node_server_id"}));
  EXPECT_EQ(text(sent["snapshot_id"]), "eeee0001");
  EXPECT_EQ(text(sent["s3_bucket"]), "panel-bucket");  // the panel-wide gap filler
  EXPECT_EQ(text(sent["s3_endpoint"]), "https://s3.example");
  // A value set on the schedule is kept; the panel settings fill only what it leaves empty.
  EXPECT_EQ(text(sent["s3_path"]), "nodes");
  // The port travels as a JSON string, not as a number, unlike node_server_id below.
  EXPECT_TRUE(sent["ftp_port"].is_string());
  EXPECT_EQ(text(sent["ftp_port"]), "21");
  EXPECT_EQ(sent["node_server_id"].to_number<uint64_t>(), node.id);
  EXPECT_FALSE(text(sent["restic_password"]).empty());

  const uint64_t customer = schedule({.customer_id = alice_.id, .name = "c"});
  const uint64_t nonode = schedule({.backup_type = "node", .name = "nn"});
  struct Case {
    uint64_t sid;
    std::string body, want;
  } refused[] = {
      {customer, "",
       "400 not a node backup | Nur Node-Backup-Schedules können wiederhergestellt werden"},
      {nonode, "", "400 no target server | Schedule hat keinen Ziel-Server"},
      {sid, R"({"snapshot_id":"../../x"})", "400 invalid snapshot id | Bad Request"},
      {sid, R"({"snapshot_id":"--no-lock"})", "400 invalid snapshot id | Bad Request"},
  };
  // The schedule is checked in steps: it must be a node backup, then have a target server, and the
  // snapshot ID must be valid. Each step has its own error.
  for (const auto& c : refused) {
    auto res = admin("POST", sched_path(c.sid, "/restore-node"), c.body);
    EXPECT_EQ(head(res), c.want) << c.body;
    EXPECT_TRUE(json_of(res)["data"].is_null());
  }
  // None of the refusals reached the node, whose restore path is scripted and would have answered.
  EXPECT_EQ(node_agent.calls().size(), 4u);

  node_agent.on("POST", "/api/v1/recovery/restore-node", {.status = 500, .body = "{}"});
  auto failed = admin("POST", sched_path(sid, "/restore-node"));
  // An agent that answers with an error gives 502, while a server set to inactive gives 503, as
  // there is then no agent to ask.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(text(json_of(failed)["message"]), "Wiederherstellung konnte nicht gestartet werden");
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {node.id}));
  EXPECT_EQ(head(admin("POST", sched_path(sid, "/restore-node"))),
            "503 agent unavailable | Ziel-Server-Agent nicht erreichbar");
}

// The agent's reply must come back as it is, without the panel's usual data and message wrapper:
// the unknown "extra" and "x" keys survive, and "data" is not nested a second time.
TEST_F(BackupSnapshotsTest, RecoveryStateIsRelayedUnwrapped) {
  StandInAgent node_agent;
  auto node = agent_server(node_agent, "node1", "web");
  const uint64_t sid = schedule({.backup_type = "node", .node_server_id = node.id, .name = "node"});
  const std::string state = R"({"data":{"state":{"phase":"running","extra":[1,2]}},"x":1})";
  node_agent.on("GET", "/api/v1/recovery/state", {.body = state});
  auto r = admin("GET", sched_path(sid, "/recovery-state"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as parsed JSON, so whitespace and key order do not matter, only the content.
  EXPECT_EQ(boost::json::parse(r.body), boost::json::parse(state));

  const uint64_t customer = schedule({.customer_id = alice_.id, .name = "c"});
  const uint64_t nonode = schedule({.backup_type = "node", .name = "nn"});
  // Here a node schedule without a server gets the same error as a customer schedule; only the
  // restore tells the two apart.
  for (uint64_t id : {customer, nonode})
    EXPECT_EQ(head(admin("GET", sched_path(id, "/recovery-state"))),
              "400 not a node backup | Bad Request");
  node_agent.on("GET", "/api/v1/recovery/state", {.status = 500, .body = "{}"});
  EXPECT_EQ(text(json_of(admin("GET", sched_path(sid, "/recovery-state")))["message"]),
            "State nicht verfügbar");
}

// The overview combines the panel agent's recovery state with the customer schedules still to be
// handled. The list must leave out the inactive "beta" and the node schedule.
TEST_F(BackupSnapshotsTest, RecoveryStatusFollowsTheFourHourRule) {
  schedule({.customer_id = alice_.id, .name = "zeta"});
  schedule({.customer_id = bob_.id, .name = "alpha"});
  const uint64_t off = schedule({.customer_id = bob_.id, .name = "beta"});
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET active = false WHERE id = $1", {off}));
  schedule({.backup_type = "node", .name = "node"});
  agent_.on("GET", "/api/v1/recovery/state",
            {.body = R"({"data":{"state":{"phase":"done","finished_at":"2026-12-16T08:30:00Z",)"
                     R"("snapshot_id":"ffff0001"}}})"});

  // Sends a new request each time, so every call sees the current now_ and the agent reply
  // scripted last.
  auto status = [&] { return json_of(admin("GET", "/recovery/status")); };
  auto o = status();
  EXPECT_EQ(text(o["message"]), "OK");
  auto d = o["data"].as_object();
  EXPECT_EQ(d["phase_b_pending"], true);
  EXPECT_EQ(text(d["panel_finished_at"]), "2026-12-16T08:30:00Z");
  EXPECT_EQ(text(d["panel_snapshot_id"]), "ffff0001");
  std::vector<std::string> names;
  for (auto& s : d["customer_schedules"].as_array()) names.push_back(text(s.as_object()["name"]));
  // Sorted by name across customers: "zeta" was inserted first and comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));

  // The finish was at 08:30Z, so 12:29Z is 3 h 59 min later and still pending, and 12:30Z is
  // exactly four hours and no longer is.
  now_ = *Time::parse_rfc3339("2026-12-16T12:29:00Z");
  EXPECT_EQ(status()["data"].as_object()["phase_b_pending"], true);
  now_ = *Time::parse_rfc3339("2026-12-16T12:30:00Z");
  EXPECT_EQ(status()["data"].as_object()["phase_b_pending"], false);

  agent_.on("GET", "/api/v1/recovery/state",
            {.body = R"({"data":{"state":{"phase":"done","finished_at":"soon"}}})"});
  d = status()["data"].as_object();
  // An unreadable finish time only switches the flag off; the text itself is still passed on as
  // the agent gave it.
  EXPECT_EQ(d["phase_b_pending"], false);
  EXPECT_EQ(text(d["panel_finished_at"]), "soon");

  agent_.on("GET", "/api/v1/recovery/state", {.status = 500, .body = "{}"});
  // With no usable state the answer shrinks to the flag alone. The schedule list is dropped too,
  // although active customer schedules exist, and the same holds when no server is active.
  EXPECT_EQ(text(status()["data"]), "{\"phase_b_pending\":false}");
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(text(status()["data"]), "{\"phase_b_pending\":false}");
}

}  // namespace
}  // namespace zorvik::testing
