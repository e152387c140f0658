/*
 * Lets an administrator read recent mail abuse events and view or change the two settings of the
 * outbound mail guard. Events come from the database, while the settings are read and written
 * through the shared settings service under two keys. One struct describes the settings in both
 * directions, as answer and as request body.
 */
#include "handlers/mail/mail_deliverability_handler.h"

#include <boost/describe.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/mail.h"
#include "services/mail/mail_abuse.h"
#include "services/services.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

namespace {

struct abuseSettings {
  int64_t threshold_per_hour = 0;
  bool auto_suspend = false;
};
BOOST_DESCRIBE_STRUCT(abuseSettings, (), (threshold_per_hour, auto_suspend))

constexpr int64_t kEventsShown = 100;

}  // namespace

MailDeliverabilityHandler::MailDeliverabilityHandler(const services::Services& s)
    : db_(s.db), settings_(s.settings) {}

void MailDeliverabilityHandler::AdminListAbuseEvents(http::Context& c) {
  using models::MailAbuseEvent;
  // The id as second key fixes the order of events that share a created_at, so the cut at 100 rows
  // does not fall arbitrarily among them.
  auto rows = db::list(*db_, db::Query<MailAbuseEvent>()
                                 .order_by(&MailAbuseEvent::created_at, true)
                                 .order_by(&MailAbuseEvent::id, true)
                                 .limit(kEventsShown));
  if (!rows) return answer_error(c, rows.error(), {.log = "failed to list mail abuse events"});
  c.respond(200, *rows, "OK");
}

// What the guard's next pass will use, read by the same rules.
void MailDeliverabilityHandler::AdminGetAbuseSettings(http::Context& c) {
  c.respond(200,
            abuseSettings{settings_->panelSettingInt(services::kAbuseThresholdSetting,
                                                     services::kDefaultAbuseThreshold),
                          settings_->panelSettingTrue(services::kAbuseAutosuspendSetting)},
            "OK");
}

void MailDeliverabilityHandler::AdminUpdateAbuseSettings(http::Context& c) {
  auto in = bodyAs<abuseSettings>(c, {.message = "Ungültige Anfrage"});
  if (!in) return;
  // A negative threshold is stored as 0: -5 becomes 0, while 40 stays 40.
  const int64_t threshold = std::max<int64_t>(in->threshold_per_hour, 0);
  // The settings are stored one after the other, threshold first, and the first failure ends the
  // loop. Both values are std::string because the braced list needs pairs of a single type.
  for (const auto& [key, value] :
       {std::pair{services::kAbuseThresholdSetting, std::to_string(threshold)},
        std::pair{services::kAbuseAutosuspendSetting,
                  std::string(in->auto_suspend ? "true" : "false")}}) {
    if (auto st = settings_->set(key, value); !st)
      return answer_error(c, st.error(), {.log = "failed to store mail abuse setting"},
                          {{"key", key}});
  }
  c.respond(200, nullptr, "Einstellungen gespeichert");
}

}  // namespace zorvik::handlers
