/*
 * Serves a domain's DKIM key and the DNS records to publish with it. A route first makes sure a
 * mail gateway exists, then finds the domain the caller may use, checks the selector and asks the
 * domain's mail server for the key. Lookups that take the request context answer a failure
 * themselves and return an empty value, so their callers just return. Domain names lose a final
 * dot before they go to the server, and record names get one back.
 */
#include "handlers/mail/dkim_handler.h"

#include <boost/describe.hpp>
#include <utility>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/tables.h"
#include "handlers/domains/dns_records.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/rules.h"

namespace zorvik::handlers {

namespace {

// These answers go out in the plain envelope of the DKIM routes.
constexpr Answer kNoMailServer{503, "no server configured", "Kein Agent-Server konfiguriert"};
constexpr Answer kBadID{400, "invalid id", "Bad Request"};
constexpr Answer kBadSelector{400, "invalid selector", "Bad Request"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Unauthorized"};
constexpr Answer kNoCustomer{404, "customer not found", "Not Found"};
constexpr Answer kNoDomain{404, "domain not found", "Not Found"};
constexpr Answer kLookupFailed{500, "internal server error", "Internal Server Error"};

// The counterparts for resolveMTASTSDomain, which uses the usual envelope, so the same failure
// reads differently there.
constexpr Answer kScopeUnauthenticated{401, "unauthenticated", "Nicht angemeldet"};
constexpr Answer kScopeNoCustomer{404, "no_customer", "Kein Kundenprofil"};
constexpr Answer kScopeNoDomain{404, "not_found", "Domain nicht gefunden"};

constexpr std::string_view kDefaultSelector = "mail";

struct dkimGenerateRequest {
  std::string selector;
};
BOOST_DESCRIBE_STRUCT(dkimGenerateRequest, (), (selector))

struct dkimRecordsResponse {
  std::string domain;
  uint64_t domain_id = 0;
  std::string selector;
  std::string spf_record;
  // Null when the server returns no key for the selector, which clients can tell apart from an
  // empty text.
  std::optional<std::string> dkim_record;
  std::string dmarc_record;
  std::string spf_name;
  std::string dkim_name;
  std::string dmarc_name;
  std::vector<mailDNSRecord> autoconfig_records;
};
BOOST_DESCRIBE_STRUCT(dkimRecordsResponse, (),
                      (domain, domain_id, selector, spf_record, dkim_record, dmarc_record,
                       spf_name, dkim_name, dmarc_name, autoconfig_records))
constexpr json::Field kRecordsFields[] = {{"autoconfig_records", {}, json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const dkimRecordsResponse*) {
  return kRecordsFields;
}

struct dkimGenerateResponse {
  std::string domain;
  uint64_t domain_id = 0;
  std::string selector;
  std::string dns_record;
  std::string dkim_name;
};
BOOST_DESCRIBE_STRUCT(dkimGenerateResponse, (),
                      (domain, domain_id, selector, dns_record, dkim_name))

std::string dkimName(std::string_view selector, std::string_view domain) {
  // "mail" and "example.com" give "mail._domainkey.example.com."; the final dot marks the name as
  // complete. The domain must come without its own dot, or the name would end in two.
  return std::string(selector) + "._domainkey." + std::string(domain) + ".";
}

}  // namespace

// The length is measured on the finished name, final dot included. The fixed parts take 13
// characters, so with the selector "mail" the domain may have up to 236: 4 + 13 + 236 = 253.
bool validDKIMSelector(std::string_view selector, std::string_view domain) {
  return text::IsHostName(selector) &&
         dkimName(selector, withoutDot(domain)).size() <= kMaxDKIMNameLength;
}

bool validMTASTSHost(std::string_view mx) {
  // Surrounding blanks are refused rather than cut off, because the caller goes on to use its own
  // text and not a trimmed copy.
  if (mx.empty() || text::trim_space(mx).size() != mx.size()) return false;
  // One leading "*." is dropped for the check, so "*.example.com" is judged as "example.com". A
  // star further on is left for the host name check.
  if (mx.starts_with("*.")) mx.remove_prefix(2);
  return isDNSHostname(mx);
}

std::optional<std::string> normalizeRua(std::string_view rua) {
  const std::string_view v = text::trim_space(rua);
  if (v.empty()) return std::nullopt;
  if (v.starts_with("https://")) {
    // The bytes are read as unsigned: where char is signed, those above 0x7f would be negative and
    // fall under the first test.
    for (unsigned char ch : v) {
      if (ch <= 0x20 || ch == 0x7f || ch == '"' || ch == '\'' || ch == ';' || ch == ',')
        return std::nullopt;
    }
    return std::string(v);
  }
  std::string_view address = v;
  // The prefix is cut off so that the pattern sees the bare address, and put back below, which
  // leaves it there exactly once.
  if (address.starts_with("mailto:")) address.remove_prefix(7);
  if (!Matches(Pattern::DMARCAddress, address)) return std::nullopt;
  return "mailto:" + std::string(address);
}

DKIMHandler::DKIMHandler(const services::Services& s, config::Getenv getenv)
    : db_(s.db),
      resolver_(s.resolver),
      settings_(s.settings),
      clock_(s.clock),
      getenv_(std::move(getenv)) {}

// --- lookups -------------------------------------------------------------------

bool DKIMHandler::requireAgentDKIM(http::Context& c) {
  // Checks that there is a gateway client but does not hand it on; the key calls go to the
  // domain's own mail server. As this runs before the domain lookup, a missing gateway gives 503
  // even for an unknown id.
  if (resolver_) {
    if (auto gw = resolver_->ForRole("mail_gateway"); gw && *gw) return true;
  }
  answer_failure(c, "no mail gateway configured", kNoMailServer, Envelope::kPlain);
  return false;
}

Result<uint64_t> DKIMHandler::customerOf(uint64_t user_id) {
  auto cust = customerRowOfUser(*db_, user_id);
  if (!cust) return fail(cust.error());
  return cust->id;
}

Result<models::Domain> DKIMHandler::findDomain(uint64_t id, std::optional<uint64_t> customer_id) {
  db::Query<models::Domain> q;
  q.where_eq(&models::Domain::id, id);
  // With a customer given, both conditions must hold, so a domain of someone else ends in the same
  // not-found error as a missing one.
  if (customer_id) q.where_eq(&models::Domain::customer_id, *customer_id);
  return db::first(*db_, std::move(q));
}

// With customer set, the caller's claims lead to a customer and the domain must belong to it;
// otherwise the id alone decides.
std::optional<models::Domain> DKIMHandler::resolveDKIMDomain(http::Context& c, bool customer) {
  auto id = unsignedID(c.param("id"));
  if (!id) {
    answer(c, kBadID, Envelope::kPlain);
    return std::nullopt;
  }
  // Both lookups below share this answer and differ just in their 404: no customer for the user,
  // or no such domain. It returns nullopt so that the caller can answer and leave in one
  // statement.
  const auto failed = [&](const Error& e, const Answer& not_found) {
    answer_error(c, e,
                 {.log = "failed to look up the DKIM domain",
                  .internal = kLookupFailed,
                  .not_found = not_found,
                  .envelope = Envelope::kPlain},
                 {{"domain_id", *id}});
    return std::nullopt;
  };
  std::optional<uint64_t> customer_id;
  if (customer) {
    const middleware::Claims* me = middleware::GetClaims(c);
    if (!me) {
      answer(c, kNotAuthenticated, Envelope::kPlain);
      return std::nullopt;
    }
    auto cust = customerOf(me->user_id);
    if (!cust) return failed(cust.error(), kNoCustomer);
    customer_id = *cust;
  }
  auto d = findDomain(*id, customer_id);
  if (!d) return failed(d.error(), kNoDomain);
  return std::move(*d);
}

std::optional<models::Domain> DKIMHandler::resolveMTASTSDomain(http::Context& c,
                                                               std::string_view scope) {
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  std::optional<uint64_t> customer_id;
  // The lookup is narrowed to the caller's own domains for the exact scope "customer"; with
  // another value the id alone decides.
  if (scope == "customer") {
    const middleware::Claims* me = middleware::GetClaims(c);
    if (!me) {
      answer(c, kScopeUnauthenticated);
      return std::nullopt;
    }
    auto cust = customerOf(me->user_id);
    if (!cust) {
      answer_error(c, cust.error(), {.log = "scope: lookup failed", .not_found = kScopeNoCustomer},
                   {{"user_id", me->user_id}});
      return std::nullopt;
    }
    customer_id = *cust;
  }
  auto d = findDomain(*id, customer_id);
  if (!d) {
    answer_error(c, d.error(), {.log = "failed to look up the domain", .not_found = kScopeNoDomain},
                 {{"domain_id", *id}});
    return std::nullopt;
  }
  return std::move(*d);
}

std::optional<services::MailTarget> DKIMHandler::mailTargetFor(http::Context& c,
                                                               uint64_t domain_id) {
  // Uses resolver_ without a null test. The DKIM routes come here after requireAgentDKIM, which
  // turns a missing resolver into 503; another caller has to make sure of it too.
  auto target = services::MailTargetForDomain(*db_, *resolver_, domain_id);
  if (target && target->agent) return std::move(*target);
  // Two cases end here: the lookup failed, or it worked but found no server. The second has no
  // error object, so it gets a fixed text and goes through answer_failure, with the same status
  // and message for the user.
  const std::string why = target ? "no mail server for domain" : shown(target.error());
  const OnError on{.log = "failed to resolve mail agent for domain",
                   .internal = {500, why, "Server nicht erreichbar"},
                   .envelope = Envelope::kPlain};
  if (!target)
    answer_error(c, target.error(), on, {{"domain_id", domain_id}});
  else
    answer_failure(c, on.log, on.internal, on.envelope, {{"domain_id", domain_id}});
  return std::nullopt;
}

std::shared_ptr<agent::Client> DKIMHandler::agentForDomainMail(http::Context& c,
                                                               uint64_t domain_id) {
  auto target = mailTargetFor(c, domain_id);
  // mailTargetFor does not return a target without a client, so nullptr here means that the
  // failure has been answered.
  return target ? target->agent : nullptr;
}

std::optional<std::string> DKIMHandler::sslEmail(http::Context& c) {
  const std::string_view keys[] = {"ssl_default_email", "admin_email"};
  auto values = found(c, settings_->read(keys), {.log = "failed to read the certificate contact"});
  if (!values) return std::nullopt;
  for (std::string_view key : keys) {
    if (auto it = values->find(key); it != values->end()) {
      if (auto v = text::trim_space(it->second); !v.empty()) return std::string(v);
    }
  }
  // The read worked but no contact is set; the caller can tell this empty text from nullopt, where
  // an answer has already gone out.
  return std::string();
}

std::optional<std::string> DKIMHandler::mailHostForMX(http::Context& c) {
  auto value = found(c, settings_->read("mail_hostname"), {.log = "failed to read the mail host name"});
  if (!value) return std::nullopt;
  // A missing setting becomes an empty text, and " mail.example.com. " becomes "mail.example.com".
  // The blanks have to go first, or the final dot would not be at the end.
  return withoutDot(text::trim_space(value->value_or("")));
}

// --- DKIM routes ---------------------------------------------------------------

void DKIMHandler::AdminGetDKIMRecords(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  if (auto d = resolveDKIMDomain(c, false)) getDKIMRecords(c, *d);
}
void DKIMHandler::AdminGenerateDKIM(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  if (auto d = resolveDKIMDomain(c, false)) generateDKIM(c, *d);
}
void DKIMHandler::CustomerGetDKIMRecords(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  // The flag true limits the search to the caller's own domains; the admin routes pass false.
  if (auto d = resolveDKIMDomain(c, true)) getDKIMRecords(c, *d);
}
void DKIMHandler::CustomerGenerateDKIM(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  if (auto d = resolveDKIMDomain(c, true)) generateDKIM(c, *d);
}

void DKIMHandler::generateDKIM(http::Context& c, const models::Domain& d) {
  // A missing or malformed body asks for the default selector.
  dkimGenerateRequest in;
  if (!bindInto(c, in, {.defaults = true})) return;
  std::string selector(text::trim_space(in.selector));
  if (selector.empty()) selector = kDefaultSelector;
  // Checked before the server is asked, because there the selector also serves as a file name.
  if (!validDKIMSelector(selector, d.name)) return answer(c, kBadSelector, Envelope::kPlain);
  auto agent = agentForDomainMail(c, d.id);
  if (!agent) return;
  const std::string domain = withoutDot(d.name);
  auto key = agent::GenerateDKIMKey(*agent, c.call_context(), domain, selector);
  if (!key)
    return answer_error(c, key.error(),
                        {.log = "dkim key generation failed",
                         .internal = {500, "agent: " + shown(key.error()),
                                      "DKIM-Schlüssel konnte nicht generiert werden"},
                         .envelope = Envelope::kPlain},
                        {{"domain", domain}});
  // The selector and the record name come from the key the server returned, not from the request,
  // so the name fits the record it is shown with.
  c.created(dkimGenerateResponse{.domain = domain,
                                 .domain_id = d.id,
                                 .selector = key->selector,
                                 .dns_record = key->dns_record,
                                 .dkim_name = dkimName(key->selector, domain)},
            "DKIM-Schlüssel erfolgreich generiert");
}

// Changes nothing: it reads the key and lists what the owner should publish. The SPF and DMARC
// texts are proposals built here, not what the domain's DNS holds at present.
void DKIMHandler::getDKIMRecords(http::Context& c, const models::Domain& d) {
  std::string selector(c.query("selector"));
  if (selector.empty()) selector = kDefaultSelector;
  if (!validDKIMSelector(selector, d.name)) return answer(c, kBadSelector, Envelope::kPlain);
  auto agent = agentForDomainMail(c, d.id);
  if (!agent) return;
  const std::string domain = withoutDot(d.name);
  // For example.com with the default selector the names are "example.com.",
  // "mail._domainkey.example.com." and "_dmarc.example.com.".
  dkimRecordsResponse out{.domain = domain,
                          .domain_id = d.id,
                          .selector = selector,
                          .spf_record = spfRecord(getenv_),
                          .dmarc_record = "v=DMARC1; p=quarantine; rua=mailto:dmarc@" + domain +
                                          "; fo=1",
                          .spf_name = domain + ".",
                          .dkim_name = dkimName(selector, domain),
                          .dmarc_name = "_dmarc." + domain + "."};
  // No key for the selector is an answer too: the record stays null.
  if (auto key = agent::GetDKIMKey(*agent, c.call_context(), domain, selector))
    out.dkim_record = key->dns_record;
  // An empty list is left out of the JSON altogether, so clients must cope with the field being
  // absent.
  out.autoconfig_records = autoconfigRecordsFor(d, domain);
  c.ok(out);
}

std::vector<mailDNSRecord> DKIMHandler::autoconfigRecordsFor(const models::Domain& d,
                                                             std::string_view domain) {
  const std::string_view keys[] = {"mail_autoconfig_enabled", "mail_hostname"};
  auto values = settings_->read(keys);
  // These records are an extra. Failed settings, a disabled feature or a domain without an address
  // give an empty list, and the DKIM answer still goes out.
  if (!values) return {};
  auto enabled = values->find("mail_autoconfig_enabled");
  // A missing setting is passed on as nullopt, not as an empty text, which leaves the default to
  // autoconfigEnabled.
  if (!autoconfigEnabled(enabled == values->end() ? std::nullopt
                                                  : std::optional<std::string>(enabled->second)))
    return {};
  const std::string address = models::ResolveServingIPForDomain(*db_, &d);
  if (address.empty()) return {};
  auto host = values->find("mail_hostname");
  std::vector<mailDNSRecord> out;
  // The same sets the zone fill writes, shown instead of written.
  for (auto& set : autoconfigRRsets(domain, domain, address,
                                    host == values->end() ? "" : host->second)) {
    // Sets that do not write a value have nothing to publish. The test for an empty list also
    // guards front() below, which is undefined on an empty vector.
    if (set.changetype != "REPLACE" || !set.records || set.records->empty()) continue;
    // Shows the first record of the set; further ones in the same set would not appear.
    out.push_back({.type = set.type, .name = set.name, .value = set.records->front().content});
  }
  return out;
}

}  // namespace zorvik::handlers
