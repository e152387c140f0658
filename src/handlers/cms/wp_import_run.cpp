// A run of an import job: what the source plugin is asked, through the
// guarded pull client, and the job row's reports.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/wp_import_handler.h"
#include "handlers/common/answer.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

using models::WPImportJob;

constexpr size_t kInfoLimit = 1 << 20;

constexpr db::Sql kJobByID = "SELECT * FROM wp_import_jobs WHERE id = $1";
constexpr db::Sql kSetSizes =
    "UPDATE wp_import_jobs SET db_bytes = $2, files_bytes = $3, updated_at = now() WHERE id = $1";

// What a run reports when it reaches the target side, which this build does
// not carry out: the job ends with a clear error, never as done.
constexpr std::string_view kTargetSideMissing =
    "Quelle bereit, aber der Import auf dem Zielserver ist in dieser Version nicht verfügbar";

}  // namespace

Result<std::string> WPImportHandler::sourceRequestURL(std::string_view action,
                                                      const WPImportJob& job) const {
  auto parsed = boost::urls::parse_uri(job.source_url);
  if (!parsed) return fail("ungültige Quell-URL: " + parsed.error().message(), ErrorKind::kInvalid);
  boost::urls::url u(*parsed);
  u.params().set("zorvik_migrate", action);
  u.params().set("token", jobSecret(job));
  return std::string(u.buffer());
}

Result<sourceInfoResponse> WPImportHandler::sourceInfo(const CallContext& ctx,
                                                       const WPImportJob& job) {
  auto url = sourceRequestURL("info", job);
  if (!url) return fail(url.error());
  std::string body;
  bool cut = false;
  const services::SafeExternalClient::Headers headers = {
      {"Authorization", "Bearer " + jobSecret(job)}};
  auto status = pull_->Download(ctx, *url, headers, [&](long, std::string_view piece) -> Status {
    const size_t room = kInfoLimit - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room) {
      // Enough read: what is cut fails to decode.
      cut = true;
      return fail("info answer too long");
    }
    return {};
  });
  long code = 0;
  if (status) {
    code = *status;
  } else if (cut) {
    code = 200;
  } else {
    return fail(status.error());
  }
  if (code != 200) return fail("HTTP " + std::to_string(code));
  auto info = json::bind<sourceInfoResponse>(body);
  if (!info) return fail("antwort nicht lesbar: " + info.error().message());
  return info;
}

void WPImportHandler::runImport(const CallContext& ctx, uint64_t id) {
  auto rows = db::query<WPImportJob>(*db_, kJobByID, {id});
  if (!rows) {
    log::error("wp-import: job lookup failed", {{"job", id}, {"error", rows.error()}});
    return;
  }
  if (rows->empty()) return;  // deleted meanwhile
  const WPImportJob& job = rows->front();
  if (text::trim_space(job.source_url).empty())
    return failJob(id, "Keine Quell-URL — Kopplung unvollständig");

  auto info = sourceInfo(ctx, job);
  if (!info)
    return failJob(id, "Quelle nicht erreichbar / Plugin nicht bereit: " + info.error().message());
  best_effort("wp-import", db_->exec(kSetSizes, {id, info->db_bytes, info->files_bytes}),
              "size write", {{"job", id}});
  failJob(id, kTargetSideMissing);
}

}  // namespace zorvik::handlers
