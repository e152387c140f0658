// Onboarding through the assembled routes: provisioning, the install script
// (with hostile values, checked by bash and shellcheck), the agent download
// with ranges, token expiry, the onboarding job and the agent update.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "agent/resolver.h"
#include "handlers/servers/remote_agent.h"
#include "handlers/servers/settings_handler.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

using models::Server;

// A file of its own for the test, removed at the end.
class TempFile {
 public:
  // Writes the content before it returns, so the path can be handed on at once. If no file can be
  // created, the failure is recorded but the constructor still finishes.
  explicit TempFile(std::string_view content) {
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/zorvik-onboarding-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone reads the file.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // Some tests delete the file themselves to try a missing binary. std::remove then merely returns
  // an error, which is ignored.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Output and status of a shell command.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // The error output is joined to the normal output, so a failed check can show the tool's own
  // message.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns a wait status, from which an exit code can be taken
  // only after a normal exit. Death by a signal gives -1, as does a popen that failed.
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Accepts exactly 64 lower-case hex digits, which is 32 bytes written out; capitals do not pass.
bool is_token(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Gives 4 + 300000 = 300004 bytes. The letters repeat every 26 places, so a range that is off by
// one returns different bytes and is noticed.
std::string binary_content() {
  // The literal is split because a hex escape takes in all hex digits that follow, and the E would
  // become part of it.
  std::string s = "\x7f" "ELF";
  for (int i = 0; i < 300000; ++i) s.push_back(char('a' + i % 26));
  return s;
}

class OnboardingTest : public FleetTest {
 protected:
  // The binary path goes into env_ before the base set-up, so that it is in place when the
  // services start; the setting needs the database and comes after. The slash at the end of the
  // URL is deliberate: the install URL expected later has a single slash at that place.
  void SetUp() override {
    env_["AGENT_BINARY_PATH"] = binary_.path();
    FleetTest::SetUp();
    set_setting("panel_url", "https://panel.example/");
  }
  HttpResponse provision(std::string body) {
    return admin("POST", "/settings/servers/provision", std::move(body));
  }
  // Sends no sign-in, because on these routes the token in the path is what grants access.
  HttpResponse fetch(std::string path, HeaderList headers = {}) {
    return call("GET", "/api/v1/agent-install/" + path, {}, std::move(headers));
  }
  // Members are initialised in the order of declaration, and binary_ is built from content_, so
  // these two must not change places.
  const std::string content_ = binary_content();
  TempFile binary_{content_};
};

// Follows each token in the forms it takes: clear in the answer, sealed in the row and, for the
// install token, also as a hash.
TEST_F(OnboardingTest, ProvisionStoresSealedTokensAndAnswersTheInstallURL) {
  auto r = provision(R"({"name":"n1","hostname":"web1.example"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto body = parse(r);
  const auto& d = body.at("data");
  const std::string install = text(d.at("install_token"));
  const std::string agent_token = text(d.at("agent_token"));
  EXPECT_TRUE(is_token(install)) << install;
  EXPECT_TRUE(is_token(agent_token)) << agent_token;
  EXPECT_NE(install, agent_token);
  EXPECT_EQ(text(d.at("install_url")), "https://panel.example/api/v1/agent-install/" + install);
  EXPECT_EQ(text(d.at("one_liner")),
            "curl -sSL 'https://panel.example/api/v1/agent-install/" + install + "' | bash");
  // No port was sent, so the agent URL has the default of 50000.
  EXPECT_EQ(text(d.at("agent_url")), "https://web1.example:50000");
  EXPECT_EQ(text(d.at("roles")), "standalone");

  const Server s = stored(d.at("server_id").as_int64());
  EXPECT_TRUE(s.active);
  // No certificate can be pinned yet; that is left to the onboarding job, once the agent answers.
  EXPECT_EQ(s.agent_tls_fingerprint, "");
  // The sealed value is opened for the comparison, and the next line makes sure that the row does
  // not hold the token in clear.
  EXPECT_EQ(crypto::OpenToken(test_secret_key(), s.install_token), install);
  EXPECT_NE(s.install_token, install);
  EXPECT_EQ(s.install_token_hash, crypto::TokenLookupHash(test_secret_key(), install));
  EXPECT_EQ(crypto::OpenToken(test_secret_key(), s.agent_token), agent_token);
  ASSERT_TRUE(s.install_token_expires_at);
  // Some time passes between storing and checking, so the remaining time lies just under 24 hours
  // and is tested as a range.
  const auto left = *s.install_token_expires_at - Time::now();
  EXPECT_GT(left, std::chrono::hours(23));
  EXPECT_LE(left, std::chrono::hours(24));
  // The hostname is a name and not an address, so there is nothing to put into the pool yet.
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), 0);
}

TEST_F(OnboardingTest, AgentURLsAndEagerAddresses) {
  struct Case {
    const char* body;
    const char* agent_url;
    const char* address;  // the pool row added, nullptr for none
  };
  // A literal address enters the pool at once, a host name does not. An IPv6 address is bracketed
  // in the URL but stored bare. Port 0 counts as not given and becomes 50000. The third case
  // repeats the address of the first for another server, so no row is added.
  const Case cases[] = {
      {R"({"name":"a","hostname":"203.0.113.7","port":8443})", "https://203.0.113.7:8443",
       "203.0.113.7"},
      {R"({"name":"b","hostname":"2001:db8::1"})", "https://[2001:db8::1]:50000", "2001:db8::1"},
      {R"({"name":"c","hostname":"203.0.113.7","port":0})", "https://203.0.113.7:50000", nullptr},
      {R"({"name":"d","hostname":"host.example","roles":"web"})", "https://host.example:50000",
       nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // Taken anew for each case, because the rows of the earlier cases stay.
    const int64_t before = scalar("SELECT count(*) FROM ip_addresses");
    auto r = provision(k.body);
    ASSERT_EQ(r.status, 201) << r.body;
    const auto d = parse(r).at("data");
    EXPECT_EQ(text(d.at("agent_url")), k.agent_url);
    EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), before + (k.address ? 1 : 0));
    if (k.address) {
      EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses WHERE address = $1 AND server_id = $2 "
                       "AND comment = $3",
                       {std::string(k.address), uint64_t(d.at("server_id").as_int64()),
                        "Beim Onboarding erfasst (" + text(d.at("name")) + ")"}),
                1);
    }
  }
  // 70000 is above the highest port number, 65535; the second body lacks its hostname.
  EXPECT_EQ(provision(R"({"name":"x","hostname":"h","port":70000})").status, 400);
  EXPECT_EQ(provision(R"({"name":"x"})").status, 400);
}

TEST_F(OnboardingTest, InsecurePanelURLIsRefusedBeforeAnythingIsStored) {
  set_setting("panel_url", "http://panel.example");
  // The hostname is an address on purpose: if the refusal came too late, a pool row would give it
  // away.
  auto r = provision(R"({"name":"n","hostname":"203.0.113.9"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(error_of(r), "insecure_panel_url");
  EXPECT_EQ(scalar("SELECT count(*) FROM servers"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), 0);

  // Without URL settings the request decides: a proxy's https passes, and so
  // does a loopback host.
  set_setting("panel_url", "");
  // Sent through call() because it needs its own Host and X-Forwarded-Proto. The forwarded scheme
  // is what turns the install URL into https.
  r = call("POST", "/api/v1/admin/settings/servers/provision", R"({"name":"n","hostname":"h"})",
           {{"Authorization", auth_}, {"Host", "panel.example"}, {"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(text(parse(r).at("data").at("install_url")).starts_with("https://panel.example/api/v1/"));
  r = provision(R"({"name":"n2","hostname":"h2"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // This request reaches the test server under its loopback address, where plain http is accepted.
  EXPECT_TRUE(text(parse(r).at("data").at("install_url")).starts_with("http://127.0.0.1:"));

  struct Case {
    const char* url;
    bool secure;
  };
  // The scheme is compared without regard to case, and http passes for loopback hosts only.
  // 127.example starts like a loopback address but is a name, so it is refused.
  const Case cases[] = {{"https://p.example", true},    {"HTTPS://p.example", true},
                        {"http://localhost:3000", true}, {"http://127.0.0.5", true},
                        {"http://[::1]:8080", true},     {"http://p.example", false},
                        {"http://127.example", false},   {"ftp://localhost.example", false}};
  for (const auto& k : cases) EXPECT_EQ(handlers::securePanelURL(k.url), k.secure) << k.url;
}

// Checks the served script in three ways: where a leftover placeholder sits in the text, what bash
// and shellcheck say to it, and which values its assignments yield when they are run.
TEST_F(OnboardingTest, TheScriptKeepsHostileValuesLiteral) {
  // Contains what bash acts on inside double quotes, namely a quote, both forms of command
  // substitution and a backslash, and also a placeholder in the template's own syntax and a single
  // quote.
  const std::string hostile = "a\"b$(touch /tmp/pwned)`id`\\{{.Token}}'x";
  // The JSON library escapes the quotes and the backslash, so the server receives the name exactly
  // as written above.
  auto r = provision(R"({"name":)" + boost::json::serialize(boost::json::value(hostile)) +
                     R"(,"hostname":"127.0.0.3","port":8443,"roles":"web,$HOME"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string token = text(parse(r).at("data").at("install_token"));
  const std::string agent_token = text(parse(r).at("data").at("agent_token"));
  auto s = fetch(token);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.header("Content-Type"), "text/x-shellscript; charset=utf-8");
  // No placeholder is left but the one the name brings, inserted once.
  const size_t left = s.body.find("{{.");
  // The first and the last match are the same, so at most one placeholder is left.
  EXPECT_EQ(left, s.body.rfind("{{."));
  // Together with the next two lines this places the leftover between SERVER_NAME= and PANEL_URL=,
  // that is, inside the name. Had a second pass filled it in, left would be npos and the last of
  // the three checks would fail.
  EXPECT_EQ(s.body.rfind("\nSERVER_NAME=", left), s.body.find("\nSERVER_NAME="));
  EXPECT_LT(s.body.find("\nSERVER_NAME="), left);
  EXPECT_GT(s.body.find("\nPANEL_URL="), left);

  TempFile script(s.body);
  // With -n bash only parses the script and runs none of it.
  auto [syntax, syntax_out] = run("bash -n " + script.path());
  EXPECT_EQ(syntax, 0) << syntax_out;
  // Limited to findings of level error, so hints on style do not fail the test. The tool has to be
  // installed, since a command that is not found also gives a non-zero status.
  auto [lint, lint_out] = run("shellcheck -S error " + script.path());
  EXPECT_EQ(lint, 0) << lint_out;

  // The assignments at the top give back exactly what was typed.
  const size_t end = s.body.find("\nTOTAL=");
  ASSERT_NE(end, std::string::npos);
  // Keeps what comes before TOTAL=, so no installation step runs, and adds a printf that shows
  // five variables separated by bars.
  TempFile head(s.body.substr(0, end) +
                "\nprintf '%s|%s|%s|%s|%s' \"$SERVER_NAME\" \"$AGENT_PORT\" \"$SERVER_ROLES\" "
                "\"$AGENT_TOKEN\" \"$INSTALL_TOKEN\"\n");
  // Only the variables run; the banner and root check lie below.
  auto [st, out] = run("bash " + head.path());
  EXPECT_EQ(st, 0) << out;
  // The name and $HOME come back unexpanded. AGENT_PORT is 50000 although 8443 was sent: the port
  // of the request goes into the agent URL and not into this variable.
  EXPECT_EQ(out, hostile + "|50000|web,$HOME|" + agent_token + "|" + token);
  // access() fails when the file does not exist, so the command inside the name was not run.
  EXPECT_NE(access("/tmp/pwned", F_OK), 0);
}

TEST_F(OnboardingTest, InstallRoutesAcceptOnlyLiveTokens) {
  // A loopback agent address: the job a served script starts stays here.
  auto r = provision(R"({"name":"n","hostname":"127.0.0.3"})");
  ASSERT_EQ(r.status, 201);
  const std::string token = text(parse(r).at("data").at("install_token"));
  const std::string agent_token = text(parse(r).at("data").at("agent_token"));
  const uint64_t id = parse(r).at("data").at("server_id").as_int64();
  // Switched off by hand, so that the next fetch can show that serving the script makes the server
  // active again.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {id}));

  auto s = fetch(token);
  ASSERT_EQ(s.status, 200);
  EXPECT_TRUE(stored(id).active);
  auto b = fetch(token + "/binary");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.body, content_);
  EXPECT_EQ(b.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(b.header("Last-Modified").empty());
  // The binary route takes either token, the script route only the install token.
  EXPECT_EQ(fetch(agent_token + "/binary").status, 200);

  auto unknown = fetch(std::string(64, 'f'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header("Content-Type"), "text/plain; charset=utf-8");
  // The refusal is itself a bash script. The one-liner pipes whatever arrives into bash, and curl
  // without its fail option passes on the body of a 404, so the user sees the message and the
  // shell ends with status 1.
  EXPECT_EQ(unknown.body,
            "#!/bin/bash\necho \"ERROR: Invalid or expired install token.\"\nexit 1\n");
  EXPECT_EQ(fetch(agent_token).status, 404);  // the agent token opens the binary only
  auto no_file = fetch(std::string(64, 'f') + "/binary");
  EXPECT_EQ(no_file.status, 404);
  EXPECT_EQ(no_file.body, "");

  // Expired: both routes as for an unknown token; the agent token still
  // fetches the binary (agent updates).
  ASSERT_TRUE(pool().exec(
      "UPDATE servers SET install_token_expires_at = now() - interval '1 second' WHERE id = $1", {id}));
  EXPECT_EQ(fetch(token).status, 404);
  EXPECT_EQ(fetch(token + "/binary").status, 404);
  EXPECT_EQ(fetch(agent_token + "/binary").status, 200);

  // A row from before sealing holds its token in clear and runs out a day
  // after it was made.
  server({.name = "reg", .hostname = "r", .agent_url = "", .agent_token = "t", .active = true});
  const std::string old_token(64, '1');
  // With an empty hash the row can only be found by its clear token, and with no expiry set its
  // age has to be taken from created_at.
  ASSERT_TRUE(pool().exec("UPDATE servers SET install_token = $1, install_token_hash = '', "
                          "install_token_expires_at = NULL WHERE name = 'reg'",
                          {old_token}));
  EXPECT_EQ(fetch(old_token).status, 200);
  // 25 hours is one hour past the day that counts from created_at.
  ASSERT_TRUE(pool().exec("UPDATE servers SET created_at = now() - interval '25 hours' WHERE name = 'reg'"));
  EXPECT_EQ(fetch(old_token).status, 404);
}

TEST_F(OnboardingTest, BinaryRanges) {
  auto r = provision(R"({"name":"n","hostname":"127.0.0.3"})");
  const std::string t = text(parse(r).at("data").at("install_token")) + "/binary";
  const size_t n = content_.size();
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // With n = 300004, the suffix -4 gives bytes 300000-300003/300004. An end beyond the file is cut
  // to the last byte. A start at n lies one past the last byte and gives 416 with the size alone.
  // A backwards range or another unit is ignored, and the whole file is sent with 200.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/" + std::to_string(n), content_.substr(0, 10)},
      {"bytes=100-", 206, "bytes 100-" + std::to_string(n - 1) + "/" + std::to_string(n),
       content_.substr(100)},
      {"bytes=-4", 206, "bytes " + std::to_string(n - 4) + "-" + std::to_string(n - 1) + "/" +
                            std::to_string(n),
       content_.substr(n - 4)},
      {"bytes=5-2000000", 206, "bytes 5-" + std::to_string(n - 1) + "/" + std::to_string(n),
       content_.substr(5)},
      {"bytes=" + std::to_string(n) + "-", 416, "bytes */" + std::to_string(n), ""},
      {"bytes=9-3", 200, "", content_},
      {"lines=1-2", 200, "", content_},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    auto b = fetch(t, {{"Range", k.range}});
    EXPECT_EQ(b.status, k.status);
    // For the two 200 cases this expects an empty text, which stands for a header that was not
    // sent.
    EXPECT_EQ(b.header("Content-Range"), k.content_range);
    if (k.status != 416) {
      // Not EXPECT_EQ, so a mismatch prints the size and not some 300 KB of letters.
      EXPECT_TRUE(b.body == k.body) << b.body.size();
    }
  }
  // The file is looked for on each request: once it is gone, even a live token gets a 404.
  std::remove(binary_.path().c_str());
  EXPECT_EQ(fetch(t).status, 404);
}

TEST_F(OnboardingTest, UpdateServerAgentPushesTheProgram) {
  StandInAgent agent(agent_at_2("t"));
  server({.name = "a", .hostname = "a", .agent_url = agent.url(), .agent_token = "t",
          .agent_tls_fingerprint = agent.fingerprint(), .active = true});
  // Has the URL of the same running agent, so the refusal below comes from the inactive flag and
  // not from an agent that cannot be reached.
  server({.name = "off", .hostname = "o", .agent_url = agent.url(), .agent_token = "t",
          .active = false});
  auto r = admin("POST", "/settings/servers/1/update-agent");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "Agent wird aktualisiert");
  auto calls = agent.calls();
  // The push is the only request the agent has seen; nothing is asked beforehand.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/agent/update");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(calls[0].body == content_);

  r = admin("POST", "/settings/servers/2/update-agent");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "server 2 (off) is inactive");
  // An error from the agent becomes a 502, as opposed to the 500 below for a fault on the panel's
  // own side.
  agent.on("POST", "/api/v1/agent/update", {.status = 500, .body = "no space"});
  r = admin("POST", "/settings/servers/1/update-agent");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parse(r).at("message"), "Agent-Update fehlgeschlagen");
  // The agent is still set to fail, yet the answer speaks of the binary, so the file is read
  // before the agent is called.
  std::remove(binary_.path().c_str());
  r = admin("POST", "/settings/servers/1/update-agent");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Binary nicht lesbar");
}

class OnboardingJobTest : public FleetTest {
 protected:
  // Runs the job directly and not through a route, so its effects can be checked as soon as the
  // call returns. Few tries and pauses of one millisecond keep the failing cases short.
  void onboard(const Server& s, handlers::OnboardingOptions o = {.pin_tries = 3,
                                                                 .pin_pause = std::chrono::milliseconds(1),
                                                                 .ip_tries = 2,
                                                                 .ip_pause = std::chrono::milliseconds(1)}) {
    handlers::RunOnboarding(CallContext::background(), pool(), *services_->resolver,
                            *services_->settings, s, o);
  }
};

TEST_F(OnboardingJobTest, PinsConfiguresAndRegistersAddresses) {
  StandInAgent agent(agent_at_2("t"));
  agent.on("GET", "/api/v1/server/ips",
           {.body = R"({"data":[{"address":"198.51.100.20","version":"4","interface":"eth0"},)"
                    R"({"address":"198.51.100.21","version":"4","interface":"eth1"}]})"});
  set_setting("update_mode", "manual");
  const Server s = server({.name = "new", .hostname = "n", .agent_url = agent.url(),
                           .agent_token = "t", .roles = "web", .active = true});
  // One of the two addresses the agent reports is already known, which leads to detected 2 and
  // created 1 in the log entry below.
  ASSERT_TRUE(pool().exec("INSERT INTO ip_addresses (server_id, address, type, created_at, "
                          "updated_at) VALUES (1, '198.51.100.21', 'shared', now(), now())"));
  onboard(stored(s.id));
  EXPECT_EQ(stored(s.id).agent_tls_fingerprint, agent.fingerprint());
  int roles = 0, updates = 0;
  for (const auto& call : agent.calls()) {
    roles += call.path == "/api/v1/agent/apply-roles";
    if (call.path == "/api/v1/agent/configure-auto-updates") {
      ++updates;
      // The manual update mode set above reaches the agent as automatic updates switched off.
      EXPECT_EQ(call.body, R"({"enabled":false})");
    }
  }
  EXPECT_EQ(roles, 1);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses WHERE address = '198.51.100.20' AND "
                   "comment = 'Auto-erkannt beim Onboarding (new, 4, eth0)'"),
            1);
  auto done = logs_.with_msg("auto-registered server IPs on provision");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("detected"), 2);
  EXPECT_EQ(done[0].at("created"), 1);
}

TEST_F(OnboardingJobTest, AnExistingPinIsLeftAlone) {
  StandInAgent agent(agent_at_2("t"));
  // Has the length of a fingerprint but is not the agent's real one, so an overwritten pin would
  // show.
  const std::string trusted(64, '7');
  const Server s = server({.name = "pinned", .hostname = "p", .agent_url = agent.url(),
                           .agent_token = "t", .agent_tls_fingerprint = trusted, .active = true});
  Server copy = s;
  copy.agent_tls_fingerprint = "";  // as a record read before the pin was set
  // The job sees an empty pin in its copy while the row has one, so checking the copy is not
  // enough: the stored value must not be replaced either.
  onboard(copy);
  EXPECT_EQ(stored(s.id).agent_tls_fingerprint, trusted);
  EXPECT_TRUE(logs_.with_msg("pinned agent TLS fingerprint after provision (TOFU)").empty());
}

// With nothing listening, each stage gives up on its own, writes its log entry and leaves the
// database as it was.
TEST_F(OnboardingJobTest, AnAgentThatNeverAnswersEndsTheJob) {
  RefusingPort down("127.0.0.2");
  const Server s = server({.name = "gone", .hostname = "g", .agent_url = down.url(),
                           .agent_token = "t", .active = true});
  onboard(s);
  EXPECT_EQ(stored(s.id).agent_tls_fingerprint, "");
  EXPECT_EQ(logs_.with_msg("apply-roles on provision failed (agent may not be ready yet)").size(), 1u);
  // The addresses are tried twice but reported once, so the entry is written after the last try
  // and not on each one.
  EXPECT_EQ(logs_.with_msg("could not auto-detect server IPs on provision").size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), 0);
}

TEST(InstallScript, OnePassAndEscaping) {
  handlers::InstallScriptValues v{.name = "{{.Token}}", .token = "T$", .roles = "a\\b"};
  // The text put in for Name is not searched again, so its {{.Token}} stays as it is. T$ becomes
  // T\$ and the single backslash is doubled. An unknown key and an opening without an end pass
  // through unchanged.
  EXPECT_EQ(handlers::FillInstallScript("N=\"{{.Name}}\" T=\"{{.Token}}\" R=\"{{.Roles}}\" {{.Other}} {{", v),
            "N=\"{{.Token}}\" T=\"T\\$\" R=\"a\\\\b\" {{.Other}} {{");
  // The quote, the dollar sign, the backtick and the backslash each get a backslash in front; the
  // x stays as it is.
  EXPECT_EQ(handlers::shellDoubleQuoted("\"$`\\x"), "\\\"\\$\\`\\\\x");
  EXPECT_EQ(handlers::agentURLFor("::1", 1), "https://[::1]:1");
  // The template uses every placeholder it is given, and only inside quotes.
  const std::string_view t = handlers::InstallScriptTemplate();
  for (std::string_view key : {"Name", "PanelURL", "Token", "Port", "AgentToken", "Roles",
                               "Channel", "IonCubeSHA256"}) {
    // The quotes belong to the search text, because the escaping tested above is made for values
    // inside double quotes.
    const std::string p = "\"{{." + std::string(key) + "}}\"";
    EXPECT_NE(t.find(p), std::string_view::npos) << key;
  }
}

}  // namespace
}  // namespace zorvik::testing
