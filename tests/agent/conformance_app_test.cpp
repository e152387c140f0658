// Conformance of the application, container and runtime endpoints against
// the stand-in agent.

#include <gtest/gtest.h>

#include "agent/app_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Outcome;
using conformance::Row;
using conformance::shown;

// The space and the slash both need escaping inside a single path segment, so a method that pastes
// the user name into the path unescaped fails on its target.
constexpr std::string_view kUser = "app user/1";
// The prefix as it must appear on the wire: the space goes out as %20 and the slash as %2F. An
// unescaped slash would split the name into two segments and address another route. Rows that use
// the plain user "u" spell out their target instead.
const std::string kSite = "/api/v1/sites/app%20user%2F1";

TEST(AppEndpoints, Applications) {
  Harness h;
  // Naming the vector type picks the check overload that runs the rows in order on one harness.
  // Each row looks only at the calls recorded since its own start, so earlier rows do not disturb
  // its count.
  h.check(std::vector<Row>{
      {.name = "AppControl",
       .run = [](const Client& c) { return shown(AppControl(c, kBg, kUser, "restart")); },
       .method = "POST",
       .target = kSite + "/app/control",
       .body = R"({"action":"restart"})"},
      {.name = "AppStatus",
       .run = [](const Client& c) { return shown(AppStatus(c, kBg, kUser)); },
       .method = "GET",
       .target = kSite + "/app/status",
       .reply = data(R"({"exists":true,"active_state":"active","sub_state":"running",)"
                     R"("main_pid":"4242","since":"Mon 2026-12-14 10:00:00 UTC"})"),
       .result = R"({"exists":true,"active_state":"active","sub_state":"running",)"
                 R"("main_pid":"4242","since":"Mon 2026-12-14 10:00:00 UTC"})"},
      {.name = "AppLogs",
       .run = [](const Client& c) { return shown(AppLogs(c, kBg, kUser, 200)); },
       .method = "GET",
       .target = kSite + "/app/logs?lines=200",
       .reply = data(R"({"logs":"line 1\nline 2\n"})"),
       .result = R"("line 1\nline 2\n")"},
      {.name = "AppLogs without logs",
       .run = [](const Client& c) { return shown(AppLogs(c, kBg, "u", 0)); },
       .method = "GET",
       .target = "/api/v1/sites/u/app/logs?lines=0",
       .reply = data("{}"),
       .result = R"("")"},
      {.name = "AppInstallDeps",
       .run =
           [](const Client& c) {
             // The arguments are runtime, document root and version, all written as string
             // literals, so swapping two of them could still compile. Their distinct values in the
             // expected body catch that.
             return shown(AppInstallDeps(c, kBg, kUser, "nodejs", "/var/www/app", "20"));
           },
       .method = "POST",
       .target = kSite + "/app/install-deps",
       .body = R"({"runtime":"nodejs","document_root":"/var/www/app","runtime_version":"20"})",
       .reply = data(R"({"output":"added 12 packages"})"),
       .result = R"("added 12 packages")"},
  });
}

// The specs and the scan text are locals that the row lambdas capture by reference or copy into
// strings. That holds because check runs each lambda before this function returns.
TEST(AppEndpoints, Containers) {
  Harness h;
  // With only these three members set, the body must carry just these three keys. The host port is
  // 0 and must still be written, whereas an unset force, env or limit must not appear at all.
  ContainerDeploySpec minimal{.image = "nginx:1.27", .internal_port = 80, .host_port = 0};
  // Gives the optional members values that differ from an empty spec, so each of their keys has to
  // show up in the body. The body is compared byte for byte, which also fixes the key order and
  // the form of numbers: cpus goes out as 1.5.
  ContainerDeploySpec full{.image = "ghcr.io/a/b@sha256:ab",
                           .internal_port = 8080,
                           .host_port = 30001,
                           .env = {"A=1", "B=x y"},
                           .memory_mb = 512,
                           .cpus = 1.5,
                           .pids_limit = 100,
                           .cve_gate = "off",
                           .force = true,
                           .volume_path = "/data",
                           .isolation = "standard"};
  // Serves as part of the reply and of the expected result, so it has to survive decoding and
  // encoding unchanged, key order included. The six severity counts run from 1 to 6, so two of
  // them swapped would show. The list in "top" is filled because an absent one is left out of the
  // encoded result.
  const std::string scan =
      R"({"critical":1,"high":2,"medium":3,"low":4,"negligible":5,"unknown":6,)"
      R"("fixable_critical":1,"top":["CVE-2026-1"]})";
  h.check(std::vector<Row>{
      {.name = "ContainerDeploy minimal keeps host_port 0, leaves force out",
       .run = [&](const Client& c) { return shown(ContainerDeploy(c, kBg, kUser, minimal)); },
       .method = "POST",
       .target = kSite + "/container/deploy",
       .body = R"({"image":"nginx:1.27","internal_port":80,"host_port":0})",
       .client = kLong,
       .reply = data(R"({"host_port":30002})"),
       .result = R"({"host_port":30002})"},
      {.name = "ContainerDeploy full with a scan",
       .run = [&](const Client& c) { return shown(ContainerDeploy(c, kBg, kUser, full)); },
       .method = "POST",
       .target = kSite + "/container/deploy",
       .body = R"({"image":"ghcr.io/a/b@sha256:ab","internal_port":8080,"host_port":30001,)"
               R"("env":["A=1","B=x y"],"memory_mb":512,"cpus":1.5,"pids_limit":100,)"
               R"("cve_gate":"off","force":true,"volume_path":"/data","isolation":"standard"})",
       .client = kLong,
       .reply = data(R"({"host_port":30001,"scan":)" + scan + "}"),
       .result = R"({"host_port":30001,"scan":)" + scan + "}"},
      {.name = "ContainerDeploy refused by the gate",
       .run = [&](const Client& c) { return shown(ContainerDeploy(c, kBg, "u", minimal)); },
       .method = "POST",
       .target = "/api/v1/sites/u/container/deploy",
       .body = R"({"image":"nginx:1.27","internal_port":80,"host_port":0})",
       .client = kLong,
       .reply = answer(422, R"({"error":"cve gate"})"),
       .result = R"(agent: request POST /api/v1/sites/u/container/deploy returned HTTP 422: )"
                 R"({"error":"cve gate"})",
       .ok = false},
      {.name = "ContainerControl",
       .run = [](const Client& c) { return shown(ContainerControl(c, kBg, kUser, "stop")); },
       .method = "POST",
       .target = kSite + "/container/control",
       .body = R"({"action":"stop"})"},
      {.name = "ContainerStatus",
       .run = [](const Client& c) { return shown(ContainerStatus(c, kBg, kUser)); },
       .method = "GET",
       .target = kSite + "/container/status",
       .reply = data(R"({"exists":true,"status":"running","health":"healthy",)"
                     R"("since":"2026-12-14T10:00:00Z","gvisor":true})"),
       .result = R"({"exists":true,"status":"running","health":"healthy",)"
                 R"("since":"2026-12-14T10:00:00Z","gvisor":true})"},
      {.name = "ContainerLogs 200",
       .run = [](const Client& c) { return shown(ContainerLogs(c, kBg, kUser, 200)); },
       .method = "GET",
       .target = kSite + "/container/logs?lines=200",
       .reply = data(R"({"logs":"<started>"})"),
       .result = R"("\u003cstarted\u003e")"},
      {.name = "ContainerLogs 0",
       .run = [](const Client& c) { return shown(ContainerLogs(c, kBg, "u", 0)); },
       .method = "GET",
       .target = "/api/v1/sites/u/container/logs?lines=0",
       .reply = data(R"({"logs":""})"),
       .result = R"("")"},
      {.name = "ContainerImages",
       .run = [](const Client& c) { return shown(ContainerImages(c, kBg, kUser)); },
       .method = "GET",
       .target = kSite + "/container/images",
       .reply = data(R"([{"name":"nginx:1.27","size":73000000,"created":1733000000},{"name":"x"}])"),
       .result = R"([{"name":"nginx:1.27","size":73000000,"created":1733000000},)"
                 R"({"name":"x","size":0,"created":0}])"},
      {.name = "ContainerImagePrune",
       .run = [](const Client& c) { return shown(ContainerImagePrune(c, kBg, kUser)); },
       .method = "POST",
       .target = kSite + "/container/images/prune",
       .client = kLong,
       .reply = data(R"({"output":"Total reclaimed space: 0B"})"),
       .result = R"("Total reclaimed space: 0B")"},
      {.name = "ScanContainerImage without top",
       .run = [](const Client& c) { return shown(ScanContainerImage(c, kBg, "nginx:1.27")); },
       .method = "POST",
       .target = "/api/v1/system/scan-image",
       .body = R"({"image":"nginx:1.27"})",
       .client = kLong,
       .reply = data(R"({"critical":0,"high":1})"),
       .result = R"({"critical":0,"high":1,"medium":0,"low":0,"negligible":0,"unknown":0,)"
                 R"("fixable_critical":0})"},
  });
}

// A deploy answer without "scan" leaves it absent, not a record of zeros.
TEST(AppEndpoints, DeployWithoutScan) {
  // Both checks below use this one harness; the answer of each row replaces the one set by the row
  // before.
  Harness h;
  // Declared outside the row because check gives back only the recorded request. Keeping the typed
  // result lets the test look at the optional member itself and not just at its JSON form.
  Result<ContainerDeployResult> got;
  h.check({.name = "no scan",
           .run =
               [&](const Client& c) {
                 // Only the image is given, so both ports go out as 0 in the expected body. The
                 // result is stored first and then shown, which lets the row and the lines after
                 // it judge the same value.
                 got = ContainerDeploy(c, kBg, "u", {.image = "i"});
                 return shown(got);
               },
           .method = "POST",
           .target = "/api/v1/sites/u/container/deploy",
           .body = R"({"image":"i","internal_port":0,"host_port":0})",
           .client = kLong,
           .reply = data(R"({"host_port":1})"),
           .result = R"({"host_port":1})"});
  // Must be an ASSERT: after a failed call there is no value, and the next line reads through got.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->scan.has_value());
  // The same call answered with an explicit null, which has to decode to the same absent scan as a
  // missing key does.
  h.check({.name = "null scan",
           .run =
               [&](const Client& c) {
                 // Overwrites the result of the first row, so the checks on that one have to stand
                 // before this call.
                 got = ContainerDeploy(c, kBg, "u", {.image = "i"});
                 return shown(got);
               },
           .method = "POST",
           .target = "/api/v1/sites/u/container/deploy",
           .body = R"({"image":"i","internal_port":0,"host_port":0})",
           .client = kLong,
           .reply = data(R"({"host_port":1,"scan":null})"),
           .result = R"({"host_port":1})"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->scan.has_value());
}

// Covers three decoding rules besides the wire format: null data for a list becomes [], null data
// for a map becomes {}, and a map passes unknown and nested values through, a null member
// included.
TEST(AppEndpoints, RuntimesAndPostgres) {
  Harness h;
  // PostgresUpgrade returns a data map together with a status, a shape the shown helpers do not
  // take, so this lambda builds the Outcome by hand. Three rows share it.
  auto upgrade = [](const Client& c) {
    // On success the text is the map alone, such as {"from":"15","to":"16"}. On failure it is the
    // map, one space and the error, so the 409 row starts with "{} agent: request POST". The
    // "data" inside that error body shows up only in the quoted message and never in the map.
    auto o = PostgresUpgrade(c, kBg);
    // The map is shown beside the error, as callers do.
    return Outcome{o.status.has_value(),
                   json::encode(o.data) + (o.status ? "" : " " + o.status.error().message())};
  };
  // Query values are escaped differently from path segments: "py thon&x=1" becomes
  // py+thon%26x%3D1, with a plus for the space. An unescaped & would start a second parameter.
  // PostgresStatus is answered with "version" first but expected with "clusters" first, because
  // the map is encoded with its keys sorted. The last row sends an array where a map is needed and
  // expects the decoding error beside an empty map.
  h.check(std::vector<Row>{
      {.name = "RuntimeVersions",
       .run = [](const Client& c) { return shown(RuntimeVersions(c, kBg, "nodejs")); },
       .method = "GET",
       .target = "/api/v1/runtime-versions?type=nodejs",
       .reply = data(R"(["18","20","22"])"),
       .result = R"(["18","20","22"])"},
      {.name = "RuntimeVersions escapes the type",
       .run = [](const Client& c) { return shown(RuntimeVersions(c, kBg, "py thon&x=1")); },
       .method = "GET",
       .target = "/api/v1/runtime-versions?type=py+thon%26x%3D1",
       .reply = data("null"),
       .result = "[]"},
      {.name = "InstallRuntimeVersion",
       .run = [](const Client& c) { return shown(InstallRuntimeVersion(c, kBg, "python", "3.12")); },
       .method = "POST",
       .target = "/api/v1/runtime-versions/install",
       .body = R"({"type":"python","version":"3.12"})"},
      {.name = "UninstallRuntimeVersion",
       .run = [](const Client& c) { return shown(UninstallRuntimeVersion(c, kBg, "nodejs", "18")); },
       .method = "POST",
       .target = "/api/v1/runtime-versions/uninstall",
       .body = R"({"type":"nodejs","version":"18"})"},
      {.name = "EnsurePGRemoteAccess",
       .run = [](const Client& c) { return shown(EnsurePGRemoteAccess(c, kBg, "2001:db8::1")); },
       .method = "POST",
       .target = "/api/v1/system/postgres-remote-access",
       .body = R"({"panel_ip":"2001:db8::1"})"},
      {.name = "PostgresStatus passes data on whole",
       .run = [](const Client& c) { return shown(PostgresStatus(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/postgres-status",
       .reply = data(R"({"version":"16.4","running":true,"clusters":[{"port":5432}],"z":null})"),
       .result = R"({"clusters":[{"port":5432}],"running":true,"version":"16.4","z":null})"},
      {.name = "PostgresStatus with null data",
       .run = [](const Client& c) { return shown(PostgresStatus(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/postgres-status",
       .result = "{}"},
      {.name = "PostgresUpgrade",
       .run = upgrade,
       .method = "POST",
       .target = "/api/v1/system/postgres-upgrade",
       .client = kLong,
       .reply = data(R"({"from":"15","to":"16"})"),
       .result = R"({"from":"15","to":"16"})"},
      {.name = "PostgresUpgrade 409 gives the error and an empty map",
       .run = upgrade,
       .method = "POST",
       .target = "/api/v1/system/postgres-upgrade",
       .client = kLong,
       .reply = answer(409, R"({"error":"upgrade running","data":{"step":2}})"),
       .result = R"({} agent: request POST /api/v1/system/postgres-upgrade returned HTTP 409: )"
                 R"({"error":"upgrade running","data":{"step":2}})",
       .ok = false},
      {.name = "PostgresUpgrade with an undecodable answer",
       .run = upgrade,
       .method = "POST",
       .target = "/api/v1/system/postgres-upgrade",
       .client = kLong,
       .reply = data(R"(["not","a","map"])"),
       .result = "{} agent: decode response: json: cannot unmarshal array into field data of "
                 "type map[string]object",
       .ok = false},
  });
}

}  // namespace
}  // namespace zorvik::agent
