#include "handlers/imports/import_handler.h"

#include <algorithm>
#include <optional>
#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64url.h"
#include "handlers/common/answer.h"
#include "handlers/imports/enhance_analysis.h"
#include "handlers/imports/enhance_api.h"
#include "handlers/imports/enhance_executor.h"
#include "handlers/imports/plan_mapping.h"
#include "handlers/imports/plesk_analysis.h"
#include "handlers/imports/plesk_backup.h"
#include "handlers/imports/plesk_execute.h"
#include "handlers/imports/run_outside.h"
#include "handlers/imports/session_migrate.h"
#include "base/spool_file.h"
#include "http/multipart.h"
#include "log/log.h"
#include "services/settings/settings.h"

namespace zorvik::handlers::imports {

namespace {

// The access data of a source reached over SSH; the port is text only.
struct pleskAnalyzeSSHRequest {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string private_key_b64;  // the key file, standard base64
  // The source's host key as the administrator confirmed it; without it
  // the answer names the key the source presents.
  std::string host_key_fingerprint;
};
BOOST_DESCRIBE_STRUCT(pleskAnalyzeSSHRequest, (),
                      (host, port, user, password, private_key_b64, host_key_fingerprint))
constexpr json::Field kSSHRequestFields[] = {{"host", "", json::kRequired},
                                             {"user", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const pleskAnalyzeSSHRequest*) {
  return kSSHRequestFields;
}

// Whether the text holds a block between a "-----BEGIN T-----" line and
// its "-----END T-----" line.
bool HasPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const bool line_start = pos == 0 || text[pos - 1] == '\n';
    const size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos += kBegin.size();
    if (!line_start || eol == std::string_view::npos ||
        line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes))
      continue;
    const std::string_view type =
        line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    const std::string end = "\n-----END " + std::string(type) + std::string(kDashes);
    const size_t e = text.find(end, eol);
    if (e == std::string_view::npos) continue;
    const size_t after = e + end.size();
    if (after == text.size() || text[after] == '\n' || text[after] == '\r') return true;
  }
  return false;
}

// The decoded key, empty when none was given; nullopt after a 400 answer.
std::optional<std::vector<std::uint8_t>> private_key_of(http::Context& c, std::string_view b64) {
  if (b64.empty()) return std::vector<std::uint8_t>{};
  auto key = crypto::DecodeBase64Std(b64);
  if (!key) {
    answer(c, Answer{400, "invalid base64 for private_key_b64", ""});
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(key->data()), key->size());
  if (!HasPEMBlock(text)) {
    answer(c, Answer{400, "private_key_b64 does not contain a valid PEM block", ""});
    return std::nullopt;
  }
  return std::move(*key);
}

// The bound SSH access data with its decoded key; nullopt after a 400.
struct SSHRequest {
  pleskAnalyzeSSHRequest body;
  std::vector<std::uint8_t> key;
  services::URLGuard guard;
  SourceAccess access() const {
    return {.host = body.host,
            .port = body.port,
            .user = body.user,
            .password = body.password,
            .private_key = key,
            .expected_fingerprint = body.host_key_fingerprint,
            .guard = &guard};
  }
};
std::optional<SSHRequest> bind_ssh(http::Context& c, services::URLGuard guard) {
  SSHRequest r{.guard = std::move(guard)};
  if (!bindInto(c, r.body, {.message = ""})) return std::nullopt;
  auto key = private_key_of(c, r.body.private_key_b64);
  if (!key) return std::nullopt;
  r.key = std::move(*key);
  return r;
}

struct enhanceAnalyzeAPIRequest {
  std::string panel_url;
  std::string api_token;
  std::string org_id;
};
BOOST_DESCRIBE_STRUCT(enhanceAnalyzeAPIRequest, (), (panel_url, api_token, org_id))
constexpr json::Field kAPIRequestFields[] = {{"panel_url", "", json::kRequired},
                                             {"api_token", "", json::kRequired},
                                             {"org_id", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const enhanceAnalyzeAPIRequest*) {
  return kAPIRequestFields;
}

struct pleskExecuteRequest {
  ImportPlan plan;
  std::optional<bool> send_notifications;  // absent or null: true
};
BOOST_DESCRIBE_STRUCT(pleskExecuteRequest, (), (plan, send_notifications))

struct enhanceExecuteRequest {
  enhance::ImportPlan plan;
  std::optional<bool> send_notifications;  // absent or null: true
};
BOOST_DESCRIBE_STRUCT(enhanceExecuteRequest, (), (plan, send_notifications))

// A failed analysis: 422 with its text, logged with where it went.
void analysis_failed(http::Context& c, std::string_view what, std::string_view source,
                     const Error& e) {
  const std::string error = e.message();
  log::warn("import analysis failed", {{"analysis", what}, {"source", source}, {"error", error}});
  answer(c, Answer{422, error, ""});
}

constexpr Answer kBackupTooLarge{413, "backup too large", "Backup-Archiv zu groß"};
// Room for the form's own framing above the archive bound, so that the
// route's count, not the framework's limit, refuses an oversized upload.
constexpr uint64_t kFormSlack = uint64_t(1) << 20;

}  // namespace

void ImportHandler::PleskAnalyzeUpload(http::Context& c) {
  constexpr int64_t kDefaultMaxMB = 20480;
  const int64_t max_mb = deps_.settings
                             ? deps_.settings->panelSettingInt("import_backup_max_mb", kDefaultMaxMB)
                             : kDefaultMaxMB;
  // Past 16 TiB the bound would no longer fit the byte count.
  constexpr int64_t kLargestMB = int64_t(1) << 24;
  const uint64_t max_bytes = uint64_t(std::min(max_mb, kLargestMB)) << 20;
  if (auto declared = c.declared_body_length(); declared && *declared > max_bytes) {
    log::warn("backup upload refused", {{"declared", *declared}, {"limit_mb", max_mb}});
    return answer(c, kBackupTooLarge);
  }
  c.set_body_limit(max_bytes + kFormSlack);

  // The body goes to a file as it arrives, where waiting for it holds no
  // thread; the archive is read from there on a handler thread.
  // (Open reads nothing: it judges the content type.)
  if (!http::PassThroughForm::Open(c.header("Content-Type"),
                                   [](std::string&) -> Result<bool> { return false; }))
    return answer(c, Answer{400, "backup file required", ""});
  auto spool = SpoolFile::Create();
  if (!spool)
    return answer_error(c, spool.error(), {.log = "backup upload: spool file failed"});
  uint64_t received = 0;
  std::string piece;
  for (;;) {
    auto more = c.read_body_piece(piece);
    if (!more) return;  // answered
    if (!*more) break;
    received += piece.size();
    if (received > max_bytes) {
      log::warn("backup upload refused", {{"received", received}, {"limit_mb", max_mb}});
      return answer(c, kBackupTooLarge);
    }
    if (auto st = (*spool)->append(piece); !st)
      return answer_error(c, st.error(), {.log = "backup upload: spool file failed"});
  }
  c.run_blocking([&] { analyzeSpooledUpload(c, **spool); });
}

void ImportHandler::analyzeSpooledUpload(http::Context& c, const SpoolFile& spool) {
  uint64_t offset = 0;
  std::optional<Error> spool_error;
  auto opened = http::PassThroughForm::Open(
      c.header("Content-Type"), [&](std::string& piece) -> Result<bool> {
        piece.resize(size_t{64} << 10);
        auto n = spool.read_at(offset, piece.data(), piece.size());
        if (!n) {
          spool_error = n.error();
          return fail(n.error());
        }
        piece.resize(*n);
        offset += *n;
        return *n > 0;
      });
  if (!opened) return answer(c, Answer{400, "backup file required", ""});
  auto refused = [&](const Error& e) {
    if (c.written()) return;
    if (spool_error)
      return answer_error(c, *spool_error, {.log = "backup upload: spool file failed"});
    log::info("backup upload without a file", {{"error", e.message()}});
    answer(c, Answer{400, "backup file required", ""});
  };
  for (;;) {
    auto part = opened->next();
    if (!part) return refused(part.error());
    if (!*part) return answer(c, Answer{400, "backup file required", ""});
    if ((*part)->name == "backup" && !(*part)->filename.empty()) break;
  }
  auto plan = AnalyzeBackup(opened->content());
  if (!plan) {
    if (c.written()) return refused(plan.error());
    return analysis_failed(c, "plesk-upload", "upload", plan.error());
  }
  plan->created_at = now();
  autoMapPlan(&*plan);
  c.respond(200, *plan, "Plan created");
}

void ImportHandler::PleskAnalyzeSSH(http::Context& c) {
  auto req = bind_ssh(c, sourceGuard(deps_));
  if (!req) return;
  auto analysis = AnalyzeSSH(c.call_context(), req->access());
  if (!analysis) return analysis_failed(c, "plesk-ssh", req->body.host, analysis.error());
  ImportPlan& plan = analysis->plan;
  plan.created_at = now();
  autoMapPlan(&plan);
  c.respond(200, plan, "Plan created");
}

void ImportHandler::EnhanceAnalyzeSSH(http::Context& c) {
  auto req = bind_ssh(c, sourceGuard(deps_));
  if (!req) return;
  auto analysis = enhance::AnalyzeSSH(c.call_context(), req->access());
  if (!analysis) return analysis_failed(c, "enhance-ssh", req->body.host, analysis.error());
  analysis->plan.created_at = now();
  c.respond(200, analysis->plan, "Plan created");
}

void ImportHandler::EnhanceAnalyzeAPI(http::Context& c) {
  enhanceAnalyzeAPIRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  auto plan = enhance::AnalyzeAPI(c.call_context(), req.panel_url, req.api_token, req.org_id,
                                  deps_.enhance_ca_file, sourceGuard(deps_));
  if (!plan) return analysis_failed(c, "enhance-api", req.panel_url, plan.error());
  plan->created_at = now();
  c.respond(200, *plan, "Plan created");
}

void ImportHandler::PleskExecute(http::Context& c) {
  pleskExecuteRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  auto result = RunPleskExecute({.db = deps_.db,
                                 .resolver = deps_.resolver,
                                 .mailer = deps_.mailer,
                                 .lifecycle = deps_.lifecycle,
                                 .panel_base_url = deps_.panel_base_url,
                                 .enc_key = deps_.enc_key},
                                req.plan, req.send_notifications.value_or(true));
  if (!result) {
    // What the run created stays; the partial result is not answered.
    const std::string error = result.error().message();
    answer_error(c, result.error(),
                 {.log = "import execution failed", .internal = {500, error, ""}},
                 {{"source", req.plan.source}});
    return;
  }
  c.respond(200, *result, "Import completed");
}

void ImportHandler::EnhanceExecute(http::Context& c) {
  enhanceExecuteRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  auto result = runOutsideRequest<enhance::ExecuteResult>(
      deps_.lifecycle, "import-enhance-execute", kImportRunLimit,
      [&](const CallContext& ctx) -> Result<enhance::ExecuteResult> {
        Executor core(deps_.db, deps_.resolver ? deps_.resolver->DefaultClient() : nullptr,
                      deps_.mailer, deps_.panel_base_url, deps_.enc_key);
        core.SendNotifications = req.send_notifications.value_or(true);
        return enhance::Executor(deps_.db, std::move(core)).Execute(ctx, req.plan);
      });
  if (!result) {
    const std::string error = result.error().message();
    answer_error(c, result.error(),
                 {.log = "import execution failed", .internal = {500, error, ""}},
                 {{"source", req.plan.source}});
    return;
  }
  c.respond(200, *result, "Import completed");
}

Time ImportHandler::now() const { return deps_.now ? deps_.now() : Time::now(); }

void ImportHandler::autoMapPlan(ImportPlan* plan) const {
  if (!plan) return;
  constexpr std::string_view kWhere = "import plan mapping";
  MappingTables tables;
  auto packages = ReadMappingPackages(*deps_.db);
  best_effort(kWhere, packages, "read packages");
  if (packages) tables.packages = std::move(*packages);
  auto addresses = ReadMappingAddresses(*deps_.db);
  best_effort(kWhere, addresses, "read IP addresses");
  if (addresses) tables.addresses = std::move(*addresses);
  auto customers = ReadMappingCustomers(*deps_.db);
  best_effort(kWhere, customers, "read customers");
  if (customers) tables.customers = std::move(*customers);
  MapPlan(*plan, tables);
}

}  // namespace zorvik::handlers::imports
