/*
 * Answers with a fixed status and the program version, so a reply shows that requests are served
 * and tests nothing beyond that.
 */
#include "handlers/common/health.h"

#include <boost/describe.hpp>

#include <string>

#include "base/process.h"
#include "http/context.h"

namespace zorvik::handlers {

namespace {

struct HealthData {
  std::string status;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(HealthData, (), (status, version))

}  // namespace

void Health(http::Context& c) {
  c.ok(HealthData{.status = "ok", .version = std::string(process::version())});
}

}  // namespace zorvik::handlers
