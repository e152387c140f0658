#pragma once
// Container sites: the asynchronous deploy with the latest outcome per
// site, and the agent's control, status, log and image operations, each
// for the administrator, reseller and customer scopes.

#include <boost/describe.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/app_endpoints.h"
#include "handlers/common/answer.h"
#include "json/json.h"
#include "models/sites.h"
#include "services/containers/containers.h"

namespace zorvik::handlers {

inline constexpr Answer kInvalidVolumePath{400, "invalid_volume_path", "Ungültiger Volume-Pfad"};
inline constexpr Answer kInvalidEnv{400, "invalid_env", "Ungültige Umgebungsvariable"};
inline constexpr Answer kInvalidImage{400, "invalid_image", "Ungültiges Image"};
inline constexpr Answer kImageTooLong{400, "invalid_image",
                                      "Image-Referenz zu lang (höchstens 255 Zeichen)"};
inline constexpr Answer kInvalidInternalPort{400, "invalid_internal_port",
                                             "Interner Port muss zwischen 1 und 65535 liegen"};

// The latest deploy of a site: "deploying", "done" or "error" ("idle"
// without one).
struct containerDeployResult {
  std::string state;
  std::string message;                           // left out when empty
  std::optional<agent::ContainerCVEScan> scan;  // left out when absent
};
BOOST_DESCRIBE_STRUCT(containerDeployResult, (), (state, message, scan))
std::span<const json::Field> zorvik_json_fields(const containerDeployResult*);

// One record per site, replaced whole; kept until the process stops.
class ContainerDeployStates {
 public:
  void set(uint64_t site_id, containerDeployResult r);
  containerDeployResult get(uint64_t site_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, containerDeployResult> states_;
};

struct containerDeployRequest {
  std::string image;
  int64_t internal_port = 0;
  std::vector<std::string> env;
  std::string volume_path;
  bool force = false;
};
BOOST_DESCRIBE_STRUCT(containerDeployRequest, (),
                      (image, internal_port, env, volume_path, force))

// What the scope may send to the agent, or the refusal. The administrator's
// values pass as given unless they hold control characters; a reseller's or
// customer's volume is a relative path taken under the site's home, and
// each of their environment entries one KEY=VALUE line. force only for the
// administrator and the reseller.
std::optional<Answer> containerDeployInput(const containerDeployRequest& in,
                                           std::string_view scope, const models::Site& site,
                                           services::ContainerDeployInput& out);

}  // namespace zorvik::handlers
