/*
 * Supplies the JSON field rules for the site description, so that optional parts are left out of
 * the body when they hold nothing while the rest is sent whatever its value.
 */
#include "agent/reconfigure.h"

namespace zorvik::agent {

namespace {
// Members missing from this list, such as domain, redirect_http_to_https and the perf_ settings,
// are sent even when false or zero. A switch that the agent must see turned off therefore has to
// stay out of it; ssh_enabled may be listed because it is optional, and false differs from unset.
constexpr json::Field kReconfigureFields[] = {
    {"aliases", "", json::kOmitEmpty},
    {"preview_domain", "", json::kOmitEmpty},
    {"old_php_version", "", json::kOmitEmpty},
    {"old_domain", "", json::kOmitEmpty},
    {"old_document_root", "", json::kOmitEmpty},
    {"php_workers", "", json::kOmitEmpty},
    {"ssh_enabled", "", json::kOmitEmpty},
    {"php_handler", "", json::kOmitEmpty},
    {"php_memory_limit", "", json::kOmitEmpty},
    {"php_upload_max_size", "", json::kOmitEmpty},
    {"php_post_max_size", "", json::kOmitEmpty},
    {"php_max_exec_time", "", json::kOmitEmpty},
    {"php_max_input_time", "", json::kOmitEmpty},
    {"php_max_input_vars", "", json::kOmitEmpty},
    {"php_max_file_uploads", "", json::kOmitEmpty},
    {"php_error_reporting", "", json::kOmitEmpty},
    {"php_session_gc_maxlifetime", "", json::kOmitEmpty},
    {"php_disable_functions_extra", "", json::kOmitEmpty},
    {"bandwidth_limit_mbps", "", json::kOmitEmpty},
    {"allow_ips", "", json::kOmitEmpty},
    {"deny_ips", "", json::kOmitEmpty},
    {"app_type", "", json::kOmitEmpty},
    {"app_port", "", json::kOmitEmpty},
    {"app_command", "", json::kOmitEmpty},
    {"app_env", "", json::kOmitEmpty},
    {"app_runtime_version", "", json::kOmitEmpty},
    {"subdomains", "", json::kOmitEmpty},
};
}  // namespace

// The pointer only selects the overload by type and is not read. The array is static, so the span
// stays valid.
std::span<const json::Field> zorvik_json_fields(const ReconfigureSiteRequest*) {
  return kReconfigureFields;
}

}  // namespace zorvik::agent
