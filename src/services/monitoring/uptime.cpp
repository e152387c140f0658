/*
 * Runs one monitoring pass: due monitors are loaded by ascending id, each is probed over HTTP or
 * TCP, and the outcome moves its counters and its up or down status before anything is written. A
 * batch's results then go to the database together, and status changes become log lines, mails and
 * webhook jobs. Data travels as Probed values from probe to record to fireUptimeAlert, so probing
 * itself touches no table. The free functions at the top read and normalise a monitor's target,
 * and the probes use the same ones. StartUptimeWorker hands the pass to the lifecycle as a
 * repeating routine.
 */
#include "services/monitoring/uptime.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <ctime>
#include <map>
#include <vector>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "json/json.h"
#include "log/log.h"
#include "services/net/net_conn.h"
#include "services/notify/emitter.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using models::UptimeCheck;
using models::UptimeMonitor;
using Steady = std::chrono::steady_clock;

// 1 MiB, given to the client as body_limit when a monitor has a keyword; without one the limit
// passed is 0.
constexpr size_t kKeywordWindow = 1 << 20;
// Applied in probe, so the stored error and the one in an alert are cut alike.
constexpr size_t kErrorBytes = 512;
constexpr std::string_view kUserAgent = "zorvik-uptime/1.0";

constexpr db::Sql kPrune = "DELETE FROM uptime_checks WHERE checked_at < $1";
// Enabled, on an active site and due at the pass's time: never checked, or
// its interval (at least 30 s) gone since.
constexpr db::Sql kDueAfter =
    "id > $1 AND enabled = true AND EXISTS (SELECT 1 FROM sites WHERE sites.id = "
    "uptime_monitors.site_id AND sites.active = true) AND (last_checked_at IS NULL OR "
    "last_checked_at <= $2::timestamptz - make_interval(secs => greatest(interval_sec, 30)))";
// The arrays are parallel: entry i of each describes the same check, and unnest turns them back
// into rows. up travels as 1 or 0 in a bigint array and becomes a boolean through c.up = 1; the
// times travel as text and are cast here.
constexpr db::Sql kStoreChecks =
    "INSERT INTO uptime_checks (monitor_id, site_id, is_up, status_code, response_ms, error, "
    "checked_at) SELECT c.monitor_id, c.site_id, c.up = 1, c.code, c.ms, c.error, "
    "c.at::timestamptz "
    "FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[], "
    "$6::text[], $7::text[]) AS c(monitor_id, site_id, up, code, ms, error, at)";
// Same array scheme, joined to the monitors by id. A text array entry stands for "no change yet"
// as an empty string, which NULLIF turns into NULL before the cast; casting '' to timestamptz
// would fail the whole statement.
constexpr db::Sql kStoreStates =
    "UPDATE uptime_monitors SET last_status = s.status, last_status_code = s.code, "
    "last_response_ms = s.ms, last_error = s.error, last_checked_at = s.at::timestamptz, "
    "last_change_at = NULLIF(s.changed, '')::timestamptz, consecutive_fails = s.fails, "
    "consecutive_oks = s.oks, updated_at = $10 "
    "FROM unnest($1::bigint[], $2::text[], $3::bigint[], $4::bigint[], $5::text[], $6::text[], "
    "$7::text[], $8::bigint[], $9::bigint[]) AS s(id, status, code, ms, error, at, changed, "
    "fails, oks) WHERE uptime_monitors.id = s.id";

// Drops the value and keeps the error, so that results of different types fit one Status, as the
// two branches of the pruning step need.
template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. The steady clock keeps a change of the system
// time out of the measurement.
int64_t ms_since(Steady::time_point start, Steady::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

// Formats t in the host's own time zone. The RFC 3339 form adds the offset taken from tm_gmtoff:
// 19800 s gives 19800 / 3600 = 5 and 1800 / 60 = 30, so "+05:30"; -12600 s gives "-03:30", and
// zero gives "Z".
std::string local_stamp(Time t, bool rfc3339) {
  const std::time_t secs = t.unix_seconds();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  if (!rfc3339) {
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Copied out first, because buf is used again for the offset.
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + buf;
}

// Bracketed for an IPv6 host, the way a dial address is written.
std::string join_host_port(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

// "[::1]:443" has its bracket closed at index 4 and a colon at 5, giving "::1" and "443". The port
// is returned as text, unchecked: "host:" yields an empty one, so a caller that needs a number
// must parse it.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view target) {
  std::string_view host;
  std::string_view port;
  if (target.starts_with('[')) {
    const size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':')
      return std::nullopt;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    // Without brackets exactly one colon is accepted. A second one means a bare IPv6 address such
    // as "::1", where host and port cannot be told apart.
    const size_t colon = target.find(':');
    if (colon == std::string_view::npos || target.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

// A tcp target that does not split is taken whole as the host; other types go through the URL
// parser, and "Example.COM." comes out as "example.com".
std::string ExtractMonitorHost(std::string_view target, std::string_view type) {
  const std::string_view t = text::trim_space(target);
  std::string host;
  if (type == "tcp") {
    auto hp = SplitHostPort(t);
    host = hp ? hp->first : std::string(t);
  } else {
    const std::string url = t.find("://") == std::string_view::npos ? "https://" + std::string(t)
                                                                    : std::string(t);
    auto u = boost::urls::parse_uri(url);
    if (!u) return {};
    host = std::string(u->host_address());
  }
  host = text::to_lower_ascii(host);
  if (host.ends_with('.')) host.pop_back();
  return host;
}

size_t MonitorSchemeLength(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"})
    if (text::starts_with_ci(target, scheme)) return scheme.size();
  return 0;
}

std::string MonitorTargetStored(std::string_view target) {
  const size_t n = MonitorSchemeLength(target);
  return text::to_lower_ascii(target.substr(0, n)) + std::string(target.substr(n));
}

UptimeWorker::UptimeWorker(std::shared_ptr<const Services> s, UptimeWorkerOptions options)
    : svc_(std::move(s)), opt_(std::move(options)) {}

// Pages by id rather than by offset: rows that stop being due once their batch is stored do not
// shift the following batches. The ascending order is part of this, as the caller continues from
// the last id it got.
Result<std::vector<UptimeMonitor>> UptimeWorker::loadDueMonitors(const CallContext& ctx,
                                                                  uint64_t after, Time pass) {
  (void)ctx;
  return db::list(*svc_->db, db::Query<UptimeMonitor>()
                                 .where(kDueAfter, {int64_t(after), pass})
                                 .order_by(&UptimeMonitor::id)
                                 .limit(kBatch));
}

void UptimeWorker::runUptimeChecks(const CallContext& ctx) {
  const SafeExternalClient client(opt_.probe_timeout, opt_.guard);
  // Fixed once for the whole pass, so every batch is judged due against the same moment however
  // long the probes take.
  const Time pass = svc_->clock.now();
  // The due monitors a batch at a time, by id: a probe holds no
  // connection, and the batch's checks and states are written together.
  for (uint64_t after = 0;;) {
    auto monitors = loadDueMonitors(ctx, after, pass);
    // A failed load ends the pass here, before the pruning; batches already recorded stay stored.
    if (!monitors)
      return log::error("uptime worker: failed to load monitors", {{"error", monitors.error()}});
    if (monitors->empty()) break;
    after = monitors->back().id;
    std::vector<Probed> probed;
    probed.reserve(monitors->size());
    bool cut = false;
    for (auto& m : *monitors) {
      // A stop is noticed between probes. Those finished so far are still recorded below, then the
      // pass ends without pruning.
      if (ctx.done()) {
        cut = true;
        break;
      }
      probed.push_back(probe(ctx, client, std::move(m)));
    }
    record(probed);
    if (cut) return;
    // A batch shorter than kBatch was the last one, which saves a query that would come back
    // empty.
    if (int64_t(monitors->size()) < kBatch) break;
  }
  // Checks older than seven days go.
  const Time cutoff = svc_->clock.now() + std::chrono::duration_cast<Time::Micros>(
                                              -std::chrono::hours(24 * 7));
  auto lease = svc_->db->acquire(ctx);
  Status pruned = lease ? status_of(lease->exec(kPrune, {cutoff})) : status_of(lease);
  if (!pruned)
    log::warn("uptime worker: failed to prune old checks", {{"error", pruned.error()}});
}

// Applies one result to the monitor's counters and status in memory; record does the writing. A
// success resets the fail count and a failure resets the ok count, so thresholds count unbroken
// runs. With fail_threshold 3, two failures change nothing, the third sets "down" and the alert,
// and a fourth is silent because the status is "down" already.
UptimeWorker::Probed UptimeWorker::probe(const CallContext& ctx, const SafeExternalClient& client,
                                         UptimeMonitor m) const {
  const probeResult r = probeMonitor(ctx, client, m);
  const Time at = svc_->clock.now();
  Probed out{.result = r, .at = at, .error = text::CutUTF8(r.error, kErrorBytes)};
  const std::string before = m.last_status;
  if (r.up) {
    ++m.consecutive_oks;
    m.consecutive_fails = 0;
    // A threshold of 0 or less acts as 1, so the first matching result is enough.
    if (m.last_status != "up" && m.consecutive_oks >= std::max<int64_t>(m.recover_threshold, 1)) {
      m.last_status = "up";
      m.last_change_at = at;
      // before still holds the old status here, while m.last_status was just overwritten. A
      // recovery is reported after "down" alone: a monitor that had no "down" status turns "up"
      // without an alert.
      if (before == "down") out.alert = "up";
    }
  } else {
    ++m.consecutive_fails;
    m.consecutive_oks = 0;
    if (m.last_status != "down" && m.consecutive_fails >= std::max<int64_t>(m.fail_threshold, 1)) {
      m.last_status = "down";
      m.last_change_at = at;
      out.alert = "down";
    }
  }
  m.last_status_code = r.status_code;
  m.last_response_ms = r.response_ms;
  m.last_error = r.up ? std::string() : out.error;
  m.last_checked_at = at;
  out.monitor = std::move(m);
  return out;
}

// Builds the parallel arrays for both statements, so each loop turn must push exactly one entry to
// every vector. The two writes are separate: if one fails it is logged, and the other and the
// alerts still go ahead.
void UptimeWorker::record(const std::vector<Probed>& probed) {
  if (probed.empty()) return;
  std::vector<int64_t> ids, sites, up, codes, ms, fails, oks;
  std::vector<std::string> errors, at, status, changed;
  for (const auto& p : probed) {
    const UptimeMonitor& m = p.monitor;
    ids.push_back(int64_t(m.id));
    sites.push_back(int64_t(m.site_id));
    up.push_back(p.result.up ? 1 : 0);
    codes.push_back(p.result.status_code);
    ms.push_back(p.result.response_ms);
    fails.push_back(m.consecutive_fails);
    oks.push_back(m.consecutive_oks);
    // last_error is empty after a success, so both tables get an empty error for an up result.
    errors.push_back(m.last_error);
    at.push_back(p.at.rfc3339());
    status.push_back(m.last_status);
    changed.push_back(m.last_change_at ? m.last_change_at->rfc3339() : std::string());
  }
  if (auto st = svc_->db->exec(kStoreChecks, {ids, sites, up, codes, ms, errors, at}); !st)
    log::warn("uptime worker: failed to store checks",
              {{"monitors", int64_t(ids.size())}, {"error", st.error()}});
  if (auto st = svc_->db->exec(kStoreStates,
                               {ids, status, codes, ms, errors, at, changed, fails, oks, Time::now()});
      !st)
    log::warn("uptime worker: failed to update monitor states",
              {{"monitors", int64_t(ids.size())}, {"error", st.error()}});
  // Alerts after the writes: what they report is stored.
  for (const auto& p : probed)
    if (!p.alert.empty())
      fireUptimeAlert(p.monitor, p.alert, p.result.status_code, p.result.response_ms, p.error,
                      p.at);
}

probeResult UptimeWorker::probeMonitor(const CallContext& ctx, const SafeExternalClient& client,
                                       const UptimeMonitor& m) const {
  return m.type == "tcp" ? probeTCP(ctx, m) : probeHTTP(ctx, client, m);
}

// Any answer below 500 counts as up, a 404 too, unless a keyword is set and not found in the body.
// Without a keyword a HEAD is enough; with one the body is needed, hence GET.
probeResult UptimeWorker::probeHTTP(const CallContext& ctx, const SafeExternalClient& client,
                                    const UptimeMonitor& m) const {
  // Rows stored before the scheme was folded may still carry "HTTP://".
  std::string url = MonitorTargetStored(m.target);
  if (MonitorSchemeLength(url) == 0) url = (m.type == "http" ? "http://" : "https://") + url;
  // The retries below reuse this context and the same start, so a probe that falls back to GET
  // reports a response time that includes the HEAD before it.
  const CallContext limited = ctx.limited(opt_.probe_timeout);
  const auto start = Steady::now();
  ProbeRequest req{.method = m.keyword.empty() ? "HEAD" : "GET",
                   .headers = {{"User-Agent", std::string(kUserAgent)}},
                   .body_limit = m.keyword.empty() ? 0 : kKeywordWindow,
                   .check_addresses = m.customer_managed};
  auto res = client.Probe(limited, url, req);
  // Such a request is not repeated as GET, and its response time stays 0.
  if (!res && res.error().kind() == ErrorKind::kInvalid)
    return {.error = res.error().message()};
  // A refused address is not tried again by other means.
  if (!res && res.error().kind() != ErrorKind::kForbidden && req.method == "HEAD") {
    req.method = "GET";
    res = client.Probe(limited, url, req);
  }
  if (!res)
    return {.response_ms = ms_since(start, Steady::now()), .error = res.error().message()};
  // 405 means the server refuses the method, so GET is tried. If that fails, the 405 answer
  // stands, and being below 500 it counts as up.
  if (res->status == 405 && req.method == "HEAD") {
    req.method = "GET";
    if (auto again = client.Probe(limited, url, req)) res = std::move(again);
  }
  // Measured to the arrival of the headers, so reading a body for the keyword search does not add
  // to it.
  probeResult out{.status_code = res->status, .response_ms = ms_since(start, res->headers_at)};
  if (res->status >= 500) {
    out.error = "HTTP " + std::to_string(res->status);
    return out;
  }
  if (!m.keyword.empty() && res->body.find(m.keyword) == std::string::npos) {
    out.error = std::string(kKeywordMissing);
    return out;
  }
  out.up = true;
  return out;
}

// A port inside the target wins over the port field: "db:5432" dials 5432 whatever m.port says. If
// the text after the colon is not wholly a number, as in "db:54x", from_chars stops before end and
// m.port is kept.
probeResult UptimeWorker::probeTCP(const CallContext& ctx, const UptimeMonitor& m) const {
  std::string host = m.target;
  int64_t port = m.port;
  if (auto hp = SplitHostPort(m.target)) {
    host = hp->first;
    int64_t p = 0;
    const auto* end = hp->second.data() + hp->second.size();
    if (auto [ptr, ec] = std::from_chars(hp->second.data(), end, p);
        ec == std::errc() && ptr == end && !hp->second.empty())
      port = p;
  }
  if (port == 0) return {.error = std::string(kNoPort)};
  const CallContext limited = ctx.limited(opt_.probe_timeout);
  const auto start = Steady::now();
  std::string dial = host;
  // What the guard returned is dialled instead of the name, so the connection goes to the address
  // that was checked. The check runs after start and therefore counts towards the response time.
  if (m.customer_managed) {
    auto checked = CheckedAddress(host, std::to_string(port), opt_.guard);
    if (!checked)
      return {.response_ms = ms_since(start, Steady::now()), .error = checked.error().message()};
    dial = *checked;
  }
  auto conn = NetConn::Dial(limited, dial, std::to_string(port), opt_.probe_timeout);
  const int64_t ms = ms_since(start, Steady::now());
  if (!conn) {
    std::string err = conn.error().message();
    if (err.empty()) err = "dial tcp " + join_host_port(host, std::to_string(port)) + ": failed";
    return {.response_ms = ms, .error = err};
  }
  return {.up = true, .response_ms = ms};
}

// Any state other than "down" is worded as UP. A failure reads like "shop is DOWN (db:5432) — HTTP
// 502" after its symbol; the error is left out of the text on recovery but keeps its own key.
std::string uptimeWebhookBody(const UptimeMonitor& m, std::string_view state, int64_t status_code,
                              int64_t response_ms, const std::string& error, Time changed_at) {
  const bool down = state == "down";
  std::string text = std::string(down ? "\U0001F534" : "\U0001F7E2") + " " + m.name + " is " +
                     (down ? "DOWN" : "UP") + " (" + m.target + ")";
  if (down && !error.empty()) text += " \u2014 " + error;
  const boost::json::object body{{"text", text},
                                 {"monitor", m.name},
                                 {"target", m.target},
                                 {"state", state},
                                 {"status_code", status_code},
                                 {"response_ms", response_ms},
                                 {"error", error},
                                 {"changed_at", local_stamp(changed_at, true)}};
  return json::encode(body);
}

// The mail and the webhook are independent switches of the monitor. The webhook goes out as a
// lifecycle job, so the caller depends on the job being accepted, not on the receiver's answer.
void UptimeWorker::fireUptimeAlert(const UptimeMonitor& m, std::string_view state,
                                   int64_t status_code, int64_t response_ms,
                                   const std::string& error, Time changed_at) {
  log::info("uptime alert",
            {{"monitor_id", m.id}, {"direction", std::string(state)}, {"target", m.target}});
  if (m.notify_email)
    NotifyOwnerFromWorker(*svc_, state == "down" ? "uptime_down" : "uptime_up", m.customer_id,
                          {{"monitor_name", m.name},
                           {"target", m.target},
                           {"error", state == "down" ? error : std::string()},
                           {"status_code", std::to_string(status_code)},
                           {"response_ms", std::to_string(response_ms)},
                           {"changed_at", local_stamp(changed_at, false)}});
  if (!m.notify_webhook || m.webhook_url.empty()) return;
  std::string body = uptimeWebhookBody(m, state, status_code, response_ms, error, changed_at);
  auto client = std::make_shared<SafeExternalClient>(opt_.webhook_timeout, opt_.guard);
  // The job gets its own copies, because m lives in the vector of the batch, which may be gone by
  // the time the job runs.
  const uint64_t id = m.id;
  const std::string url = m.webhook_url;
  auto st = svc_->lifecycle->run_job(
      "uptime webhook", [client, id, url, body = std::move(body)](const CallContext&) {
        auto sent = client->Post(url, body, {{"Content-Type", "application/json"}}, 0);
        if (!sent && sent.error().kind() != ErrorKind::kInvalid)
          log::warn("uptime webhook failed", {{"monitor_id", id}, {"error", sent.error()}});
      });
  if (!st) log::warn("uptime webhook failed", {{"monitor_id", id}, {"error", st.error()}});
}

worker::Component& StartUptimeWorker(std::shared_ptr<const Services> s, UptimeWorkerOptions options) {
  // The options are copied here, since period and first_delay are still read below. The routine's
  // lambda shares ownership of the worker and so keeps it alive as long as the routine exists.
  auto w = std::make_shared<UptimeWorker>(s, options);
  auto& c = s->lifecycle->start(std::make_unique<worker::Routine>(
      "uptime worker", worker::Schedule::every(options.period, options.first_delay),
      [w](const CallContext& ctx) { w->runUptimeChecks(ctx); }));
  log::info("uptime worker started");
  return c;
}

}  // namespace zorvik::services
