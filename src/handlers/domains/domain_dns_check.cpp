// The public DNS check of a domain: what a DNS-over-HTTPS resolver returns
// for the domain and its mail names, against what the panel needs.

#include <boost/describe.hpp>
#include <chrono>

#include "agent/mail_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/domains/domain_handler.h"
#include "http/context.h"
#include "models/rules.h"
#include "services/tls/tls_reconciler.h"

namespace zorvik::handlers {

using models::Domain;

namespace {

// Loads one domain, checks its public records and answers with one item per record and a verdict
// over all of them. Both routes end in dnsCheckRoute, which reads the domain within the caller's
// scope and passes it to checkDomainDNS. That method runs its lookups one after another under a
// shared time limit and derives the verdict last, from the items collected. The resolver and the
// recommended SPF text come from set_public_dns, which has to run before the first check.
constexpr Answer kCheckDomainNotFound{404, "not found", "Domain nicht gefunden"};

constexpr std::string_view kSPFDefaultHint =
    "Empfohlen gegen Spoofing. Wert aus Domain → Mail-Sicherheit setzen.";
constexpr std::string_view kDKIMMismatchHint =
    "Ein DKIM-Eintrag existiert, aber der Schlüssel stimmt NICHT mit dem Signier-Schlüssel "
    "dieser Domain überein (evtl. der Schlüssel einer anderen Domain, z. B. www.). Bitte den "
    "Wert aus Domain → Mail-Sicherheit für GENAU diese Domain setzen.";
constexpr std::string_view kDKIMPublishHint =
    "Den vom Panel erzeugten DKIM-Eintrag veröffentlichen (Domain → Mail-Sicherheit).";

}  // namespace

std::span<const json::Field> zorvik_json_fields(const dnsCheckItem*) {
  static constexpr json::Field kFields[] = {{"hint", {}, json::kOmitEmpty}};
  return kFields;
}

bool addressesMatch(const std::vector<std::string>& answers,
                    const std::vector<std::string>& acceptable) {
  for (const auto& a : answers) {
    const std::string_view got = services::withoutFinalDot(a);
    for (const auto& ok : acceptable)
      if (text::iequals_ascii(got, services::withoutFinalDot(ok))) return true;
  }
  // Also reached when either list is empty: without answers or without acceptable addresses
  // nothing matches.
  return false;
}

void DomainHandler::set_public_dns(services::OutboundEndpoint doh, std::string spf_record) {
  doh_ = std::move(doh);
  spf_record_ = std::move(spf_record);
}

dnsCheckResult DomainHandler::checkDomainDNS(const CallContext& request_ctx,
                                             const Domain& d) const {
  using namespace std::chrono_literals;
  dnsCheckResult out;
  const std::string D(services::withoutFinalDot(d.name));
  out.domain = D;
  // Shown as the expected value only. The comparisons use acceptable, so an item can be ok with an
  // address other than this one.
  out.server_ip = resolveServerIP(d);
  const auto acceptable = models::ResolveAcceptableIPsForDomain(*db_, &d);
  // The agent call for the DKIM key draws on this limit too, so slow answers early on leave less
  // time for the later checks.
  const CallContext ctx = request_ctx.limited(20s);
  const auto lookup = [&](const std::string& name, std::string_view type) {
    return services::dohQuery(ctx, doh_, name, type);
  };
  const auto add = [&out](dnsCheckItem item) { out.items.push_back(std::move(item)); };

  if (auto a = lookup(D, "A")) {
    const bool ok = addressesMatch(*a, acceptable);
    add({.label = "A (" + D + ")", .type = "A", .name = D, .expected = out.server_ip,
         .actual = std::move(*a), .ok = ok, .hint = "Domain muss auf die Server-IP zeigen."});
  }

  if (auto mx = lookup(D, "MX")) {
    dnsCheckItem item{.label = "MX (" + D + ")", .type = "MX", .name = D,
                      .expected = "→ " + out.server_ip,
                      .hint = "MX-Ziel muss auf diesen Server auflösen (Mailannahme)."};
    for (const auto& answer : *mx) {
      auto parts = text::fields(answer);
      // An empty answer names no host.
      if (parts.empty()) continue;
      // The host is the last field: "10 mx.example.com." gives mx.example.com, and the preference
      // is dropped.
      std::string host(services::withoutFinalDot(parts.back()));
      auto a = lookup(host, "A");
      // One host on an acceptable address is enough. Hosts whose lookup fails or that point
      // elsewhere are still listed in actual.
      if (a && addressesMatch(*a, acceptable)) item.ok = true;
      item.actual.push_back(std::move(host));
    }
    add(std::move(item));
  }

  struct Flagged {
    bool enabled;
    const char* prefix;
    std::string_view hint;
  };
  for (const Flagged& f : {Flagged{d.mail_host_enabled, "mail.",
                                   "Für mail.<domain> (Mailclient + Autoconfig)."},
                           Flagged{d.webmail_enabled, "webmail.",
                                   "Für Webmail unter eigener Adresse."}}) {
    // A name that is switched off gets no item and so cannot lower the verdict.
    if (!f.enabled) continue;
    const std::string name = f.prefix + D;
    auto a = lookup(name, "A");
    dnsCheckItem item{.label = "A (" + name + ")", .type = "A", .name = name,
                      .expected = out.server_ip, .hint = std::string(f.hint)};
    // Unlike in the other checks, a failed lookup keeps the item, with no answers and ok false,
    // which also turns all_ok false.
    if (a) {
      item.ok = addressesMatch(*a, acceptable);
      item.actual = std::move(*a);
    }
    add(std::move(item));
  }

  if (auto txt = lookup(D, "TXT")) {
    dnsCheckItem item{.label = "SPF (TXT)", .type = "TXT", .name = D, .expected = spf_record_};
    std::string found;
    for (const auto& t : *txt)
      if (text::to_lower_ascii(t).starts_with("v=spf1")) {
        // The first SPF record counts and keeps its published spelling for display; the lower-case
        // copies serve the comparisons only.
        found = t;
        break;
      }
    item.ok = !found.empty();
    if (!found.empty()) item.actual.push_back(found);
    const std::string found_lower = text::to_lower_ascii(found);
    item.hint = std::string(kSPFDefaultHint);
    for (const auto& part : text::fields(spf_record_)) {
      const std::string term = text::to_lower_ascii(part);
      // Only the include terms of the recommended text are required. For "v=spf1
      // include:spf.example.net ~all" that is include:spf.example.net, while v=spf1 and ~all are
      // passed over. If several are missing, the hint names the last one. With no SPF record
      // published, each of them counts as missing.
      if (!term.starts_with("include:") || found_lower.find(term) != std::string::npos) continue;
      item.ok = false;
      item.hint = "SPF autorisiert den ausgehenden Mail-Gateway nicht (" + std::string(part) +
                  " fehlt). Wert aus Domain → Mail-Sicherheit übernehmen, sonst wird die Mail "
                  "beim Empfänger (z. B. Gmail) abgelehnt.";
    }
    add(std::move(item));
  }

  const std::string dkim_name = "mail._domainkey." + D;
  if (auto txt = lookup(dkim_name, "TXT")) {
    // Joined without a separator, so that a key published in several pieces reads as one.
    const std::string all = text::join(*txt, "");
    const std::string published = services::extractDKIMPubKey(all);
    // Stays empty when the domain has no mail agent or the agent returns no key.
    std::string expected_key;
    if (auto agent = services::mailAgentForDomain(resolver_.get(), d))
      if (auto key = agent::GetDKIMKey(*agent, ctx, D, "mail"))
        expected_key = services::extractDKIMPubKey(key->dns_record);
    dnsCheckItem item{.label = "DKIM (mail._domainkey)", .type = "TXT", .name = dkim_name,
                      .expected = "v=DKIM1; k=rsa; p=" + expected_key.substr(0, 24) + "…"};
    // Without an expected key, the DKIM1 marker anywhere in the answers is enough. With one, the
    // published key must be present and identical: for an expected ABC, ABC passes, while ABD or
    // no key fails.
    item.ok = expected_key.empty() ? all.find("DKIM1") != std::string::npos
                                   : !published.empty() && published == expected_key;
    // The mismatch hint needs both keys; a missing one on either side leads to the general hint.
    item.hint = std::string(!expected_key.empty() && !published.empty() && published != expected_key
                                ? kDKIMMismatchHint
                                : kDKIMPublishHint);
    item.actual = std::move(*txt);
    add(std::move(item));
  }

  const std::string dmarc_name = "_dmarc." + D;
  if (auto txt = lookup(dmarc_name, "TXT")) {
    const bool ok = text::join(*txt, "").find("DMARC1") != std::string::npos;
    // Only the DMARC1 marker is tested, not the policy, and being optional the item does not count
    // towards all_ok.
    add({.label = "DMARC (_dmarc)", .type = "TXT", .name = dmarc_name,
         .expected = "v=DMARC1; p=quarantine; rua=mailto:dmarc@" + D + "; fo=1",
         .actual = std::move(*txt), .ok = ok, .optional = true,
         .hint = "Empfohlen. Wert aus Domain → Mail-Sicherheit setzen."});
  }

  out.all_ok = true;
  for (const auto& item : out.items)
    if (!item.optional && !item.ok) out.all_ok = false;
  return out;
}

// Scope 0 lifts the customer restriction in domainInScope.
void DomainHandler::AdminCheckDomainDNS(http::Context& c) { dnsCheckRoute(c, 0); }

void DomainHandler::CustomerCheckDomainDNS(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  dnsCheckRoute(c, *customer_id);
}

void DomainHandler::dnsCheckRoute(http::Context& c, uint64_t scope) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto d = domainInScope(*db_, *id, scope);
  if (!d)
    return answer_error(c, d.error(),
                        {.log = "failed to load domain for DNS check",
                         .internal = {500, shown(d.error()), ""},
                         .not_found = kCheckDomainNotFound},
                        {{"domain_id", *id}});
  c.ok(checkDomainDNS(c.call_context(), *d));
}

}  // namespace zorvik::handlers
