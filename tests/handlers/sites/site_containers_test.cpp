// Container sites and the image hub: the deploy request's rules, the deploy
// and its state through the assembled API against a stand-in agent, and the
// hub against a stand-in repository index.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/sites/container_hub.h"
#include "handlers/sites/site_containers.h"
#include "handlers/sites/sites_fixture.h"
#include "agent/resolver.h"
#include "models/notify.h"
#include "models/sites.h"
#include "services/containers/containers.h"
#include "services/extensions/extension_settings.h"
#include "support/loopback.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// The text before the first slash counts as a registry only if it looks like a host:
// "localhost:5000" has a port, "Registry.Example.COM" has dots, and "localhost" is taken by name.
// "myorg" is none of these, so "myorg/app" gets the default. The registry keeps its letter case
// here; ignoring case is left to the allow list.
TEST(ContainerImages, RegistryOfAReferenceAndTheAllowList) {
  struct Case {
    std::string image, registry;
  };
  const Case cases[] = {
      {"nginx", "docker.io"},
      {"myorg/app", "docker.io"},
      {"localhost:5000/app", "localhost:5000"},
      {"localhost/app", "localhost"},
      {"Registry.Example.COM/team/app:1", "Registry.Example.COM"},
      {"", "docker.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::imageRegistry(c.image, "docker.io"), c.registry);

  // Entries are split at commas, trimmed and compared without regard to letter case, so "
  // registry.example.com " matches "REGISTRY.example.com".
  EXPECT_TRUE(services::registryAllowed("ghcr.io, registry.example.com ", "REGISTRY.example.com"));
  EXPECT_FALSE(services::registryAllowed("ghcr.io", "docker.io"));
  // A list that holds only a comma names no registry, yet it is not read as "no list, everything
  // goes": docker.io is refused.
  EXPECT_FALSE(services::registryAllowed(",", "docker.io"));
  EXPECT_TRUE(services::registryAllowed("ghcr.io,docker.io", "docker.io"));

  // The empty reference passes this check, so a caller that needs an image has to ask for one
  // itself.
  for (std::string ok : std::vector<std::string>{"", "nginx", "ghcr.io/org/app:1.2", "app@sha256:abc", "localhost:5000/a_b-c"})
    EXPECT_TRUE(services::validImageReference(ok)) << ok;
  // The explicit length 3 keeps the NUL byte in the last string. Built from the literal alone, it
  // would end at "a", which is a valid name.
  for (std::string bad : std::vector<std::string>{"nginx latest", "nginx\n", "-x", "/app", "a;b", "$(id)", std::string("a\0b", 3)})
    EXPECT_FALSE(services::validImageReference(bad)) << bad;
}

TEST(ContainerDeployInput, EachScopeSendsWhatItMay) {
  models::Site site{.linux_username = "web_1_box"};
  struct Case {
    std::string scope;
    handlers::containerDeployRequest in;
    std::string want;  // the refusal's error, or "volume|env|force"
  };
  // Rows that set neither a port nor a valid path, variable or image are refused for the latter,
  // so the port is checked last. The customer's 240 bytes become 269 once the 29 bytes of
  // "/var/www/customers/web_1_box/" stand in front of them, so the length has to be judged on the
  // joined path. An image of 2 + 253 = 255 characters passes and one of 256 does not. Force
  // survives for reseller and admin but is dropped for the customer, and a variable without a
  // value is accepted from the admin.
  const Case cases[] = {
      {"customer", {.volume_path = "/etc"}, "invalid_volume_path"},
      {"customer", {.volume_path = "data/../../etc"}, "invalid_volume_path"},
      {"customer", {.volume_path = ".."}, "invalid_volume_path"},
      {"customer", {.volume_path = "data/"}, "invalid_volume_path"},
      {"reseller", {.volume_path = "a\nb"}, "invalid_volume_path"},
      {"customer", {.volume_path = std::string(240, 'v')}, "invalid_volume_path"},
      {"customer",
       {.internal_port = 80, .env = {"A=1", "B_2=x y"}, .volume_path = "data/db", .force = true},
       "/var/www/customers/web_1_box/data/db|A=1,B_2=x y|0"},
      {"reseller", {.internal_port = 80, .force = true}, "||1"},
      {"customer", {.env = {"NOVALUE"}}, "invalid_env"},
      {"customer", {.env = {"A=1\nB=2"}}, "invalid_env"},
      {"reseller", {.env = {"1A=x"}}, "invalid_env"},
      {"customer", {.image = "nginx latest"}, "invalid_image"},
      {"admin",
       {.internal_port = 80, .env = {"PATH_ONLY"}, .volume_path = "/srv/shared", .force = true},
       "/srv/shared|PATH_ONLY|1"},
      {"admin", {.volume_path = std::string("/srv\0x", 6)}, "invalid_volume_path"},
      {"admin", {.env = {"A=1\nB=2"}}, "invalid_env"},
      {"admin", {.volume_path = "/" + std::string(255, 'v')}, "invalid_volume_path"},
      // The port the container listens on, and an image reference that fits
      // its column.
      {"admin", {.internal_port = 0}, "invalid_internal_port"},
      {"admin", {.internal_port = -1}, "invalid_internal_port"},
      {"customer", {.internal_port = 65536}, "invalid_internal_port"},
      {"reseller", {.internal_port = 1}, "||0"},
      {"customer", {.internal_port = 65535}, "||0"},
      {"admin", {.image = "a/" + std::string(253, 'b'), .internal_port = 80}, "||0"},
      {"admin", {.image = "a/" + std::string(254, 'b'), .internal_port = 80}, "invalid_image"},
      {"customer", {.image = std::string(5000, 'n'), .internal_port = 80}, "invalid_image"},
  };
  for (const auto& c : cases) {
    services::ContainerDeployInput out;
    // An empty result means the input was accepted and `out` holds what will be sent; otherwise
    // the refusal's error is what the row compares.
    auto refusal = handlers::containerDeployInput(c.in, c.scope, site, out);
    std::string got;
    if (refusal) {
      got = std::string(refusal->error);
    } else {
      got = out.volume_path + "|";
      // The comma goes before each entry but the first, so {"A=1", "B_2=x y"} becomes "A=1,B_2=x
      // y" and an empty list leaves nothing between the two bars.
      for (size_t i = 0; i < out.env.size(); ++i) got += (i ? "," : "") + out.env[i];
      got += out.force ? "|1" : "|0";
    }
    EXPECT_EQ(got, c.want) << c.scope << " " << c.in.volume_path;
  }
  // Without a plain Linux user there is no home to take a path under.
  services::ContainerDeployInput out;
  EXPECT_TRUE(handlers::containerDeployInput({.volume_path = "data"}, "customer",
                                             models::Site{.linux_username = "../x"}, out));
}

// Records the notification events the deploy raises.
struct Notified : Raised {
  std::vector<std::string> events;  // "event count|message|link"
  void Notify(std::string_view event, std::optional<uint64_t> customer, std::string_view language,
              const std::map<std::string, std::string>& vars) override {
    // The deploy raises its event from a background job while the test body runs on its own
    // thread. The test takes the same `mu` before it reads `events`.
    std::lock_guard lock(mu);
    // `at` throws if a variable is missing, so an event has to carry count, message and link to be
    // recorded at all.
    events.push_back(std::string(event) + " " + (customer ? "customer" : "none") + " " +
                     std::string(language) + " " + vars.at("count") + "|" + vars.at("message") +
                     "|" + vars.at("link"));
  }
};

// Holds the agent's deploy answer until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Nothing sets this back to false: once released, the gate lets each later call through at once.
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return open; });
  }
};

class ContainerTest : public SitesTest {
 protected:
  // Puts the recorder in the place of the event emitter, so that what a deploy raises ends up in
  // `notified_->events`.
  void configure(config::Config& cfg) override {
    SitesTest::configure(cfg);
    services::PublishEventEmitter(*services_, notified_);
  }
  void SetUp() override {
    SitesTest::SetUp();
    // Settings left by another test would change the outcome here: a stored registry allow list,
    // for example, would refuse the plain "nginx" images. Emptying audit_logs lets a test expect
    // exactly one entry.
    ASSERT_TRUE(pool().exec("TRUNCATE extensions, extension_settings, audit_logs RESTART IDENTITY CASCADE"));
    auto reseller = h_.reseller();
    reseller_auth_ = bearer_of(reseller.user_id);
    o_ = owner(reseller.id);
    // The permission opens the container routes for the customer. The two limits come back in the
    // agent's request as "memory_mb":512 and "cpus":2.
    ASSERT_TRUE(pool().exec(
        "UPDATE packages SET perm_docker = true, max_container_ram_mb = 512, "
        "max_container_cpus = 2 WHERE id = $1",
        {o_.sub.package_id}));
    box_ = stored_site(o_, "box.example", "web_1_box");
    // Both columns are needed for a deploy: without the type the site is refused as
    // not_a_container, and with port 0 as no_app_port. The port is what the agent receives as
    // host_port.
    ASSERT_TRUE(pool().exec("UPDATE sites SET app_type = 'container', app_port = 3007 WHERE id = $1",
                            {box_.id}));
    // Stays without the container type on purpose, for the not_a_container refusals.
    php_ = stored_site(o_, "php.example", "web_1_php");
  }
  // Adds the extension's row first and then its settings. A failed ASSERT in here leaves only this
  // helper, and the test body goes on.
  void docker_settings(const services::ExtensionSettings& values) {
    models::Extension e{.id = "docker-runtime", .name = "{}", .version = "1", .type = "native"};
    EXPECT_TRUE(db::insert(pool(), e));
    ASSERT_TRUE(services::SaveSettings(pool(), test_secret_key(), "docker-runtime", values));
  }
  // The prefix picks the scope: "/admin", "/reseller", or an empty one for the customer's own
  // routes. `op` may carry a query, as in "logs?lines=2001".
  std::string path(std::string_view prefix, uint64_t id, std::string_view op) {
    return std::string(prefix) + "/sites/" + std::to_string(id) + "/container/" + std::string(op);
  }
  // Reads the state through the admin route, whoever started the deploy. If "data" is not an
  // object, an empty one is returned, so the caller's comparison fails and not the access.
  boost::json::object state(uint64_t id) {
    auto r = admin("GET", "/sites/" + std::to_string(id) + "/container/deploy-state");
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    return o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }
  // Reads the row afresh on each call, since `box_` keeps the values from before the updates in
  // SetUp. A missing row gives an empty Site.
  Site row(uint64_t id) { return db::find<Site>(pool(), id).value_or(Site{}); }

  std::shared_ptr<Notified> notified_ = std::make_shared<Notified>();
  Owner o_;
  Site box_, php_;
  std::string reseller_auth_;
};

TEST_F(ContainerTest, DeployAnswersAtOnceAndItsStateEndsDoneWithTheRowWritten) {
  // The spaces around "block" are meant: the agent has to receive the trimmed value.
  docker_settings({{"container_cve_gate", " block "}, {"container_isolation", "gvisor"}});
  Gate gate;
  agent_.handle([&](const AgentCall& call) {
    // Only the deploy call waits at the gate; other agent calls get the default reply at once.
    if (call.path != "/api/v1/sites/web_1_box/container/deploy") return AgentReply{};
    gate.wait();
    return AgentReply{.body = R"({"data":{"host_port":3007,"scan":{"critical":2,"high":1}}})"};
  });
  const std::string id = std::to_string(box_.id);
  // A site that has had no deploy reports "idle" and not an error.
  EXPECT_EQ(text(state(box_.id)["state"]), "idle");
  auto r = admin("POST", "/sites/" + id + "/container/deploy",
                 R"({"image":"nginx:1.27","internal_port":80,"env":["A=1","B=two words"],)"
                 R"("volume_path":"/srv/data","force":true})");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"state":"deploying"},"error":null,"message":"Bereitstellung gestartet"})");
  // The gate is still closed, so the job cannot have finished. In this phase the state has no
  // message and no scan.
  EXPECT_EQ(boost::json::serialize(state(box_.id)), R"({"state":"deploying"})");
  // Nothing is stored before the agent has deployed.
  EXPECT_EQ(row(box_.id).app_command, "");
  gate.release();
  // The release has to come first, because the job sits in the agent's answer until then. The row,
  // the event and the audit entry follow that answer, so reading them before the jobs are done
  // would be a race.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));

  auto done = state(box_.id);
  EXPECT_EQ(text(done["state"]), "done");
  EXPECT_EQ(text(done["message"]), "Container bereitgestellt");
  EXPECT_EQ(done["scan"].as_object()["critical"].as_int64(), 2);
  auto s = row(box_.id);
  EXPECT_EQ(s.app_command, "nginx:1.27");
  // The list is stored in one column, joined by newlines. That is why a newline inside an entry is
  // refused: "A=1\nB=2" would come back as two variables.
  EXPECT_EQ(s.app_env, "A=1\nB=two words");
  EXPECT_EQ(s.app_internal_port, 80);
  EXPECT_EQ(s.app_volume_path, "/srv/data");

  auto sent = calls("POST", "/api/v1/sites/web_1_box/container/deploy");
  ASSERT_EQ(sent.size(), 1u);
  // The body is put together from four sources: image, port, env, volume and force from the
  // request, host_port from the site, the limits from the package, cve_gate and isolation from the
  // extension's settings. It is compared as text, so the order of the fields counts too.
  EXPECT_EQ(sent[0].body,
            R"({"image":"nginx:1.27","internal_port":80,"host_port":3007,"env":["A=1","B=two words"],)"
            R"("memory_mb":512,"cpus":2,"cve_gate":"block","force":true,"volume_path":"/srv/data",)"
            R"("isolation":"gvisor"})");
  {
    std::lock_guard lock(notified_->mu);
    // The count is 2 because only critical findings are counted; the one of level high is left
    // out. The event names no customer and is written in German.
    EXPECT_EQ(notified_->events,
              (std::vector<std::string>{"container_vulnerability_detected none de 2|box.example: 2 "
                                        "kritische CVE(s) im Container-Image nginx:1.27|/ext/docker-runtime"}));
  }
  // In PostgreSQL a null in any joined column makes the whole text null, so this one comparison
  // also shows that all three columns are filled.
  auto audit = pool().exec(
      "SELECT resource_id::text || ' ' || resource_name || ' ' || details FROM audit_logs "
      "WHERE action = 'deploy' AND resource_type = 'container'");
  ASSERT_TRUE(audit && audit->size() == 1);
  EXPECT_EQ(audit->get<std::string>(0, 0), id + " box.example nginx:1.27");

  // The stored deploy is what a restore sends again.
  auto client = services_->resolver->ForServer(web_.id);
  ASSERT_TRUE(client);
  gate.release();
  // The call is given the stored row and not the request, yet the two bodies must match in full,
  // "force":true included.
  ASSERT_TRUE(services::redeployContainerFromSite(CallContext::background(), pool(),
                                                  test_secret_key(), **client, s));
  sent = calls("POST", "/api/v1/sites/web_1_box/container/deploy");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
}

TEST_F(ContainerTest, AFailedDeployLeavesTheRowAndReportsTheAgentsText) {
  // Values that differ from the request show that the row was left alone; with empty columns, a
  // row that was cleared would look the same.
  ASSERT_TRUE(pool().exec(
      "UPDATE sites SET app_command = 'old:1', app_internal_port = 8080 WHERE id = $1", {box_.id}));
  agent_.on("POST", "/api/v1/sites/web_1_box/container/deploy",
            {.status = 422, .body = R"({"error":"cve gate"})"});
  auto r = as(o_.auth, "POST", path("", box_.id, "deploy"),
              R"({"image":"new:2","internal_port":80,"force":true,"volume_path":"data"})");
  // The agent's refusal comes after the answer, so the caller still gets 202 and learns of the
  // failure from the state.
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
  auto st = state(box_.id);
  EXPECT_EQ(text(st["state"]), "error");
  EXPECT_EQ(text(st["message"]),
            "agent: request POST /api/v1/sites/web_1_box/container/deploy returned HTTP 422: "
            R"({"error":"cve gate"})");
  EXPECT_FALSE(st.contains("scan"));
  EXPECT_EQ(row(box_.id).app_command, "old:1");
  EXPECT_EQ(row(box_.id).app_internal_port, 8080);
  // The customer's force is not sent; the volume lies in the site's home;
  // without settings the extension's defaults go with it.
  auto sent = calls("POST", "/api/v1/sites/web_1_box/container/deploy");
  ASSERT_EQ(sent.size(), 1u);
  auto body = boost::json::parse(sent[0].body).as_object();
  // The field is left out altogether and not sent as false.
  EXPECT_FALSE(body.contains("force"));
  EXPECT_EQ(text(body["volume_path"]), "/var/www/customers/web_1_box/data");
  EXPECT_EQ(text(body["cve_gate"]), "off");
  EXPECT_EQ(text(body["isolation"]), "standard");
}

TEST_F(ContainerTest, RefusedDeploysReachNoAgentAndChangeNoState) {
  // The outer spaces are trimmed, but the text between the entries stays as it was typed. That is
  // why the refusal below reads "ghcr.io , Registry.Example.com".
  docker_settings({{"container_registry_allowlist", " ghcr.io , Registry.Example.com "}});
  const std::string deploy = path("", box_.id, "deploy");
  struct Case {
    std::string auth, path, body, want;
  };
  // The rows also fix the order of the checks. The first has an image from an unlisted registry
  // but is refused for its volume, so the input is checked before the allow list. The last has no
  // port but is refused as not_a_container, so the kind of site is checked before the input.
  const Case cases[] = {
      {o_.auth, deploy, R"({"image":"nginx","volume_path":"/etc"})",
       "400 invalid_volume_path | Ungültiger Volume-Pfad"},
      {o_.auth, deploy, R"({"image":"ghcr.io/a/b","env":["X"]})",
       "400 invalid_env | Ungültige Umgebungsvariable"},
      {o_.auth, deploy, R"({"image":"ghcr.io/a/b","internal_port":"80"})", "400 "},
      {o_.auth, deploy, R"({"image":"ghcr.io/a/b"})",
       "400 invalid_internal_port | Interner Port muss zwischen 1 und 65535 liegen"},
      {o_.auth, deploy, R"({"image":"ghcr.io/a/b","internal_port":-1})",
       "400 invalid_internal_port | Interner Port muss zwischen 1 und 65535 liegen"},
      {o_.auth, deploy, R"({"image":"ghcr.io/a/b","internal_port":65536})",
       "400 invalid_internal_port | Interner Port muss zwischen 1 und 65535 liegen"},
      {o_.auth, deploy, R"({"image":"ghcr.io/)" + std::string(5000, 'a') + R"(","internal_port":80})",
       "400 invalid_image | Image-Referenz zu lang (höchstens 255 Zeichen)"},
      {o_.auth, deploy, R"({"image":"nginx","internal_port":80})",
       "403 registry_not_allowed | Registry „docker.io“ ist nicht erlaubt. Erlaubt: ghcr.io , "
       "Registry.Example.com"},
      {reseller_auth_, "/reseller" + deploy, R"({"image":"myorg/app","internal_port":80})",
       "403 registry_not_allowed | Registry „docker.io“ ist nicht erlaubt. Erlaubt: ghcr.io , "
       "Registry.Example.com"},
      {auth_, "/admin" + path("", php_.id, "deploy"), R"({"image":"ghcr.io/a/b"})",
       "400 not_a_container | Diese Website ist kein Container"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : cases) {
    auto got = head(as(c.auth, "POST", c.path, c.body));
    // Only the start is compared, so the row "400 " accepts whatever error text follows the
    // status.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body;
  }
  // The refusals must leave no "error" or "deploying" behind: the state changes only once a deploy
  // has been accepted.
  EXPECT_EQ(text(state(box_.id)["state"]), "idle");
  // Image, port and registry are all in order here, so the missing host port is the one thing left
  // to refuse.
  ASSERT_TRUE(pool().exec("UPDATE sites SET app_port = 0 WHERE id = $1", {box_.id}));
  EXPECT_EQ(head(as(o_.auth, "POST", deploy, R"({"image":"ghcr.io/a/b","internal_port":80})")),
            "400 no_app_port | Der Website ist kein Container-Port zugewiesen");
  EXPECT_TRUE(agent_.calls().empty());
  // The next deploy is meant to reach the agent, so calls are allowed again.
  agent_.strict(false);

  // A listed registry passes whatever its letter case.
  agent_.on("POST", "/api/v1/sites/web_1_box/container/deploy", {.body = R"({"data":{"host_port":3007}})"});
  ASSERT_TRUE(pool().exec("UPDATE sites SET app_port = 3007 WHERE id = $1", {box_.id}));
  EXPECT_EQ(as(o_.auth, "POST", deploy, R"({"image":"registry.example.COM/team/app","internal_port":80})").status,
            202);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
  EXPECT_EQ(text(state(box_.id)["state"]), "done");
}

TEST_F(ContainerTest, OperationsOfAllThreeScopes) {
  agent_.on("GET", "/api/v1/sites/web_1_box/container/status",
            {.body = R"({"data":{"exists":true,"status":"running","health":"healthy",)"
                     R"("since":"t","gvisor":true}})"});
  agent_.on("GET", "/api/v1/sites/web_1_box/container/logs", {.body = R"({"data":{"logs":"l1\nl2"}})"});
  agent_.on("GET", "/api/v1/sites/web_1_box/container/images",
            {.body = R"({"data":[{"name":"nginx:1","size":10,"created":5}]})"});
  agent_.on("POST", "/api/v1/sites/web_1_box/container/images/prune",
            {.body = R"({"data":{"output":"freed 1 MB"}})"});
  struct Scope {
    std::string prefix, auth;
  };
  // The same site is used through all three prefixes, and each pass expects the same bodies, so
  // the scopes may differ in who gets in but not in what they answer.
  const Scope scopes[] = {{"/admin", auth_}, {"/reseller", reseller_auth_}, {"", o_.auth}};
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.prefix);
    auto r = as(s.auth, "GET", path(s.prefix, box_.id, "status"));
    EXPECT_EQ(r.body, R"({"data":{"exists":true,"status":"running","health":"healthy","since":"t",)"
                      R"("gvisor":true},"error":null,"message":"OK"})");
    // 2001 lines are more than the route accepts. The request is still answered, but the agent is
    // asked for 200, as the queries collected below show.
    r = as(s.auth, "GET", path(s.prefix, box_.id, "logs?lines=2001"));
    EXPECT_EQ(r.body, R"({"data":{"logs":"l1\nl2"},"error":null,"message":"OK"})");
    r = as(s.auth, "GET", path(s.prefix, box_.id, "images"));
    EXPECT_EQ(r.body, R"({"data":[{"name":"nginx:1","size":10,"created":5}],"error":null,"message":"OK"})");
    r = as(s.auth, "POST", path(s.prefix, box_.id, "images/prune"));
    EXPECT_EQ(r.body,
              R"({"data":{"output":"freed 1 MB"},"error":null,"message":"Nicht genutzte Images entfernt"})");
    r = as(s.auth, "POST", path(s.prefix, box_.id, "control"), R"({"action":"restart"})");
    EXPECT_EQ(r.body, R"({"data":{"action":"restart"},"error":null,"message":"OK"})");
    r = as(s.auth, "GET", path(s.prefix, box_.id, "deploy-state"));
    EXPECT_EQ(r.body, R"({"data":{"state":"idle"},"error":null,"message":"OK"})");
  }
  std::vector<std::string> asked;
  for (auto& c : calls("GET", "/api/v1/sites/web_1_box/container/logs")) asked.push_back(c.query);
  // One entry for each of the three scopes.
  EXPECT_EQ(asked, (std::vector<std::string>(3, "lines=200")));
  auto control = calls("POST", "/api/v1/sites/web_1_box/container/control");
  ASSERT_EQ(control.size(), 3u);
  EXPECT_EQ(control[0].body, R"({"action":"restart"})");

  agent_.on("GET", "/api/v1/sites/web_1_box/container/status", {.status = 500, .body = "down"});
  // A failing agent becomes a 502 whatever status it gave. The agent's text goes into the error
  // and the readable sentence into the message.
  EXPECT_EQ(head(admin("GET", "/sites/" + std::to_string(box_.id) + "/container/status")),
            "502 agent: request GET /api/v1/sites/web_1_box/container/status returned HTTP 500: "
            "down | Status nicht abrufbar");
  // The unknown action is not stopped on the way: it is passed to the agent, and the agent's 400
  // comes back as a 502.
  agent_.on("POST", "/api/v1/sites/web_1_box/container/control", {.status = 400, .body = "no"});
  EXPECT_EQ(head(admin("POST", "/sites/" + std::to_string(box_.id) + "/container/control",
                       R"({"action":"explode"})")),
            "502 agent: request POST /api/v1/sites/web_1_box/container/control returned HTTP 400: "
            "no | Aktion fehlgeschlagen");
}

TEST_F(ContainerTest, TheSiteIsFoundBeforeItsOwnSubscriptionIsGated) {
  auto other_reseller = h_.reseller();
  // Created without the reseller, so this customer's site is foreign both to the fixture's
  // reseller and to the fixture's customer.
  auto loner = owner();
  auto loner_box = stored_site(loner, "loner.example", "web_9_box");
  ASSERT_TRUE(pool().exec("UPDATE sites SET app_type = 'container', app_port = 3009 WHERE id = $1",
                          {loner_box.id}));
  // The caller's second subscription, suspended, holds another box.
  auto pkg = db::find<models::Package>(pool(), o_.sub.package_id).value();
  auto suspended = h_.subscription(o_.customer, pkg);
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1", {suspended.id}));
  auto parked = stored_site(o_, "parked.example", "web_1_parked");
  // `stored_site` puts the site under the owner's active subscription, so it has to be moved to
  // the suspended one by hand. The customer still has an active subscription, and the 403 below
  // shows that the site's own one decides.
  ASSERT_TRUE(pool().exec(
      "UPDATE sites SET app_type = 'container', app_port = 3010, subscription_id = $2 WHERE id = $1",
      {parked.id, suspended.id}));
  const std::string status = "container/status";
  struct Case {
    std::string auth, path, want;
  };
  // The three rows of the loner belong together. The unknown id and the foreign box both give 404,
  // and only the loner's own box gives 403. If the package were checked first, all three would
  // give 403. The admin gets customer_not_found on the customer route, because that route needs a
  // customer profile before it looks for the site.
  const Case cases[] = {
      {auth_, "/admin/sites/999999/container/status", "404 not_found | Site nicht gefunden"},
      {auth_, "/admin/sites/x/container/status", "400 invalid id | ID must be a positive integer"},
      {bearer_of(other_reseller.user_id), path("/reseller", box_.id, "status"),
       "404 not_found | Site nicht gefunden"},
      {reseller_auth_, path("/reseller", loner_box.id, "status"), "404 not_found | Site nicht gefunden"},
      {auth_, path("", box_.id, "status"), "404 customer_not_found | Kunden-Profil nicht gefunden"},
      // Missing and foreign sites answer alike, before any gate.
      {loner.auth, "/sites/999999/container/status", "404 not_found | Site nicht gefunden"},
      {loner.auth, path("", box_.id, "status"), "404 not_found | Site nicht gefunden"},
      // The package of the loner lacks the permission.
      {loner.auth, path("", loner_box.id, "status"), "403 permission_denied"},
      {o_.auth, path("", parked.id, "status"), "403 no_subscription | Keine aktive Subscription vorhanden"},
      {o_.auth, path("", php_.id, "status"), "400 not_a_container | Diese Website ist kein Container"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : cases) {
    auto got = head(as(c.auth, "GET", c.path));
    // Only the start is compared, so the permission_denied row leaves the message open.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.path;
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);

  // A server that cannot be had answers 502 even for the state in memory.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  auto r = admin("GET", "/sites/" + std::to_string(box_.id) + "/container/deploy-state");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
}

// --- the image hub -------------------------------------------------------------------

// The repository index on a stand-in HTTPS server.
struct StandInIndex {
  StandInAgent server;
  // Must stay below `server`: members are initialised in the order of their declaration, and this
  // one needs the running server's certificate.
  TrustFile ca{server.certificate_pem()};
  services::OutboundEndpoint endpoint() const { return {.base_url = server.url(), .ca_file = ca.path}; }
  size_t calls_to(std::string_view prefix) const {
    size_t n = 0;
    for (auto& c : server.calls()) n += c.path.starts_with(prefix);
    return n;
  }
};

// Builds an index page in which nginx comes first but has the fewest stars, 5, while img1 has 101,
// img2 has 102 and so on. A list sorted by stars therefore turns the page round and ends with
// nginx.
std::string popularPage(int n) {
  boost::json::array results;
  for (int i = 0; i < n; ++i)
    results.push_back({{"name", i == 0 ? "nginx" : "img" + std::to_string(i)},
                       {"star_count", i == 0 ? 5 : 100 + i},
                       {"short_description", "d" + std::to_string(i)},
                       {"namespace", "library"}});
  return boost::json::serialize(boost::json::object{{"results", results}});
}

class HubTest : public ::testing::Test {
 protected:
  // The hub reads its time from `now_`, so a test can age cached entries without sleeping. The hub
  // refers back to the fixture through the clock and must not outlive it.
  handlers::ContainerHub hub(size_t max_entries = 1000) {
    return handlers::ContainerHub({.index = index_.endpoint(),
                                   .registry = "docker.io",
                                   .clock = [this] { return now_.load(); },
                                   .max_entries = max_entries});
  }
  StandInIndex index_;
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point(10h)};
};

TEST(HubNames, ReferencesPortHintsAndRepositories) {
  // "library/" is added only if the repository is official and its name has no slash.
  // "bitnami/nginx" stays as it is even when marked official, and "redis" without the mark becomes
  // "docker.io/redis:latest".
  EXPECT_EQ(handlers::hubImageRef("docker.io", "nginx", true), "docker.io/library/nginx:latest");
  EXPECT_EQ(handlers::hubImageRef("docker.io", "bitnami/nginx", true), "docker.io/bitnami/nginx:latest");
  EXPECT_EQ(handlers::hubImageRef("docker.io", "bitnami/nginx", false), "docker.io/bitnami/nginx:latest");
  EXPECT_EQ(handlers::hubImageRef("docker.io", "redis", false), "docker.io/redis:latest");
  // The hint is looked up by the last part of the name, so "a/b/redis" gives 6379 just as "redis"
  // would. 0 means that no port is known.
  EXPECT_EQ(handlers::hubPortHint("bitnami/nginx"), 80);
  EXPECT_EQ(handlers::hubPortHint("gitea/gitea"), 3000);
  EXPECT_EQ(handlers::hubPortHint("a/b/redis"), 6379);
  EXPECT_EQ(handlers::hubPortHint("unknown"), 0);
  // A repository has at most one slash and at most 120 characters: 120 pass here and 121 fail
  // below.
  for (std::string ok : std::vector<std::string>{"nginx", "bitnami/nginx", "a.b_c-d/e", std::string(120, 'a')})
    EXPECT_TRUE(handlers::validHubRepo(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "Nginx", "a/b/c", "-x", std::string(121, 'a'), "a/", "nginx\n"})
    EXPECT_FALSE(handlers::validHubRepo(bad)) << bad;
}

TEST_F(HubTest, PopularAndSearchListsAreSortedAndServedFromCache) {
  index_.server.on("GET", "/v2/repositories/library/", {.body = popularPage(50)});
  index_.server.on(
      "GET", "/v2/search/repositories/",
      {.body = R"({"results":[{"repo_name":"bitnami/nginx","short_description":"b","star_count":900,"is_official":false},)"
               R"({"repo_name":"nginx","short_description":"n","star_count":10,"is_official":true},)"
               R"({"repo_name":"x/low","star_count":1,"is_official":false},)"
               R"({"repo_name":"y/same","star_count":900,"is_official":false}]})"});
  auto h = hub();
  // A text of spaces counts as no search and gives the popular list.
  auto popular = h.search(CallContext::background(), "   ");
  // Of the 50 entries, the 40 with the most stars are kept: img49 with 149 down to img10 with 110.
  ASSERT_EQ(popular.size(), 40u);
  EXPECT_EQ(popular.front().name, "img49");
  EXPECT_EQ(popular.front().image, "docker.io/library/img49:latest");
  for (auto& a : popular) EXPECT_TRUE(a.official);
  // nginx has few stars and falls off the list.
  for (auto& a : popular) EXPECT_NE(a.name, "nginx");

  auto found = h.search(CallContext::background(), "nginx");
  std::vector<std::string> order;
  for (auto& a : found) order.push_back(a.name + ":" + std::to_string(a.internal_port));
  // Official images come first, so nginx with 10 stars stands before bitnami/nginx with 900. The
  // rest follow by stars, and the two with 900 come out in the order the index gave them. x/low
  // has no description in the answer and is still listed.
  EXPECT_EQ(order, (std::vector<std::string>{"nginx:80", "bitnami/nginx:80", "y/same:0", "x/low:0"}));
  EXPECT_EQ(found[1].image, "docker.io/bitnami/nginx:latest");
  auto asked = index_.server.calls();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].query, "page_size=100");
  EXPECT_EQ(asked[1].query, "page_size=30&query=nginx");

  // Fresh entries answer without the index; one exactly 30 minutes old is
  // asked for again.
  now_.store(now_.load() + 30min - 1s);
  EXPECT_EQ(h.search(CallContext::background(), "nginx").size(), 4u);
  // The empty text finds the entry that the three spaces created, because both stand for the
  // popular list.
  EXPECT_EQ(h.search(CallContext::background(), "").size(), 40u);
  EXPECT_EQ(index_.server.calls().size(), 2u);
  now_.store(now_.load() + 1s);
  EXPECT_EQ(h.search(CallContext::background(), "nginx").size(), 4u);
  EXPECT_EQ(index_.server.calls().size(), 3u);

  // A long text is cut to 60 bytes for the index and the key alike.
  const std::string longer = std::string(59, 'q') + "\xc3\xa4" + "tail";
  h.search(CallContext::background(), longer);
  h.search(CallContext::background(), std::string(59, 'q') + "\xc3\xa4" + "other");
  EXPECT_EQ(index_.server.calls().size(), 4u);
  EXPECT_EQ(index_.server.calls().back().query, "page_size=30&query=" + std::string(59, 'q') + "%C3");
}

TEST_F(HubTest, AnUnreachableIndexAnswersEmptyAndLatestAndIsCachedToo) {
  // Every route answers 503, which the hub must turn into usable values: an empty list for a
  // search, and "latest" for the tags.
  index_.server.otherwise({.status = 503, .body = "{}"});
  auto h = hub();
  EXPECT_TRUE(h.search(CallContext::background(), "redis").empty());
  EXPECT_EQ(h.tags(CallContext::background(), "nginx"), (std::vector<std::string>{"latest"}));
  EXPECT_TRUE(h.search(CallContext::background(), "redis").empty());
  EXPECT_EQ(h.tags(CallContext::background(), "nginx"), (std::vector<std::string>{"latest"}));
  // Four questions but two calls: the fallback answers are cached like real ones, so an index that
  // is down is not asked again each time.
  EXPECT_EQ(index_.server.calls().size(), 2u);
  EXPECT_EQ(index_.server.calls()[1].path, "/v2/repositories/library/nginx/tags/");
  EXPECT_EQ(index_.server.calls()[1].query, "page_size=50&ordering=last_updated");

  index_.server.on("GET", "/v2/repositories/gitea/gitea/tags/",
                   {.body = R"({"results":[{"name":"1.22"},{"name":"1.21"}]})"});
  // This repository was not asked for before, so no cached fallback stands in the way. The tags
  // keep the order of the index.
  EXPECT_EQ(h.tags(CallContext::background(), "gitea/gitea"), (std::vector<std::string>{"1.22", "1.21"}));
}

TEST_F(HubTest, DistinctSearchesKeepAtMostTheCap) {
  index_.server.otherwise({.body = R"({"results":[]})"});
  auto h = hub();
  // The loop includes 1000 and so makes 1001 different searches, one more than the cap. Their
  // answers are empty lists, which take up an entry all the same. The clock stands still
  // meanwhile, so time cannot tell which entry is the oldest.
  for (int i = 0; i <= 1000; ++i) h.search(CallContext::background(), "q" + std::to_string(i));
  EXPECT_EQ(h.search_entries(), 1000u);
  // The oldest went: asking for it again reaches the index.
  const size_t before = index_.server.calls().size();
  // The newest entry has to be there still; q0, the first one stored, has made room for it.
  h.search(CallContext::background(), "q1000");
  EXPECT_EQ(index_.server.calls().size(), before);
  h.search(CallContext::background(), "q0");
  EXPECT_EQ(index_.server.calls().size(), before + 1);
}

class HubRouteTest : public FleetTest {
 protected:
  void SetUp() override {
    // Has to be set before the base's SetUp so that the application starts with these values. The
    // slash at the end is deliberate: the paths sent to the index must still begin with a single
    // one.
    env_["CONTAINER_HUB_URL"] = index_.server.url() + "/";
    env_["CONTAINER_HUB_CA_FILE"] = index_.ca.path;
    FleetTest::SetUp();
  }
  StandInIndex index_;
};

TEST_F(HubRouteTest, RoutesServeTheIndexAndRefuseBadRepositories) {
  index_.server.on("GET", "/v2/repositories/library/", {.body = popularPage(3)});
  index_.server.on("GET", "/v2/repositories/library/nginx/tags/",
                   {.body = R"({"results":[{"name":"1.27"},{"name":"stable"}]})"});
  auto r = as(auth_, "GET", "/container/hub-search");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json_of(r)["data"].as_array();
  ASSERT_EQ(list.size(), 3u);
  // The last of the three is nginx with its 5 stars, behind img2 and img1. The comparison as text
  // also fixes the names and the order of the fields.
  EXPECT_EQ(boost::json::serialize(list[2]),
            R"({"name":"nginx","image":"docker.io/library/nginx:latest","description":"d0",)"
            R"("stars":5,"official":true,"internal_port":80})");
  // The name arrives with an encoded space on both sides and is trimmed before it is checked;
  // otherwise the space would make it invalid.
  r = as(auth_, "GET", "/container/hub-tags?repo=%20nginx%20");
  EXPECT_EQ(r.body, R"({"data":["1.27","stable"],"error":null,"message":"OK"})");
  for (std::string bad : std::vector<std::string>{"Nginx", "a/b/c", "-x", std::string(121, 'a'), ""}) {
    r = as(auth_, "GET", "/container/hub-tags?repo=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"data":null,"error":"invalid repo","message":""})") << bad;
  }
  // One call for the search and one for the tags of nginx: the five bad names were refused before
  // the index was asked.
  EXPECT_EQ(index_.server.calls().size(), 2u);
  // Without a token the route answers 401, although the list it serves is not tied to any one
  // user.
  EXPECT_EQ(call("GET", "/api/v1/container/hub-search", "", {}).status, 401);
}

}  // namespace
}  // namespace zorvik::testing
