// Staging copies of a Joomla installation (clone, list, delete) and push
// to live, on the shared flows (toolkit_flows.h).

#include "handlers/cms/joomla_handler.h"
#include "handlers/cms/toolkit_flows.h"

namespace zorvik::handlers {

const StagingTexts JoomlaToolkit::staging{
    .bad_body = kToolkitBadRequest,
    .clone_failed = "joomla staging clone failed",
    .record_failed = "failed to create joomla staging install record",
    .created = "joomla staging environment created",
    .certificate_job = "joomla staging certificate ",
    .certificate_failed = "joomla staging: SSL obtain failed (non-fatal)",
    .certificate_ok = "joomla staging: SSL obtained",
    .agent_delete_failed = "agent JoomlaDeleteStaging failed",
    .row_delete_failed = "failed to delete joomla staging install record",
    .deleted = "joomla staging environment deleted",
    .no_production_db = "could not find production DB record for joomla push-to-live",
    .push_failed = "joomla push-to-live failed",
    .pushed = "joomla push-to-live completed",
};

void JoomlaHandler::handleJoomlaClone(http::Context& c, uint64_t customer_id) {
  cloneInstall<JoomlaToolkit>(env(), c, customer_id);
}

void JoomlaHandler::handleJoomlaGetStaging(http::Context& c, uint64_t customer_id) {
  listStaging<JoomlaToolkit>(env(), c, customer_id);
}

// The copy is named by the body's staging_id; the path's last segment is
// not read.
void JoomlaHandler::handleJoomlaDeleteStaging(http::Context& c, uint64_t customer_id) {
  deleteStaging<JoomlaToolkit>(env(), c, customer_id);
}

void JoomlaHandler::handleJoomlaPushToLive(http::Context& c, uint64_t customer_id) {
  pushToLive<JoomlaToolkit>(env(), c, customer_id);
}

}  // namespace zorvik::handlers
