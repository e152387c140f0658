// The extension registry against the stand-in extension: how processes are
// started and what they are given, the health wait, ports, hooks and the
// package-form blocks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <map>
#include <set>

#include "crypto/digest.h"
#include "extension_runtime_fixture.h"
#include "support/eventually.h"

namespace zorvik::services {
namespace {

// Starts fixture programs through the registry and judges them from both sides: by the lines each
// process logs about its arguments, environment, probes and hooks, and by the registry's entries
// and log records. A test prepares an extension with fixture(), starts it by id and reads its
// lines with seen(). Ports are handed out from first_port_ upwards, so the tests compare against
// that number. Hook deliveries run as jobs, and lifecycle_ must report them done before their
// effects are checked. Tests that need other options put a new registry into registry_ before the
// first start.
TEST_F(ExtensionRuntimeTest, HttpExtensionGetsItsPortEnvironmentAndNothingInherited) {
  fixture("web-tools", "http", R"("x":1)", {{"ai_api_key", "sk-1"}});
  // The entrypoint's own words come first, the port argument last.
  auto manifest = testing::FixtureManifest("web-tools", "http");
  // The replaced text is nine characters long. Three blanks before serve.js show that a run of
  // blanks separates words without producing empty arguments.
  manifest.replace(manifest.find("./fixture"), 9, "./fixture   serve.js");
  dirs_.write_manifest("web-tools", manifest);

  // A descriptor the panel holds without close-on-exec stays behind.
  const int held = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which a process has anyway, so only a higher
  // descriptor can show a leak.
  ASSERT_GE(held, 3);
  ASSERT_TRUE(registry().StartExtension("web-tools"));
  ::close(held);
  auto r = registry().GetRunning("web-tools");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, first_port_);
  const std::string p = std::to_string(first_port_);
  auto lines = seen("web-tools");
  EXPECT_TRUE(has_line(lines, "arg serve.js"));
  EXPECT_TRUE(has_line(lines, "arg --port=" + p));
  // Exactly two arguments, serve.js and the port; an empty word from the extra blanks would make
  // it more.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("arg "); }), 2);
  EXPECT_TRUE(has_line(lines, "env PORT=" + p));
  EXPECT_TRUE(has_line(lines, "env EXT_DATA_DIR=" + dirs_.runtime() + "/web-tools/data"));
  // The token the registry reports and the one in the environment must agree, as the process has
  // no other source for it here.
  EXPECT_TRUE(has_line(lines, "env EXT_SERVICE_TOKEN=" + r->service_token));
  EXPECT_TRUE(has_line(lines, "env AI_API_KEY=sk-1"));
  // Both the variable and the real working directory are checked, since changing one does not
  // change the other.
  EXPECT_TRUE(has_line(lines, "env PWD=" + dirs_.dir("web-tools")));
  EXPECT_TRUE(has_line(lines, "cwd " + dirs_.dir("web-tools")));
  // The fixture would log an fd line for a descriptor it inherited, such as the one held open
  // during the start.
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("fd ")) << l;
  EXPECT_TRUE(has_line(lines, "probe /health"));
  auto started = logs_.with_msg("extensions: started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("type").as_string(), "http");

  // A second start leaves the one process alone.
  ASSERT_TRUE(registry().StartExtension("web-tools"));
  // The same pid and a single started record show that the second call returned without launching
  // anything.
  EXPECT_EQ(registry().GetRunning("web-tools")->pid, r->pid);
  EXPECT_EQ(logs_.with_msg("extensions: started").size(), 1u);

  registry().StopAll();
  EXPECT_FALSE(registry().GetRunning("web-tools"));
  EXPECT_EQ(::kill(r->pid, 0), -1);  // killed and reaped
  EXPECT_EQ(logs_.with_msg("extensions: stopped").size(), 1u);
}

std::string upper_of(std::string s) {
  // The cast matters: toupper is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The variables the process was started with, by name.
std::map<std::string, std::string> environment_of(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& l : lines)
    if (l.starts_with("env ")) {
      // Splits at the first equals sign, so a value may contain more of them. For env PORT=1 the
      // sign is at index 8: the name is the four characters from index 4, the value starts at 9.
      const size_t eq = l.find('=');
      out[l.substr(4, eq - 4)] = l.substr(eq + 1);
    }
  return out;
}

// The panel's environment is replaced by a made-up one that mixes what may pass, what is secret
// and what the registry sets itself.
TEST_F(ExtensionRuntimeTest, TheProcessSeesNoneOfThePanelsConfiguration) {
  fixture("guest", "http", "", {{"ai_api_key", "sk-1"}});
  auto o = options();
  // Some names are near misses. LANGUAGE, PATHS and TZDIR resemble permitted names and must still
  // be dropped, while LC_ALL and LC_TIME pass. PWD, PORT and the two EXT_ entries must lose to the
  // registry's own values. The last two entries have no name or no equals sign and must be skipped
  // without disturbing the start.
  o.environment = std::vector<std::string>{
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/var/lib/zorvik", "LANG=de_DE.UTF-8",
      "LC_ALL=C.UTF-8", "LC_TIME=de_DE.UTF-8", "TZ=Europe/Berlin", "TMPDIR=/var/tmp/panel",
      "JWT_SECRET=panel-signing-secret", "DB_USER=zorvik", "DB_PASSWORD=db-pass",
      "DB_HOST=db.internal", "SMTP_USER=mailer", "SMTP_PASSWORD=smtp-pass",
      "OIDC_CLIENT_SECRET=oidc-secret", "LD_PRELOAD=/opt/evil.so", "PWD=/root", "PORT=1",
      "EXT_SERVICE_TOKEN=forged", "EXT_DATA_DIR=/etc", "LANGUAGE=de", "PATHS=x", "TZDIR=/x",
      "=odd", "NO_EQUALS_SIGN"};
  // The environment is part of the options, so it takes effect only with a new registry.
  registry_ = NewRegistry(o);
  ASSERT_TRUE(registry().StartExtension("guest"));
  auto env = environment_of(seen("guest"));
  // The complete set is listed and compared as a whole, so a variable that slips through fails the
  // test even if nobody thought to name it.
  const std::map<std::string, std::string> want = {
      {"AI_API_KEY", "sk-1"},
      {"EXT_DATA_DIR", dirs_.runtime() + "/guest/data"},
      {"EXT_SERVICE_TOKEN", registry().GetRunning("guest")->service_token},
      {"FIXTURE_LOG", dirs_.log("guest")},
      {"HOME", "/var/lib/zorvik"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"LC_TIME", "de_DE.UTF-8"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"PORT", std::to_string(first_port_)},
      {"PWD", dirs_.dir("guest")},
      {"TMPDIR", "/var/tmp/panel"},
      {"TZ", "Europe/Berlin"},
  };
  EXPECT_EQ(env, want);
}

TEST_F(ExtensionRuntimeTest, SettingsNeverTakeTheRegistrysOrTheLoadersVariables) {
  // Setting keys are upper-cased to form variable names, so Ld_Audit would become LD_AUDIT and
  // Home would become HOME. Mixed case must not get around the check.
  const ExtensionSettings reserved = {
      {"path", "/nonexistent-bin"}, {"ld_preload", "/opt/probe/evil.so"},
      {"ld_library_path", "/opt/probe"}, {"Ld_Audit", "/opt/probe/audit.so"},
      {"ext_service_token", "forged"}, {"port", "1234"}, {"Home", "/root"}, {"pwd", "/"},
      {"ext_data_dir", "/etc"}, {"ext_socket", "/tmp/elsewhere.sock"}};
  ExtensionSettings settings = reserved;
  // An ordinary setting as a control: it must arrive, or the test would also pass if no setting
  // were placed at all.
  settings["mode"] = "fast";
  fixture("probe-ext", "http", "", settings);
  // A native extension does get EXT_SOCKET, so here the registry's path has to win over the
  // setting; for http the variable must be absent.
  fixture("probe-native", "native", "", {{"ext_socket", "/tmp/elsewhere.sock"}, {"path", "/x"}});
  auto o = options();
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/lib/zorvik"};
  registry_ = NewRegistry(o);
  ASSERT_TRUE(registry().StartExtension("probe-ext"));
  ASSERT_TRUE(registry().StartExtension("probe-native"));

  auto env = environment_of(seen("probe-ext"));
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(env["HOME"], "/var/lib/zorvik");
  EXPECT_EQ(env["PWD"], dirs_.dir("probe-ext"));
  EXPECT_EQ(env["PORT"], std::to_string(first_port_));
  EXPECT_EQ(env["EXT_DATA_DIR"], dirs_.runtime() + "/probe-ext/data");
  EXPECT_EQ(env["EXT_SERVICE_TOKEN"], registry().GetRunning("probe-ext")->service_token);
  EXPECT_EQ(env["MODE"], "fast");
  // These names are tested with contains, because the square brackets used above would insert a
  // missing name into the map.
  for (auto name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "EXT_SOCKET"})
    EXPECT_FALSE(env.contains(name)) << name;
  // The port in the argument must match the one in the environment, not the 1234 from the setting.
  EXPECT_TRUE(has_line(seen("probe-ext"), "arg --port=" + std::to_string(first_port_)));
  auto native = environment_of(seen("probe-native"));
  EXPECT_EQ(native["EXT_SOCKET"], dirs_.runtime() + "/probe-native/data/s.sock");
  EXPECT_EQ(native["PATH"], "/usr/bin:/bin");

  // Each refused key is named once per start, as it is stored.
  auto refused = [&] {
    // A multiset keeps repeats, so a key warned twice in one start would show up as a difference.
    std::multiset<std::string> keys;
    // The native extension has refused settings too, so the records are filtered by id.
    for (auto& w : logs_.with_msg("extensions: setting not placed in environment"))
      if (w.at("id").as_string() == "probe-ext") keys.insert(std::string(w.at("key").as_string()));
    return keys;
  };
  std::multiset<std::string> want;
  for (const auto& [k, v] : reserved) want.insert(k);
  EXPECT_EQ(refused(), want);
  // Without this stop the next start would find the process running and return early, with no new
  // warnings.
  registry().StopExtension("probe-ext");
  ASSERT_TRUE(registry().StartExtension("probe-ext"));
  // Log records add up over the test: ten keys after the first start, each of them twice after the
  // second.
  for (const auto& [k, v] : reserved) want.insert(k);
  EXPECT_EQ(refused(), want);

  // They stay stored and readable.
  auto stored = GetSettings(pool(), key_, "probe-ext");
  ASSERT_TRUE(stored);
  for (const auto& [k, v] : reserved) EXPECT_EQ(stored->at(k), v) << k;
}

// Variables that make a shell, an interpreter or the C library load other
// code are withheld whatever the letter case of the setting; each is
// warned once per start and stays stored.
TEST_F(ExtensionRuntimeTest, SettingsNeverTakeTheVariablesThatLoadCode) {
  // Each name comes in lower case and in mixed case. Both spellings upper-case to the same
  // variable, yet they are separate stored settings.
  const std::pair<std::string, std::string> names[] = {
      {"bash_env", "Bash_Env"},         {"env", "eNv"},
      {"pythonstartup", "PythonStartup"}, {"pythonpath", "PythonPath"},
      {"node_options", "Node_Options"}, {"perl5opt", "Perl5Opt"},
      {"rubyopt", "RubyOpt"},           {"gconv_path", "GConv_Path"}};
  ExtensionSettings settings{{"mode", "fast"}};
  std::multiset<std::string> want;
  for (const auto& [lower, mixed] : names)
    for (const auto& key : {lower, mixed}) {
      // Each value carries a common path prefix, so it can be recognised later under whatever
      // variable name it might appear.
      settings[key] = "/opt/probe/" + key;
      // Eight names in two spellings give sixteen expected warnings.
      want.insert(key);
    }
  fixture("loader-probe", "http", "", settings);
  auto o = options();
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/lib/zorvik"};
  registry_ = NewRegistry(o);
  ASSERT_TRUE(registry().StartExtension("loader-probe"));
  auto env = environment_of(seen("loader-probe"));
  EXPECT_EQ(env["MODE"], "fast");
  // One lookup covers both spellings, since either would have ended up under the upper-case name.
  for (const auto& [lower, mixed] : names) EXPECT_FALSE(env.contains(upper_of(lower))) << lower;
  // Searches the values as well as the names, in case a refused setting were placed under a
  // different variable.
  for (const auto& [k, v] : env) EXPECT_EQ(v.find("/opt/probe/"), std::string::npos) << k;
  std::multiset<std::string> refused;
  for (auto& w : logs_.with_msg("extensions: setting not placed in environment"))
    if (w.at("id").as_string() == "loader-probe") refused.insert(std::string(w.at("key").as_string()));
  EXPECT_EQ(refused, want);
  auto stored = GetSettings(pool(), key_, "loader-probe");
  ASSERT_TRUE(stored);
  for (const auto& key : want) EXPECT_EQ(stored->at(key), "/opt/probe/" + key) << key;
}

// A service token is the installation's own: drawn once, kept sealed in
// its row, the same at every start, and nothing another extension knows.
TEST_F(ExtensionRuntimeTest, EachInstallationHasItsOwnSealedServiceToken) {
  fixture("tok-a", "http");
  fixture("tok-b", "native");
  ASSERT_TRUE(registry().StartExtension("tok-a"));
  ASSERT_TRUE(registry().StartExtension("tok-b"));
  const std::string a = registry().GetRunning("tok-a")->service_token;
  const std::string b = registry().GetRunning("tok-b")->service_token;
  // Sixty-four lower-case hex digits stand for 32 bytes.
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(environment_of(seen("tok-a"))["EXT_SERVICE_TOKEN"], a);
  EXPECT_EQ(environment_of(seen("tok-b"))["EXT_SERVICE_TOKEN"], b);
  // Derived from nothing the processes see: not from the signing secret.
  EXPECT_NE(a, crypto::SHA256Hex("registry-secret:ext-service:tok-a"));
  auto row = db::find<models::Extension>(pool(), std::string("tok-a"));
  ASSERT_TRUE(row);
  // The column must differ from the token and open to it with the key. A failed decryption gives
  // an empty text, which cannot equal a token.
  EXPECT_NE(row->service_token, a);
  EXPECT_EQ(crypto::Decrypt(key_, row->service_token).value_or(""), a);

  // A restart, and another registry on the same rows, give the same token.
  registry().StopAll();
  ASSERT_TRUE(registry().StartExtension("tok-a"));
  EXPECT_EQ(registry().GetRunning("tok-a")->service_token, a);
  registry().StopAll();
  // The new registry has no memory of earlier starts, so an equal token can only have come from
  // the row.
  registry_ = NewRegistry(options());
  ASSERT_TRUE(registry().StartExtension("tok-a"));
  EXPECT_EQ(registry().GetRunning("tok-a")->service_token, a);
  // The process has to be stopped before the row is changed, because a start of a running
  // extension would return without reading it.
  registry().StopAll();

  // A stored value this key does not open is replaced by a new secret.
  ASSERT_TRUE(pool().exec("UPDATE extensions SET service_token = 'not sealed' WHERE id = 'tok-a'"));
  ASSERT_TRUE(registry().StartExtension("tok-a"));
  const std::string again = registry().GetRunning("tok-a")->service_token;
  // An unreadable token does not block the start: a fresh one is drawn.
  EXPECT_NE(again, a);
  EXPECT_EQ(again.size(), 64u);
  row = db::find<models::Extension>(pool(), std::string("tok-a"));
  ASSERT_TRUE(row);
  // The replacement must also be written back sealed, otherwise the next start would draw yet
  // another one.
  EXPECT_EQ(crypto::Decrypt(key_, row->service_token).value_or(""), again);
}

TEST_F(ExtensionRuntimeTest, TakenPortIsSkippedAndCountsAsUsed) {
  // Occupies the port that would be handed out first, as an unrelated program could.
  ForeignListener other(first_port_);
  ASSERT_TRUE(other.bound);
  fixture("next-port", "http");
  ASSERT_TRUE(registry().StartExtension("next-port"));
  const int got = registry().GetRunning("next-port")->port;
  // Only a higher port is demanded, not the very next one, since other programs on the machine may
  // hold that too.
  EXPECT_GT(got, first_port_);
  auto lines = seen("next-port");
  EXPECT_TRUE(has_line(lines, "env PORT=" + std::to_string(got)));
  EXPECT_TRUE(has_line(lines, "arg --port=" + std::to_string(got)));
  auto skipped = logs_.with_msg("extensions: port in use, skipped");
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0].at("port").as_int64(), first_port_);
  // Nothing of ours reached the foreign listener.
  pollfd pf{other.fd, POLLIN, 0};
  // A listening socket becomes readable when a connection waits. Zero ready descriptors with no
  // timeout means that no probe went to the foreign program.
  EXPECT_EQ(::poll(&pf, 1, 0), 0);
}

TEST_F(ExtensionRuntimeTest, FailedStartsLeaveNoEntryAndUseUpTheirPort) {
  fixture("no-program", "http");
  auto manifest = testing::FixtureManifest("no-program", "http");
  // Points the entrypoint at a program that does not exist, so the start fails at exec, after a
  // port has been chosen.
  manifest.replace(manifest.find("./fixture"), 9, "./missing");
  dirs_.write_manifest("no-program", manifest);
  auto st = registry().StartExtension("no-program");
  ASSERT_FALSE(st);
  // The failure inside the new process comes back as the result of the call, with the word that
  // was run and the system's reason, and not as a later health timeout.
  EXPECT_EQ(st.error().message(), "start http extension: exec ./missing: no such file or directory");
  EXPECT_FALSE(registry().GetRunning("no-program"));

  fixture("after", "http");
  ASSERT_TRUE(registry().StartExtension("after"));
  // The failed start consumed first_port_, and the next extension gets a higher one although
  // nothing listens on the first.
  EXPECT_GT(registry().GetRunning("after")->port, first_port_);

  // Two further failures are kept apart by their messages: an id with no row is not found, while a
  // row with no folder fails on its manifest.
  st = registry().StartExtension("not-there");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("extension not-there not found: ")) << st.error().message();

  row("no-folder", "http");
  st = registry().StartExtension("no-folder");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "parse manifest for no-folder: read manifest: open " +
                                      dirs_.dir("no-folder") +
                                      "/manifest.json: no such file or directory");
}

// Status 204 also means success in HTTP, but the health check accepts nothing except 200.
TEST_F(ExtensionRuntimeTest, OnlyStatus200IsHealthyAndAnUnhealthyProcessIsKilled) {
  fixture("sick", "http", "", {{"fixture_health_status", "204"}});
  auto st = registry().StartExtension("sick");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "health check failed for sick: extension did not become healthy within 2s");
  EXPECT_FALSE(registry().GetRunning("sick"));
  auto lines = seen("sick", "probe /health", 2);
  // At least two probes show that a wrong status is tried again until the time is up, not taken as
  // final.
  EXPECT_GE(std::count(lines.begin(), lines.end(), "probe /health"), 2);
  // Killed: once its waiter is joined, its port is free again.
  registry().StopAll();
  // Binding the port works only if the killed process no longer holds it.
  ForeignListener after(first_port_);
  EXPECT_TRUE(after.bound);

  // Native without a socket never becomes healthy either.
  dirs_.add("no-socket", testing::FixtureManifest("no-socket", "native", "", ""), ZORVIK_EXT_FIXTURE);
  row("no-socket", "native");
  st = registry().StartExtension("no-socket");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "health check failed for no-socket: extension did not become healthy within 2s");
}

// Validation refuses an http manifest without a health check, but the registry still starts one
// from the folder and falls back to /health.
TEST_F(ExtensionRuntimeTest, ManifestWithoutHealthCheckIsProbedAtHealth) {
  fixture("plain", "http");
  auto manifest = testing::FixtureManifest("plain", "http");
  // The 25 characters include the leading comma, so the JSON stays valid once they are cut out.
  manifest.replace(manifest.find(R"(,"health_check":"/health")"), 25, "");
  dirs_.write_manifest("plain", manifest);
  ASSERT_TRUE(registry().StartExtension("plain"));
  EXPECT_TRUE(has_line(seen("plain"), "probe /health"));
}

TEST_F(ExtensionRuntimeTest, NativeExtensionOnItsSocketGetsHooksThere) {
  fixture("local-sock", "native", R"("hooks":{"on_login":true})");
  ASSERT_TRUE(registry().StartExtension("local-sock"));
  auto r = registry().GetRunning("local-sock");
  ASSERT_TRUE(r);
  // A native extension talks over its socket: it gets port 0 and no port argument.
  EXPECT_EQ(r->port, 0);
  auto lines = seen("local-sock");
  EXPECT_TRUE(has_line(lines, "env EXT_SOCKET=" + dirs_.runtime() + "/local-sock/data/s.sock"));
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("arg "); }));
  // Fire hands the delivery to a job, so the process's lines mean nothing until wait_jobs returns.
  registry().Fire("on_login", R"({"user_id":1,"email":"a@b.example","role":"admin","ip":"::1"})");
  ASSERT_TRUE(lifecycle_->wait_jobs(std::chrono::seconds(10)));
  // A logged hook line holds the path, the content type and the body. The payload must arrive
  // exactly as it was given to Fire.
  EXPECT_TRUE(has_line(seen("local-sock", "hook "),
                       R"(hook /hooks/on_login application/json {"user_id":1,"email":"a@b.example","role":"admin","ip":"::1"})"));
}

// Four extensions cover the outcomes: hook-a accepts, hook-b subscribes to both events but answers
// 404, hook-off lists the event as false, and hook-slow answers on_login only after four seconds.
TEST_F(ExtensionRuntimeTest, HooksGoToSubscribersOnlyAndFailuresAreLogged) {
  fixture("hook-a", "http", R"("hooks":{"on_site_created":true})");
  fixture("hook-b", "http", R"("hooks":{"on_site_created":true,"on_login":true})",
          {{"fixture_hook_status", "404"}});
  fixture("hook-off", "http", R"("hooks":{"on_site_created":false})");
  fixture("hook-slow", "http", R"("hooks":{"on_login":true})", {{"fixture_hook_delay_ms", "4000"}});
  for (auto id : {"hook-a", "hook-b", "hook-off", "hook-slow"}) ASSERT_TRUE(registry().StartExtension(id)) << id;

  const std::string payload = R"({"site_id":7,"domain":"shop.example"})";
  registry().Fire("on_site_created", payload);
  ASSERT_TRUE(lifecycle_->wait_jobs(std::chrono::seconds(10)));
  const std::string want = "hook /hooks/on_site_created application/json " + payload;
  for (auto id : {"hook-a", "hook-b"}) {
    auto lines = testing::ReadLines(dirs_.log(id));
    // Exactly one delivery each: the 404 from hook-b does not cause a second attempt.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << id;
  }
  for (const auto& l : testing::ReadLines(dirs_.log("hook-off"))) EXPECT_FALSE(l.starts_with("hook ")) << l;
  auto refused = logs_.with_msg("extensions: hook returned error");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].at("ext").as_string(), "hook-b");
  EXPECT_EQ(refused[0].at("status").as_int64(), 404);
  // An answer with an error status still counts as delivered, so it is logged under its own
  // message and not as a failed delivery.
  EXPECT_TRUE(logs_.with_msg("extensions: hook delivery failed").empty());

  // Too slow: the delivery gives up after its limit.
  registry().Fire("on_login", R"({"user_id":1})");
  ASSERT_TRUE(lifecycle_->wait_jobs(std::chrono::seconds(10)));
  auto failed = logs_.with_msg("extensions: hook delivery failed");
  // Both hook-b and hook-slow receive on_login, but only the slow one counts as a failure. The
  // limit must therefore lie below the four-second delay.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("ext").as_string(), "hook-slow");
  EXPECT_EQ(failed[0].at("hook").as_string(), "on_login");

  // A process that died stays in the table; its hooks fail and are logged.
  auto a = registry().GetRunning("hook-a");
  // Kills the process behind the registry's back, as a crash would, without going through
  // StopExtension.
  ASSERT_EQ(::kill(a->pid, SIGKILL), 0);
  (void)testing::Eventually([&] { return ::kill(a->pid, 0) != 0; }, std::chrono::seconds(5));
  // The entry has to remain for the next part, because Fire picks its targets from the running
  // entries.
  EXPECT_TRUE(registry().GetRunning("hook-a"));
  registry().Fire("on_site_created", payload);
  ASSERT_TRUE(lifecycle_->wait_jobs(std::chrono::seconds(10)));
  failed = logs_.with_msg("extensions: hook delivery failed");
  // One failure from hook-slow and one from the dead hook-a. Again the 404 from hook-b is not
  // among them.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].at("ext").as_string(), "hook-a");

  // A payload that is no JSON object is sent to no one.
  registry().Fire("on_site_created", "not json");
  // One record per subscriber: hook-a, dead but still listed, and hook-b.
  EXPECT_EQ(logs_.with_msg("extensions: marshal hook payload").size(), 2u);
}

TEST_F(ExtensionRuntimeTest, LoadAllStartsEnabledRowsAndSkipsMissingFolders) {
  fixture("enabled-one", "http", "", {}, true);
  fixture("disabled-one", "http");
  // An enabled row with no folder behind it, such as a database restored without its files.
  row("gone-away", "http", true);
  registry().LoadAll();
  EXPECT_TRUE(registry().GetRunning("enabled-one"));
  EXPECT_FALSE(registry().GetRunning("disabled-one"));
  EXPECT_FALSE(registry().GetRunning("gone-away"));
  auto missing = logs_.with_msg("extensions: manifest missing — extension skipped until installed");
  // The missing folder is reported once and does not keep enabled-one from starting.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].at("id").as_string(), "gone-away");
  auto loaded = logs_.with_msg("extensions: loaded all enabled extensions");
  ASSERT_EQ(loaded.size(), 1u);
  // The count is that of the enabled rows, gone-away included, and not of the processes started:
  // two rows here, one process.
  EXPECT_EQ(loaded[0].at("count").as_int64(), 2);
}

// A block is returned only if its extension runs and names a permission field. Of the three, pkg-a
// meets both conditions, pkg-b runs with an empty field, and pkg-c has a field but was not
// started.
TEST_F(ExtensionRuntimeTest, PackageFormBlocksOfRunningExtensionsWithAPermissionField) {
  fixture("pkg-a", "http",
          R"("ui":{"package_settings":{"title":{"en":"A"},"permission":{"field":"perm_a"},)"
          R"("limits":[{"field":"max_a","zero_unlimited":true}]}})");
  fixture("pkg-b", "http",
          R"("ui":{"package_settings":{"category":"ai","permission":{"field":""}}})");
  fixture("pkg-c", "http", R"("ui":{"package_settings":{"category":"ai","permission":{"field":"perm_c"}}})");
  ASSERT_TRUE(registry().StartExtension("pkg-a"));
  ASSERT_TRUE(registry().StartExtension("pkg-b"));
  auto blocks = registry().ActiveToolkitPackageSettings();
  ASSERT_EQ(blocks.size(), 1u);  // pkg-c is not running
  // The block is the manifest's own with the extension id put in front. The manifest of pkg-a
  // gives no category, so the block reads extension, and the labels and description it leaves out
  // appear as null.
  EXPECT_EQ(json::encode(blocks[0]),
            R"({"extension_id":"pkg-a","category":"extension","title":{"en":"A"},"description":null,)"
            R"("permission":{"field":"perm_a","label":null},)"
            R"("limits":[{"field":"max_a","label":null,"zero_unlimited":true}]})");
}

}  // namespace
}  // namespace zorvik::services
