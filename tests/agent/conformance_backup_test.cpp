// Conformance of the backup endpoints against the stand-in agent: the
// single calls, and the sequences of the asynchronous run (start, polls,
// the synchronous fallback).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/backup_endpoints.h"
#include "conformance.h"
#include "support/eventually.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// Sets the S3 members and leaves the FTP ones and most lists unset, so that the body shows how
// unset members are written. The tests that start or run a backup build their request here, and
// kS3Body has to match it member by member.
RunBackupRequest s3Request() {
  return {.scope = "full",
          .usernames = std::vector<std::string>{"web1"},
          .linux_username = "web1",
          .customer_id = 7,
          .retention = 5,
          .target = "s3",
          .s3_bucket = "b",
          .s3_path = "p",
          .s3_endpoint = "https://s3.example.com",
          .s3_access_key = "AK",
          .s3_secret_key = "SK",
          .restic_password = "rp"};
}

// The exact bytes expected for s3Request(). Unset members are sent too: an unset list as null, an
// unset text as "", a number as 0 and a flag as false. Only usernames holds a list and so appears
// as ["web1"]. The comparison is by bytes, so a change to the encoded members or their order has
// to be made here as well.
const std::string kS3Body =
    R"({"scope":"full","usernames":["web1"],"databases":null,"postgres_databases":null,)"
    R"("mail_domains":null,"ssl_domains":null,"linux_username":"web1","customer_id":7,)"
    R"("retention":5,"target":"s3","s3_bucket":"b","s3_path":"p",)"
    R"("s3_endpoint":"https://s3.example.com","s3_access_key":"AK","s3_secret_key":"SK",)"
    R"("ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_tls":"",)"
    R"("ftp_no_check_cert":false,"ftp_port":0,"restic_password":"rp",)"
    R"("include_panel_state":false,"include_node_state":false,"node_server_id":0})";

// Used both as the agent's answer and as the expected result, so it must come back from decoding
// and encoding unchanged. That is why its lists are filled: a null list would return as [] and no
// longer match. The empty prune_error stays because it is written even when empty.
const std::string kResult =
    R"({"snapshot_id":"9f1c","size_bytes":1048576,"log":"done\n",)"
    R"("current_snapshots":[{"id":"9f1c","time":"2026-12-15T08:00:00Z","hostname":"web1",)"
    R"("tags":["full"],"paths":["/var/www"]}],"prune_error":""})";

// The FTP counterpart of s3Request(), for the calls that address a repository. kFtpRepoKeys is its
// encoded form and must change along with it. The port is a number here, while
// TestBackupConnection takes it as text.
BackupSnapshotsRequest ftpRepo() {
  return {.include_panel_state = true,
          .target = "ftp",
          .restic_password = "rp",
          .ftp_host = "ftp.example.com",
          .ftp_port = 21,
          .ftp_user = "u",
          .ftp_password = "p",
          .ftp_path = "/b",
          .ftp_tls = "explicit",
          .ftp_no_check_cert = true};
}

// The repository keys of ftpRepo() without the braces.
const std::string kFtpRepoKeys =
    R"("customer_id":0,"include_panel_state":true,"include_node_state":false,"node_server_id":0,)"
    R"("target":"ftp","restic_password":"rp","s3_bucket":"","s3_path":"","s3_endpoint":"",)"
    R"("s3_access_key":"","s3_secret_key":"","ftp_host":"ftp.example.com","ftp_port":21,)"
    R"("ftp_user":"u","ftp_password":"p","ftp_path":"/b","ftp_tls":"explicit",)"
    R"("ftp_no_check_cert":true)";

// RunBackup and StartBackup send the same body but differ in client: the run holds its request on
// the long-operation client until the result is there, while start only fetches a token and uses
// the standard one.
TEST(BackupEndpoints, RunStartAndPoll) {
  Harness h;
  const auto req = s3Request();
  // StartBackup returns the bare token, and an empty token counts as a failure even though the
  // agent answered 200. In the last row the token "job/1 a" must go out as job%2F1%20a, and a
  // running job keeps "result":null, which tells it apart from a job with a result.
  h.check(std::vector<Row>{
      {.name = "RunBackup",
       .run = [&](const Client& c) { return shown(RunBackup(c, kBg, req)); },
       .method = "POST",
       .target = "/api/v1/backup/run",
       .body = kS3Body,
       .client = kLong,
       .reply = data(kResult),
       .result = kResult},
      {.name = "StartBackup",
       .run = [&](const Client& c) { return shown(StartBackup(c, kBg, req)); },
       .method = "POST",
       .target = "/api/v1/backup/start",
       .body = kS3Body,
       .reply = data(R"({"token":"job-1"})"),
       .result = R"("job-1")"},
      {.name = "StartBackup on an agent without it",
       .run =
           [&](const Client& c) {
             // Kept in a variable so the error can be examined as a value before shown reduces it
             // to text.
             auto t = StartBackup(c, kBg, req);
             // The test for a missing value comes first because error() may only be read on a
             // failure. The row's expected text alone would not prove that the error is the one
             // isAsyncBackupUnsupported recognises.
             EXPECT_TRUE(!t && isAsyncBackupUnsupported(t.error()));
             return shown(t);
           },
       .method = "POST",
       .target = "/api/v1/backup/start",
       .body = kS3Body,
       .reply = answer(404, "404 page not found"),
       .result = "agent does not support async backup",
       .ok = false},
      {.name = "StartBackup other failures unchanged",
       .run =
           [&](const Client& c) {
             auto t = StartBackup(c, kBg, req);
             // A 409 must not pass for the unsupported case, or a caller would fall back to a
             // synchronous run while another backup is going. This line would also hold if the
             // call succeeded; the row's ok = false rules that out.
             EXPECT_FALSE(!t && isAsyncBackupUnsupported(t.error()));
             return shown(t);
           },
       .method = "POST",
       .target = "/api/v1/backup/start",
       .body = kS3Body,
       .reply = answer(409, "a backup is running"),
       .result = "agent: request POST /api/v1/backup/start returned HTTP 409: a backup is running",
       .ok = false},
      {.name = "StartBackup without a token",
       .run = [&](const Client& c) { return shown(StartBackup(c, kBg, req)); },
       .method = "POST",
       .target = "/api/v1/backup/start",
       .body = kS3Body,
       .reply = data(R"({"token":""})"),
       .result = "agent: backup/start returned no token",
       .ok = false},
      {.name = "PollBackupJob",
       .run = [](const Client& c) { return shown(PollBackupJob(c, kBg, "job/1 a")); },
       .method = "GET",
       .target = "/api/v1/backup/status/job%2F1%20a",
       .reply = data(R"({"status":"running","result":null,"error_msg":""})"),
       .result = R"({"status":"running","result":null,"error_msg":""})"},
  });
  // The error value is told by identity, not by a look-alike text.
  EXPECT_FALSE(isAsyncBackupUnsupported(Error("agent does not support async backup")));
  // The counterpart to the line above: the value from the accessor is recognised, while an Error
  // built with the same words is not.
  EXPECT_TRUE(isAsyncBackupUnsupported(ErrAsyncBackupUnsupported()));
}

// The three FTP rows share kFtpRepoKeys but place it differently: the snapshot list sends it
// alone, forget adds the snapshot id after it, and browse puts its own two keys before it.
TEST(BackupEndpoints, Snapshots) {
  Harness h;
  const auto repo = ftpRepo();
  // The braces are added here since kFtpRepoKeys holds only the members, which lets other bodies
  // add keys of their own on either side.
  const std::string snapshots_body = "{" + kFtpRepoKeys + "}";
  // Repeats the values of ftpRepo() so that kFtpRepoKeys describes this request too. If one of
  // them changes, the other has to follow. The customer id is unset in both and goes out as 0.
  BackupBrowseRequest browse{.snapshot_id = "9f1c",
                             .path = "/var/www",
                             .include_panel_state = true,
                             .target = "ftp",
                             .restic_password = "rp",
                             .ftp_host = "ftp.example.com",
                             .ftp_port = 21,
                             .ftp_user = "u",
                             .ftp_password = "p",
                             .ftp_path = "/b",
                             .ftp_tls = "explicit",
                             .ftp_no_check_cert = true};
  // Sets the list file_paths and leaves the single file_path unset, so the body carries
  // "file_path":"" next to the filled list. The three lists left unset are sent as null, and the
  // S3 and FTP members go out with empty, zero or false values.
  BackupRestoreRequest restore{.snapshot_id = "9f1c",
                               .type = "files",
                               .file_paths = std::vector<std::string>{"/a", "/b"},
                               .target = "local",
                               .customer_id = 3,
                               .restic_password = "rp"};
  // "tags" is null here on purpose: the expected result of BackupSnapshots has "tags":[] instead,
  // so this text cannot double as the result.
  const std::string snapshot_list =
      R"([{"id":"9f1c","time":"2026-12-15T08:00:00Z","hostname":"web1","tags":null,"paths":["/"]}])";
  // Listing, forgetting, browsing and restoring are expected on the long-operation client, the
  // connection tests on the standard one. Forget answers with a list as well, here an empty one
  // that must show as [] and not as null.
  h.check(std::vector<Row>{
      {.name = "BackupSnapshots",
       .run = [&](const Client& c) { return shown(BackupSnapshots(c, kBg, "server", repo)); },
       .method = "POST",
       .target = "/api/v1/backup/server/snapshots",
       .body = snapshots_body,
       .client = kLong,
       .reply = data(snapshot_list),
       .result = R"([{"id":"9f1c","time":"2026-12-15T08:00:00Z","hostname":"web1","tags":[],)"
                 R"("paths":["/"]}])"},
      {.name = "BackupForgetSnapshot sends one flat object",
       .run =
           [&](const Client& c) {
             // The first name lands in the path, where its space becomes %20. The snapshot id must
             // join the repository keys at the top level of the body, not sit beside a nested
             // repository object.
             return shown(BackupForgetSnapshot(c, kBg, "web 1", "9f1c", repo));
           },
       .method = "POST",
       .target = "/api/v1/backup/web%201/forget",
       .body = "{" + kFtpRepoKeys + R"(,"snapshot_id":"9f1c"})",
       .client = kLong,
       .reply = data("[]"),
       .result = "[]"},
      {.name = "BackupBrowse",
       .run = [&](const Client& c) { return shown(BackupBrowse(c, kBg, "web1", browse)); },
       .method = "POST",
       .target = "/api/v1/backup/web1/browse",
       .body = R"({"snapshot_id":"9f1c","path":"/var/www",)" + kFtpRepoKeys + "}",
       .client = kLong,
       .reply = data(R"([{"name":"index.php","path":"/var/www/index.php","type":"file",)"
                     R"("size":120,"mtime":"2026-12-01T10:00:00Z"}])"),
       .result = R"([{"name":"index.php","path":"/var/www/index.php","type":"file",)"
                 R"("size":120,"mtime":"2026-12-01T10:00:00Z"}])"},
      {.name = "BackupRestore",
       .run = [&](const Client& c) { return shown(BackupRestore(c, kBg, "web1", restore)); },
       .method = "POST",
       .target = "/api/v1/backup/web1/restore",
       .body = R"({"snapshot_id":"9f1c","type":"files","file_path":"","file_paths":["/a","/b"],)"
               R"("mail_domains":null,"ssl_domains":null,"selected_databases":null,)"
               R"("target":"local","customer_id":3,"include_panel_state":false,)"
               R"("include_node_state":false,"node_server_id":0,"restic_password":"rp",)"
               R"("s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"",)"
               R"("s3_secret_key":"","ftp_host":"","ftp_port":0,"ftp_user":"",)"
               R"("ftp_password":"","ftp_path":"","ftp_tls":"","ftp_no_check_cert":false})",
       .client = kLong,
       .reply = data(R"({"snapshot_id":"9f1c","type":"files","log":"restored 2 paths"})"),
       .result = R"({"snapshot_id":"9f1c","type":"files","log":"restored 2 paths"})"},
      {.name = "TestBackupConnection local sends target and path only",
       .run =
           [](const Client& c) {
             // Unlike the other backup requests, this one leaves unset members out of the body
             // instead of sending them empty.
             return shown(
                 TestBackupConnection(c, kBg, {.target = "local", .local_path = "/backup"}));
           },
       .method = "POST",
       .target = "/api/v1/backup/test",
       .body = R"({"target":"local","local_path":"/backup"})"},
      {.name = "TestBackupConnection ftp with the port as text",
       .run =
           [](const Client& c) {
             // The port is a string and must stay quoted in the body, as "2121". No path or TLS
             // mode is set, so neither ftp_path nor ftp_tls may appear. Only the target is exempt
             // from this omission, as the next row shows with {"target":""}.
             return shown(TestBackupConnection(c, kBg,
                                               {.target = "ftp",
                                                .ftp_host = "ftp.example.com",
                                                .ftp_port = "2121",
                                                .ftp_user = "u",
                                                .ftp_password = "p",
                                                .ftp_no_check_cert = true}));
           },
       .method = "POST",
       .target = "/api/v1/backup/test",
       .body = R"({"target":"ftp","ftp_host":"ftp.example.com","ftp_port":"2121","ftp_user":"u",)"
               R"("ftp_password":"p","ftp_no_check_cert":true})"},
      {.name = "TestBackupConnection with an empty target still sends it",
       .run = [](const Client& c) { return shown(TestBackupConnection(c, kBg, {})); },
       .method = "POST",
       .target = "/api/v1/backup/test",
       .body = R"({"target":""})",
       .reply = answer(400, "unknown target"),
       .result = "agent: request POST /api/v1/backup/test returned HTTP 400: unknown target",
       .ok = false},
  });
}

// --- the asynchronous run ----------------------------------------------------------

constexpr BackupPollOptions kFast{.interval = std::chrono::milliseconds(1)};
// Ends in the token "tok" that the tests below hand to AwaitBackupJob; the two have to agree, or
// the polls miss the scripted answers.
const std::string kStatusPath = "/api/v1/backup/status/tok";

// A poll answer with nothing but a status: status("running") gives {"data":{"status":"running"}}.
// The text is inserted without JSON escaping, so it must not contain quotes or backslashes.
testing::AgentReply status(std::string_view s) {
  return data(R"({"status":")" + std::string(s) + R"("})");
}
// A poll that fails with a server error, which the wait puts up with for a while, unlike a 404.
testing::AgentReply down() { return answer(500, "down"); }

// Picks the recorded calls by path alone, in the order they arrived. The path is compared in its
// escaped form, so a token "job/7" has to be looked up as job%2F7. The calls are copied out, so
// the list stays as it was when later polls come in.
std::vector<testing::AgentCall> callsTo(const testing::StandInAgent& a, std::string_view path) {
  std::vector<testing::AgentCall> out;
  for (auto& c : a.calls())
    if (c.path == path) out.push_back(c);
  return out;
}

// The tests from here on script the agent directly instead of using Harness::check, which insists
// on exactly one request per row. Here two are due: the refused start and then the run.
TEST(BackupRun, StartAnswering404FallsBackToTheSynchronousRun) {
  Harness h;
  h.agent().on("POST", "/api/v1/backup/start", answer(404, "404 page not found"));
  h.agent().on("POST", "/api/v1/backup/run", data(kResult));
  // Counts how often the token callback runs. It must stay at 0 in this test, since a refused
  // start yields no job and a caller must not store a token for one.
  int tokens = 0;
  auto got = RunBackupAsync(
      h.client(), kBg, s3Request(), [&](const std::string&) { ++tokens; }, kFast);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(json::encode(*got), kResult);
  EXPECT_EQ(tokens, 0);
  auto start = callsTo(h.agent(), "/api/v1/backup/start");
  auto run = callsTo(h.agent(), "/api/v1/backup/run");
  // The sizes are asserted before the elements are read, as indexing an empty vector is undefined.
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(run.size(), 1u);
  // The fallback has to send the very request that start refused, so the two bodies are compared
  // with each other and then with the known bytes.
  EXPECT_EQ(run[0].body, start[0].body);
  EXPECT_EQ(run[0].body, kS3Body);
  EXPECT_NE(run[0].connection, start[0].connection) << "the run goes on the long-operation client";
  EXPECT_TRUE(callsTo(h.agent(), kStatusPath).empty());
}

// Only a 404 means that the agent lacks the asynchronous call. With other failures the error goes
// back to the caller unchanged, and neither the callback nor the synchronous run may happen. A 200
// without any data is treated like an empty token.
TEST(BackupRun, StartFailuresAreNotRetriedSynchronously) {
  struct Case {
    std::string name;
    testing::AgentReply start;
    std::string error;
  };
  const Case cases[] = {
      {"no token", data(R"({"token":""})"), "agent: backup/start returned no token"},
      {"no data", answer(200, "{}"), "agent: backup/start returned no token"},
      {"refused", answer(500, "busy"),
       "agent: request POST /api/v1/backup/start returned HTTP 500: busy"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new harness for each case, so that the recorded calls start empty and the checks for no
    // calls below speak of this case alone.
    Harness h;
    h.agent().on("POST", "/api/v1/backup/start", tc.start);
    int tokens = 0;
    auto got = RunBackupAsync(
        h.client(), kBg, s3Request(), [&](const std::string&) { ++tokens; }, kFast);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.error);
    EXPECT_EQ(tokens, 0);
    EXPECT_TRUE(callsTo(h.agent(), "/api/v1/backup/run").empty());
    EXPECT_TRUE(callsTo(h.agent(), kStatusPath).empty()) << "nothing is polled";
  }
}

TEST(BackupRun, TheTokenIsHandedOverBeforeTheFirstPoll) {
  Harness h;
  // The slash tells the two uses of the token apart: the callback must receive it raw as job/7,
  // while the status path must carry it as job%2F7.
  h.agent().on("POST", "/api/v1/backup/start", data(R"({"token":"job/7"})"));
  // Answers the polls one after the other. Neither "queued" nor "running" ends the wait, so the
  // result is reached on the third poll.
  h.agent().on_sequence("GET", "/api/v1/backup/status/job%2F7",
                        {status("queued"), status("running"),
                         data(R"({"status":"success","result":)" + kResult + "}")});
  std::string stored;
  // Starts at a number that cannot pass the check for 0 below, so a callback that never ran is
  // noticed.
  size_t polls_when_stored = 99;
  auto got = RunBackupAsync(
      h.client(), kBg, s3Request(),
      [&](const std::string& token) {
        stored = token;
        polls_when_stored = callsTo(h.agent(), "/api/v1/backup/status/job%2F7").size();
      },
      kFast);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(json::encode(*got), kResult);
  EXPECT_EQ(stored, "job/7");
  EXPECT_EQ(polls_when_stored, 0u);
  auto polls = callsTo(h.agent(), "/api/v1/backup/status/job%2F7");
  // Exactly three polls: the wait stops at the first success and asks no further.
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.method, "GET");
    EXPECT_EQ(p.body, "");
  }
}

// Poll answers in turn, and how the wait ends.
TEST(BackupRun, PollSequences) {
  // Forty failures in a row are the most that the wait tolerates; the next one ends it. The cases
  // below go right up to this limit and one step past it.
  std::vector<testing::AgentReply> forty_down(40, down());
  // Joins two answer lists. Both are taken by value, so forty_down stays intact and can be used
  // several times in one case.
  auto then = [](std::vector<testing::AgentReply> a, std::vector<testing::AgentReply> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto success = data(R"({"status":"success","result":)" + kResult + "}");
  struct Case {
    std::string name;
    std::vector<testing::AgentReply> replies;
    // The exact number of polls expected, which shows that the wait neither gives up early nor
    // goes on after its end.
    size_t polls;
    std::string outcome;  // the result as JSON, or the error text
    bool ok;
  };
  // The first case makes 40 + 1 + 40 + 1 = 82 polls and succeeds, because the running answer sets
  // the failure count back to 0. Without that reset it would end at the 42nd poll, the 41st
  // failure. In the third case the message accordingly says 41 attempts although 82 polls were
  // made. The second case ends on a 502 after forty 500s, which shows that the message quotes the
  // last failure. A 404 is judged by the status of the answer, not by its text.
  const Case cases[] = {
      {"40 failures, running, 40 more, success",
       then(then(forty_down, {status("running")}), then(forty_down, {success})), 82, kResult, true},
      {"41 failures in a row", then(forty_down, {answer(502, "gateway down")}), 41,
       "agent: backup status unreachable after 41 attempts: agent: request GET "
       "/api/v1/backup/status/tok returned HTTP 502: gateway down",
       false},
      {"a running status resets the count",
       then(then(forty_down, {status("running")}), then(forty_down, {down()})), 82,
       "agent: backup status unreachable after 41 attempts: agent: request GET "
       "/api/v1/backup/status/tok returned HTTP 500: down",
       false},
      {"a 500 that quotes a 404 is one failed poll",
       {answer(500, "proxy: upstream returned HTTP 404: gone"), success},
       2,
       kResult,
       true},
      {"404 ends the wait at once",
       {down(), down(), answer(404, "no such job")},
       3,
       "agent: backup job no longer exists (agent restarted mid-backup?)",
       false},
      {"failed",
       {status("running"), data(R"({"status":"failed","error_msg":"disk full"})")},
       2,
       "agent: backup failed: disk full",
       false},
      {"success without a result",
       {data(R"({"status":"success","result":null})")},
       1,
       "agent: backup reported success without a result",
       false},
      {"success without a result member",
       {status("success")},
       1,
       "agent: backup reported success without a result",
       false},
      {"Success in another case is still going", {status("Success"), success}, 2, kResult, true},
      {"an empty result is still a result",
       {data(R"({"status":"success","result":{}})")},
       1,
       R"({"snapshot_id":"","size_bytes":0,"log":"","current_snapshots":[],"prune_error":""})",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.agent().on_sequence("GET", kStatusPath, tc.replies);
    auto got = AwaitBackupJob(h.client(), kBg, "tok", kFast);
    EXPECT_EQ(got.has_value(), tc.ok);
    // One comparison serves both ways of ending: the decoded result as JSON, or the error text.
    EXPECT_EQ(got ? json::encode(*got) : got.error().message(), tc.outcome);
    EXPECT_EQ(callsTo(h.agent(), kStatusPath).size(), tc.polls);
  }
}

// Only a lower bound is checked, since a busy machine can stretch the waits but not shorten them.
// With three polls at 0, 60 and 120 ms the wait cannot end sooner.
TEST(BackupRun, PollsKeepTheirInterval) {
  Harness h;
  h.agent().on_sequence("GET", kStatusPath,
                        {status("running"), status("running"),
                         data(R"({"status":"success","result":)" + kResult + "}")});
  const auto t0 = std::chrono::steady_clock::now();
  auto got = AwaitBackupJob(h.client(), kBg, "tok", {.interval = std::chrono::milliseconds(60)});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got) << got.error().message();
  // The first poll goes at once, the next two wait a tick each.
  EXPECT_GE(took, std::chrono::milliseconds(120));
}

// Polls follow a fixed schedule from the first one: after a poll slower
// than the interval the next one goes at once, and of the ticks that fell
// due meanwhile only one is taken.
TEST(BackupRun, ASlowPollIsFollowedAtOnce) {
  Harness h;
  auto slow = status("running");
  // The delay covers two ticks of the 300 ms schedule, those at 300 and 600. One tick would not
  // show whether missed ones pile up.
  slow.delay = std::chrono::milliseconds(700);
  h.agent().on_sequence(
      "GET", kStatusPath,
      {slow, status("running"), data(R"({"status":"success","result":)" + kResult + "}")});
  const auto t0 = std::chrono::steady_clock::now();
  // The schedule counts from the first poll, so this interval and the delay above set the times
  // worked out below. Changing either one means working out both bounds again.
  auto got = AwaitBackupJob(h.client(), kBg, "tok", {.interval = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got) << got.error().message();
  // Polls at 0, 700 (the tick of 300; the one of 600 is dropped) and 900
  // (the next tick). Taking every tick that fell due would end at about
  // 700; waiting a whole interval after each poll, at 1300.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // Lies just under the 1300 that a full wait after each poll would need, and leaves 380 ms over
  // the expected 900 for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(1280));
}

TEST(BackupRun, ACancelledContextEndsTheWait) {
  Harness h;
  // The same answer to each poll, so the job never finishes and the wait can end only from
  // outside.
  h.agent().on("GET", kStatusPath, status("running"));
  std::stop_source signal;
  // No deadline, only the stop token, so the error below can come from the cancellation alone.
  CallContext ctx{std::nullopt, signal.get_token()};
  std::atomic<bool> polled{false};
  // Cancels only once a poll has been recorded, so the stop arrives after the polling has begun.
  // If none shows up within 60 seconds the stop is requested all the same; the test then fails on
  // polled instead of hanging for the hour between polls.
  std::thread canceller([&] {
    polled = testing::Eventually([&] { return !callsTo(h.agent(), kStatusPath).empty(); },
                                 std::chrono::seconds(60), std::chrono::milliseconds(5));
    signal.request_stop();
  });
  // An hour between polls: only the cancellation can end this.
  auto got = AwaitBackupJob(h.client(), ctx, "tok", {.interval = std::chrono::hours(1)});
  // Has to come before the ASSERT below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(polled);
  EXPECT_EQ(got.error().message(), "context canceled");
  // One poll and no more: the cancellation must not trigger a last look at the status.
  EXPECT_EQ(callsTo(h.agent(), kStatusPath).size(), 1u);
}

// The deadline of 150 ms falls among polls due at 0, 40, 80 and 120. How many get through depends
// on the machine, so only the first is required. The message is compared whole: it must be the
// deadline's own text, not that of a cancellation or of an unreachable agent.
TEST(BackupRun, ADeadlineEndsTheWait) {
  Harness h;
  h.agent().on("GET", kStatusPath, status("running"));
  auto got = AwaitBackupJob(h.client(), CallContext::with_timeout(std::chrono::milliseconds(150)),
                            "tok", {.interval = std::chrono::milliseconds(40)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
  EXPECT_GE(callsTo(h.agent(), kStatusPath).size(), 1u);
}

}  // namespace
}  // namespace zorvik::agent
