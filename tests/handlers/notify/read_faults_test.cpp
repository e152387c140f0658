// The service-failure alert's settings: a failed read is the route's 500,
// never a switch that reads "off".

#include <gtest/gtest.h>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

using NotifyReadFaultTest = ReadFaultTest;

TEST_F(NotifyReadFaultTest, AFailedReadOfTheAlertSettingsIsNoSwitchedOffAlert) {
  set_setting("notify_service_failures_enabled", "true");
  const Case cases[] = {
      {"service-failure alert: its settings", "FROM panel_settings", "GET",
       "/api/v1/admin/notifications/service-failure", "",
       "failed to read the service failure settings"},
  };
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
