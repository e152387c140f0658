// The deliverability score of a domain from its public DNS, and the
// dashboard of every mail domain's grade with its worker and drop alert.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/domains/deliverability.h"
#include "handlers/domains/domain_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "services/tls/tls_reconciler.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

using models::Domain;
using namespace std::chrono_literals;

namespace {

constexpr Answer kScoreDomainNotFound{404, "not found", "Domain nicht gefunden"};
// Only the exact value "true" turns the dashboard on, and an unset setting counts as "true", so it
// is on by default.
constexpr std::string_view kDashboardEnabled = "deliverability_dashboard_enabled";
constexpr std::string_view kDashboardCache = "deliverability_dashboard_cache";
// Written into each snapshot as its source and compared again on load, so changing this text makes
// an already stored snapshot count as absent.
constexpr std::string_view kLiveDNS = "live-dns";
constexpr std::string_view kDashboardNote =
    "Zustellbarkeits-Note (A–F) jeder aktiven Domain mit aktiviertem Mailservice, live aus DNS "
    "aggregiert (SPF/DKIM/DMARC/MTA-STS/TLS-RPT). Domains ohne Mailservice werden nicht "
    "bewertet. Bei Verschlechterung einer Domain wird eine Benachrichtigung ausgelöst.";
// Upper bound on the threads that score one batch of domains at the same time.
constexpr size_t kScoringSlots = 8;

// Domains read through their model: the table holds columns of the
// database's own that a record does not map.
// A batch of them after an id, through the key.
constexpr db::Sql kMailDomainsAfter =
    "id > $1 AND is_alias = false AND status = 'active' AND mail_enabled = true AND EXISTS "
    "(SELECT 1 FROM subscriptions s JOIN packages p ON p.id = s.package_id "
    "WHERE s.id = domains.subscription_id AND p.mail_enabled = true)";
// The company name wins; an empty one falls back to first and last name.
constexpr db::Sql kCustomerNames =
    "SELECT id, CASE WHEN company <> '' THEN company ELSE first_name || ' ' || last_name END "
    "FROM customers WHERE id = ANY($1)";

std::string lower(std::string_view s) { return text::to_lower_ascii(s); }

// The weights in computeDeliverability add up to 100. SPF, DKIM and DMARC with p=none give 25 + 30
// + 15 = 70, a B; p=reject adds 10 and reaches 80, an A.
std::string gradeOf(int64_t score) {
  if (score >= 80) return "A";
  if (score >= 65) return "B";
  if (score >= 50) return "C";
  if (score >= 25) return "D";
  return "F";
}

// Summary and entries are set but empty, which lets buildDeliverabilityDashboard dereference both
// without a check.
deliverabilityDashboard emptySnapshot() {
  return {.enabled = true,
          .source = std::string(kLiveDNS),
          .summary = std::map<std::string, int64_t>{},
          .entries = std::vector<deliverabilityDashboardEntry>{},
          .note = std::string(kDashboardNote)};
}

}  // namespace

// An entry whose owner's name was not found leaves customer_name out of its JSON.
std::span<const json::Field> zorvik_json_fields(const deliverabilityDashboardEntry*) {
  static constexpr json::Field kFields[] = {{"customer_name", {}, json::kOmitEmpty}};
  return kFields;
}

// Higher is better, so a drop is a smaller rank. Anything but A to D, an empty grade included,
// ranks as F.
int gradeRank(std::string_view grade) {
  if (grade == "A") return 5;
  if (grade == "B") return 4;
  if (grade == "C") return 3;
  if (grade == "D") return 2;
  return 1;
}

// Splits the record at semicolons and returns the value of the first "p" tag in lower case, or an
// empty string without one. "v=DMARC1; p=Reject; sp=none" gives "reject"; "sp" does not match
// because the whole tag name is compared.
std::string dmarcPolicyTag(std::string_view record) {
  size_t start = 0;
  while (start <= record.size()) {
    size_t end = record.find(';', start);
    if (end == std::string_view::npos) end = record.size();
    const std::string_view item = text::trim_space(record.substr(start, end - start));
    // For the last item end is the record's size, so start moves past it and the loop ends.
    start = end + 1;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::iequals_ascii(text::trim_space(item.substr(0, eq)), "p"))
      return lower(text::trim_space(item.substr(eq + 1)));
  }
  return {};
}

// Nothing stored, text that does not decode and a snapshot from another source all come back as
// nullopt, so callers handle one case: no earlier snapshot.
std::optional<deliverabilityDashboard> loadDeliverabilityCache(services::Settings& settings) {
  const std::string stored = settings.getPanelSetting(kDashboardCache, "");
  if (stored.empty()) return std::nullopt;
  auto decoded = json::bind<deliverabilityDashboard>(stored);
  if (!decoded || decoded->source != kLiveDNS) return std::nullopt;
  return std::move(*decoded);
}

void saveDeliverabilityCache(services::Settings& settings, const deliverabilityDashboard& d) {
  settings.setPanelSetting(kDashboardCache, json::encode(d));
}

// Runs each check in turn and adds up the weights of those that pass. lookup_failed is only ever
// set to true, so the caller must start it at false. A null mail_agent means the agent is chosen
// here; a pointer to an empty agent means the caller already looked and found none.
deliverabilityScore DomainHandler::computeDeliverability(const CallContext& ctx, const Domain& d,
                                                         bool* lookup_failed,
                                                         const MailAgent* mail_agent) const {
  deliverabilityScore out{.domain = std::string(services::withoutFinalDot(d.name))};
  const std::string& name = out.domain;
  // A failed query yields an empty list just as a missing record does; only lookup_failed tells
  // the two apart.
  const auto txt = [&](const std::string& owner) {
    auto r = services::dohQuery(ctx, doh_, owner, "TXT");
    if (r) return std::move(*r);
    if (lookup_failed) *lookup_failed = true;
    return std::vector<std::string>{};
  };
  const auto add = [&out](std::string key, bool ok, int64_t weight, std::string detail) {
    if (ok) out.score += weight;
    out.checks.push_back({std::move(key), ok, weight, std::move(detail)});
  };

  {  // SPF
    std::string found;
    for (const auto& t : txt(name))
      if (lower(t).starts_with("v=spf1")) {
        found = lower(t);
        break;
      }
    // Each include: term of the configured spf_record_ must occur in the domain's own record. If
    // the configured record has no such term, any SPF record passes.
    bool authorised = true;
    for (const auto term : text::fields(spf_record_))
      if (lower(term).starts_with("include:") && found.find(lower(term)) == std::string::npos)
        authorised = false;
    if (found.empty()) add("spf", false, 25, "missing");
    else add("spf", authorised, 25, authorised ? "present" : "gateway-not-authorized");
  }
  {  // DKIM, selector "mail"
    const auto answers = txt("mail._domainkey." + name);
    if (answers.empty()) {
      add("dkim", false, 30, "missing");
    } else {
      // Joined without a separator, so the key is extracted from the answers as one text.
      const std::string all = text::join(answers, "");
      const std::string published = services::extractDKIMPubKey(all);
      std::string signing;
      const auto agent =
          mail_agent ? *mail_agent : services::mailAgentForDomain(resolver_.get(), d);
      // If the agent cannot deliver its key, signing stays empty and the check falls back to the
      // record's presence below.
      if (agent)
        if (auto key = agent::GetDKIMKey(*agent, ctx, name, "mail"))
          signing = services::extractDKIMPubKey(key->dns_record);
      // With no signing key to compare against, a record containing "DKIM1" earns the full 30
      // points as "present" rather than "match".
      if (signing.empty()) {
        const bool present = all.find("DKIM1") != std::string::npos;
        add("dkim", present, 30, present ? "present" : "missing");
      } else if (published.empty()) {
        add("dkim", false, 30, "missing");
      } else {
        const bool match = published == signing;
        add("dkim", match, 30, match ? "match" : "key-mismatch");
      }
    }
  }
  {  // DMARC and its policy
    const std::string all = text::join(txt("_dmarc." + name), "");
    const bool present = all.find("DMARC1") != std::string::npos;
    const std::string policy = present ? dmarcPolicyTag(all) : std::string();
    const std::string detail = present ? "p=" + policy : "missing";
    add("dmarc", present, 15, detail);
    // Scored apart from the record's presence: p=none earns the 15 points above but not these 10.
    add("dmarc_policy", present && (policy == "quarantine" || policy == "reject"), 10, detail);
  }
  {
    const bool sts =
        lower(text::join(txt("_mta-sts." + name), "")).find("v=stsv1") != std::string::npos;
    add("mta_sts", sts, 12, sts ? "present" : "missing");
    const bool rpt =
        lower(text::join(txt("_smtp._tls." + name), "")).find("v=tlsrptv1") != std::string::npos;
    add("tls_rpt", rpt, 8, rpt ? "present" : "missing");
  }
  // An expired deadline may also have cut off the agent call, which sets no flag of its own, so
  // the whole result is marked as unreliable.
  if (ctx.done() && lookup_failed) *lookup_failed = true;
  out.grade = gradeOf(out.score);
  return out;
}

void DomainHandler::AdminDeliverabilityScore(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  // Passes 0 where the customer route passes the caller's own customer id.
  deliverability(c, *id, 0);
}

void DomainHandler::CustomerDeliverabilityScore(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  deliverability(c, *id, *customer_id);
}

void DomainHandler::deliverability(http::Context& c, uint64_t id, uint64_t customer_id) {
  auto d = domainInScope(*db_, id, customer_id);
  if (!d)
    return answer_error(c, d.error(),
                        {.log = "failed to load domain for deliverability",
                         .internal = {500, shown(d.error()), ""},
                         .not_found = kScoreDomainNotFound},
                        {{"domain_id", id}});
  // No agent is passed, so computeDeliverability picks it for this one domain, all within 20
  // seconds.
  c.ok(computeDeliverability(c.call_context().limited(20s), *d));
}

void DomainHandler::AdminDeliverabilityDashboard(http::Context& c) {
  // When switched off, the answer is a default-constructed dashboard and the cache is not read.
  if (services_.settings->getPanelSetting(kDashboardEnabled, "true") != "true")
    return c.ok(deliverabilityDashboard{});
  // Read before the refresh job starts: a request with refresh=1 still gets the previous snapshot,
  // and the new one shows up in a later request.
  auto snapshot = loadDeliverabilityCache(*services_.settings);
  if (c.query("refresh") == "1") {
    // The job runs on its own context, not the request's, and holds a shared pointer that keeps
    // the handler alive until it ends.
    StartJob(lifecycle_, "deliverability dashboard",
             [self = shared_from_this()](const CallContext& bg) {
               self->buildDeliverabilityDashboard(bg.limited(10min));
             });
  }
  deliverabilityDashboard out = snapshot ? std::move(*snapshot) : emptySnapshot();
  out.enabled = true;
  c.ok(out);
}

// Scores the domains batch by batch, compares them with the stored snapshot, replaces that
// snapshot and then reports the drops.
deliverabilityDashboard DomainHandler::buildDeliverabilityDashboard(const CallContext& ctx) const {
  struct Scored {
    deliverabilityDashboardEntry entry;
    bool lookup_failed = false;
  };
  std::vector<Scored> scored;
  // A batch of domains at a time, by id, with their owners' names and
  // their mail servers' agents read once a batch; the snapshot keeps only
  // the entries.
  const std::optional<agent::Resolver> agents =
      resolver_ ? std::optional<agent::Resolver>(resolver_->keeping()) : std::nullopt;
  for (uint64_t after = 0;;) {
    // Only these four fields are loaded. If computeDeliverability comes to need another field of
    // the domain, it must be added here too.
    auto rows = db::list(*db_, db::Query<Domain>()
                                   .only({&Domain::id, &Domain::name, &Domain::customer_id,
                                          &Domain::mail_server_id})
                                   .where(kMailDomainsAfter, {int64_t(after)})
                                   .order_by(&Domain::id)
                                   .limit(kDeliverabilityBatch));
    if (!rows) {
      log::warn("deliverability: failed to read mail domains", {{"error", rows.error()}});
      break;
    }
    if (rows->empty()) break;
    const std::vector<Domain>& domains = *rows;
    // The next batch starts after the highest id seen, which holds only because the query orders
    // by id.
    after = domains.back().id;
    std::vector<int64_t> customers;
    for (const auto& d : domains) customers.push_back(int64_t(d.customer_id));
    std::map<uint64_t, std::string> names;
    if (auto found = db_->exec(kCustomerNames, {customers}))
      for (int i = 0; i < found->size(); ++i)
        names[found->get<uint64_t>(i, 0)] = found->get<std::string>(i, 1);
    // Each domain's signing agent as mailAgentForDomain chooses it, the
    // role fallback looked up once.
    std::map<uint64_t, MailAgent> by_server;
    // Two levels: an unset optional means the role was not looked up yet, a set but null agent
    // means the lookup found none and is not repeated.
    std::optional<MailAgent> by_role;
    std::vector<MailAgent> agent_of;
    for (const auto& d : domains) {
      MailAgent a;
      if (agents) {
        const uint64_t server = d.mail_server_id.value_or(0);
        if (server != 0) {
          auto known = by_server.find(server);
          if (known == by_server.end()) {
            auto c = serverAgent(*agents, server);
            // A failed lookup is remembered as null, so the server is asked once per batch and its
            // domains go on to the role fallback.
            known = by_server.emplace(server, c ? *c : nullptr).first;
          }
          a = known->second;
        }
        if (!a) {
          if (!by_role) {
            by_role = nullptr;
            if (auto c = agents->ForRole("mail")) by_role = *c;
            else if (auto g = agents->ForRole("mail_gateway")) by_role = *g;
          }
          a = *by_role;
        }
      }
      // Added for every domain, even when null, so that agent_of and domains share the same index.
      agent_of.push_back(std::move(a));
    }
    const size_t first = scored.size();
    // Resized before the threads start: each one writes only its own element, and the vector must
    // not move its storage meanwhile.
    scored.resize(first + domains.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
      // The atomic counter hands each index to exactly one thread, so a slow domain holds up only
      // the thread working on it.
      for (size_t i = next++; i < domains.size(); i = next++) {
        bool failed = false;
        auto s = computeDeliverability(ctx.limited(25s), domains[i], &failed, &agent_of[i]);
        auto name = names.find(domains[i].customer_id);
        scored[first + i] = {{.domain_id = domains[i].id,
                              .domain = std::move(s.domain),
                              .customer_name = name == names.end() ? "" : name->second,
                              .score = s.score,
                              .grade = std::move(s.grade)},
                             failed};
      }
    };
    {
      // Three domains get three threads, larger batches at most eight. The jthreads join when this
      // block closes, before the batch's locals they refer to go away.
      std::vector<std::jthread> slots;
      for (size_t n = 0; n < std::min(kScoringSlots, domains.size()); ++n) slots.emplace_back(work);
    }
    // A short batch is the last one. A full one leads to another query, which ends the loop if it
    // comes back empty.
    if (int64_t(domains.size()) < kDeliverabilityBatch) break;
  }

  // Must be loaded before the save further down, which overwrites the grades compared here.
  std::map<uint64_t, deliverabilityDashboardEntry> previous;
  if (auto prev = loadDeliverabilityCache(*services_.settings); prev && prev->entries)
    for (const auto& e : *prev->entries) previous[e.domain_id] = e;

  deliverabilityDashboard out = emptySnapshot();
  std::vector<std::string> drops;
  for (auto& s : scored) {
    auto before = previous.find(s.entry.domain_id);
    // A failed lookup says nothing about the domain: its last known entry
    // stands and no drop is reported from it.
    if (s.lookup_failed) {
      // Keeping the old entry also keeps the basis for comparison: with B, then a failed lookup,
      // then D, the drop from B to D is reported on the third pass. Without an earlier entry the
      // fresh score is used.
      if (before != previous.end()) s.entry = before->second;
    } else if (before != previous.end() &&
               gradeRank(s.entry.grade) < gradeRank(before->second.grade)) {
      // Compares grades, not points: a fall from 79 to 66 stays a B and is not reported.
      drops.push_back(s.entry.domain + " (" + before->second.grade + "→" + s.entry.grade + ")");
    }
    // Counted after a failed entry was replaced, so the summary agrees with the entries.
    ++(*out.summary)[s.entry.grade];
    out.entries->push_back(s.entry);
  }
  // Worst grade first, then the lower score within a grade; full ties stay in id order, the order
  // they were scored in.
  std::stable_sort(out.entries->begin(), out.entries->end(), [](const auto& a, const auto& b) {
    const int ra = gradeRank(a.grade), rb = gradeRank(b.grade);
    return ra != rb ? ra < rb : a.score < b.score;
  });
  out.checked_at = Time::from_unix_micros(services_.clock.now().unix_seconds() * 1000000).rfc3339();
  out.total = int64_t(scored.size());
  // The next pass compares against this snapshot, so a domain that stays at its lower grade is
  // reported once.
  saveDeliverabilityCache(*services_.settings, out);

  if (!drops.empty() && events_) {
    std::string list;
    // Names at most five domains while the count covers all: seven drops list five, then an
    // ellipsis, with a count of 7.
    for (size_t i = 0; i < drops.size() && i < 5; ++i) list += (i ? ", " : "") + drops[i];
    if (drops.size() > 5) list += " …";
    const std::string count = std::to_string(drops.size());
    events_->Notify("deliverability_drop", 0, "de",
                    {{"link", "/deliverability"},
                     {"count", count},
                     {"message", count + " Domain(s) mit verschlechterter Zustellbarkeit: " + list}});
  }
  return out;
}

void DomainHandler::deliverabilityPass(const CallContext& ctx) const {
  // The setting is read on every pass, so switching the dashboard off takes effect without
  // restarting the worker.
  if (services_.settings->getPanelSetting(kDashboardEnabled, "true") != "true") return;
  buildDeliverabilityDashboard(ctx.limited(10min));
}

// The handler must already be owned by a shared_ptr; otherwise the weak pointer is empty and each
// run does nothing. During a pass the locked pointer keeps the handler alive.
void DomainHandler::StartDeliverabilityWorker(worker::Lifecycle& lifecycle) {
  lifecycle.start(std::make_unique<worker::Routine>(
      "deliverability dashboard", worker::Schedule::every(12h, 3min),
      // Weakly: the handler holds the lifecycle that holds this worker.
      [weak = weak_from_this()](const CallContext& ctx) {
        if (auto self = weak.lock()) self->deliverabilityPass(ctx);
      }));
  log::info("deliverability worker started", {{"interval", "12h"}});
}

}  // namespace zorvik::handlers
