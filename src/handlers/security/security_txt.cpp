// The coordinated disclosure policy, its RFC 9116 file and the publication
// on a site's web space.

#include <algorithm>
#include <charconv>
#include <ctime>

#include "agent/file_endpoints.h"
#include "agent/resolver.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/tables.h"
#include "handlers/security/security_handler.h"
#include "log/log.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/services.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

namespace {

// Shared start of the policy's setting keys. LoadSecurityTxtPolicy builds its keys from it, while
// the update and publish routes spell their keys out in full, so a change here must be made there
// too.
constexpr std::string_view kPrefix = "securitytxt_";

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

// Months out of range fall back to 6 and are not clamped: 12 stays 12, but 0, -1 and 13 all become
// 6.
int64_t monthsOrDefault(int64_t m) { return m >= 1 && m <= 12 ? m : 6; }

// Drops the fraction of a second before formatting, so Expires and published_at carry whole
// seconds.
std::string utcSeconds(Time t) {
  return Time::from_unix_micros(t.unix_seconds() * 1000000).rfc3339();
}

// Answer of both the read and the update route. Preview and expiry are generated for the moment of
// the request, so they are not a copy of the published file.
struct securityTxtView {
  SecurityTxtPolicy policy;
  std::string preview;
  std::string expires;
};
BOOST_DESCRIBE_STRUCT(securityTxtView, (), (policy, preview, expires))

struct securityTxtPublishInput {
  uint64_t site_id = 0;
};
BOOST_DESCRIBE_STRUCT(securityTxtPublishInput, (), (site_id))
constexpr json::Field kPublishFields[] = {{"site_id", "", json::kRequired}};
// The unnamed pointer only selects the overload by its type and is never read.
std::span<const json::Field> zorvik_json_fields(const securityTxtPublishInput*) {
  return kPublishFields;
}

struct publishAnswer {
  std::string published_domain;
  std::string published_at;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(publishAnswer, (), (published_domain, published_at, url))

// Line breaks would add fields of their own; no other control character
// belongs in a field value either.
bool hasControl(std::string_view s) {
  // The bytes are taken as unsigned char because UTF-8 bytes from 0x80 up, such as those of
  // umlauts, would be negative in a signed char and count as below 0x20.
  return std::ranges::any_of(s, [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
}

// The site's stored user and root go into a file write on the agent: a
// portable user name and a root of plain path elements only.
bool publishTargetOK(const models::Site& site) {
  std::string_view root = site.document_root;
  // The pattern is applied to the path without its first slash: "/a/b" is matched as "a/b", while
  // "//a" is still matched as "/a".
  if (root.starts_with('/')) root.remove_prefix(1);
  return text::IsSiteUser(site.linux_username) && Matches(Pattern::WebspacePath, root);
}

}  // namespace

// Moves a time by calendar months in UTC and keeps the time of day down to the microsecond.
Time addCalendarMonths(Time t, int64_t months) {
  const std::time_t secs = t.unix_seconds();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_mon counts from 0 and may pass 11 here; timegm carries the excess into the year. November
  // (10) plus 6 gives 16, which becomes May (4) of the next year.
  tm.tm_mon += static_cast<int>(months);
  // timegm normalises an overflowing day: 31 January + 1 month is 3 March.
  const std::time_t out = timegm(&tm);
  // The time_t has lost the part below a second, so it is taken from the original: 5250000
  // microseconds with secs 5 leaves 250000 to add back.
  const int64_t frac = t.unix_micros() - int64_t(secs) * 1000000;
  return Time::from_unix_micros(int64_t(out) * 1000000 + frac);
}

// Starts from defaults and overwrites them with the rows found. A failed read is only logged, so
// callers get the defaults and cannot tell this from a policy that was never saved.
SecurityTxtPolicy LoadSecurityTxtPolicy(services::Settings& settings) {
  SecurityTxtPolicy p{.expires_months = 6, .preferred_languages = "de, en"};
  auto rows = settings.read_like(std::string(kPrefix) + "%");
  if (!rows) {
    log::warn("security.txt: failed to read the policy", {{"error", rows.error()}});
    return p;
  }
  // A missing row gives nullptr and leaves the default in place, but an empty stored value
  // replaces it: a language list saved as empty stays empty. The pointer refers into rows and is
  // valid only as long as that lives.
  const auto get = [&](std::string_view name) -> const std::string* {
    auto it = rows->find(std::string(kPrefix) + std::string(name));
    return it == rows->end() ? nullptr : &it->second;
  };
  if (auto v = get("enabled")) p.enabled = *v == "true";
  if (auto v = get("contact")) p.contact = *v;
  if (auto v = get("expires_months")) {
    int64_t m = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), m);
    // The whole value must be a number: "9" gives 9, while "9x", " 9" and an empty value give 6,
    // as does a number out of range such as "13".
    p.expires_months = ec == std::errc{} && end == v->data() + v->size() ? monthsOrDefault(m) : 6;
  }
  if (auto v = get("encryption")) p.encryption = *v;
  if (auto v = get("policy_url")) p.policy_url = *v;
  if (auto v = get("acknowledgments")) p.acknowledgments = *v;
  if (auto v = get("preferred_languages")) p.preferred_languages = *v;
  if (auto v = get("canonical")) p.canonical = *v;
  if (auto v = get("published_domain")) p.published_domain = *v;
  if (auto v = get("published_at")) p.published_at = *v;
  return p;
}

// Gives a bare mail address the mailto: scheme. Values with a scheme are let through first, since
// a URL may contain an @ as well; text with neither scheme nor @ is returned trimmed but otherwise
// unchanged.
std::string normalizeContact(std::string_view contact) {
  const std::string v = trimmed(contact);
  if (v.empty()) return v;
  if (v.find("://") != std::string::npos || v.starts_with("mailto:") || v.starts_with("tel:"))
    return v;
  if (v.find('@') == std::string::npos) return v;
  return "mailto:" + v;
}

// Builds the file from the given time and policy alone, so the caller decides which moment Expires
// counts from. Values are trimmed here but not checked for control characters.
GeneratedSecurityTxt generateSecurityTxt(Time t, const SecurityTxtPolicy& p) {
  GeneratedSecurityTxt out;
  out.expires = utcSeconds(addCalendarMonths(t, monthsOrDefault(p.expires_months)));
  std::string& s = out.text;
  s += "# Coordinated vulnerability disclosure — RFC 9116\n";
  s += "# Managed by zorvik Tarnwick\n";
  // Written even when the contact is empty, so the preview of a policy without one shows a bare
  // Contact line.
  s += "Contact: " + normalizeContact(p.contact) + "\n";
  s += "Expires: " + out.expires + "\n";
  // A value that is empty or only white space leaves out its whole line.
  const auto optional = [&s](std::string_view field, std::string_view value) {
    const std::string v = trimmed(value);
    if (!v.empty()) s += std::string(field) + ": " + v + "\n";
  };
  optional("Encryption", p.encryption);
  optional("Policy", p.policy_url);
  optional("Acknowledgments", p.acknowledgments);
  optional("Preferred-Languages", p.preferred_languages);
  optional("Canonical", p.canonical);
  return out;
}

// The first condition that applies decides the message. The status starts as "warn", so each early
// return keeps it and only the last step reaches "pass".
craMappedCheck securityTxtCraCheck(Time now, const SecurityTxtPolicy& p) {
  craMappedCheck out{.check = "security_txt", .status = "warn"};
  if (!p.enabled || p.contact.empty()) {
    out.message = "Keine Coordinated-Vulnerability-Disclosure-Policy (security.txt) hinterlegt";
    return out;
  }
  if (p.published_domain.empty()) {
    out.message = "Policy konfiguriert, aber noch nicht auf einer Domain veröffentlicht";
    return out;
  }
  // Expiry is worked out from the publication time and the months now set in the policy. Published
  // on 10 January with 6 months, the file counts as expired after 10 July at the same time of day.
  if (auto at = Time::parse_rfc3339(p.published_at);
      at && addCalendarMonths(*at, monthsOrDefault(p.expires_months)) < now) {
    out.message = "Veröffentlichte security.txt auf " + p.published_domain +
                  " ist abgelaufen — neu veröffentlichen";
    return out;
  }
  out.status = "pass";
  out.message = "security.txt veröffentlicht auf " + p.published_domain;
  return out;
}

void SecurityHandler::GetSecurityTxt(http::Context& c) {
  auto p = LoadSecurityTxtPolicy(*services_->settings);
  auto gen = generateSecurityTxt(now(), p);
  // The policy is moved only now, after generateSecurityTxt has read it.
  c.ok(securityTxtView{std::move(p), std::move(gen.text), std::move(gen.expires)});
}

void SecurityHandler::UpdateSecurityTxt(http::Context& c) {
  SecurityTxtPolicy in;
  if (!bindInto(c, in)) return;
  // Trimmed before the checks, so a contact of blanks counts as missing below. The other fields
  // are checked as sent and trimmed only when stored; a line break at their end is therefore
  // refused.
  in.contact = trimmed(in.contact);
  for (const std::string* f : {&in.contact, &in.encryption, &in.policy_url, &in.acknowledgments,
                               &in.preferred_languages, &in.canonical})
    if (hasControl(*f))
      return answer(c, Answer{400, "invalid_field", "Felder dürfen keine Zeilenumbrüche enthalten"});
  if (in.enabled && in.contact.empty())
    return answer(c, Answer{400, "contact_required",
                            "Bei aktiver Policy ist eine Kontakt-Adresse (E-Mail oder URL) "
                            "erforderlich"});
  // Months out of range are not refused: a request with 24 is stored as 6.
  in.expires_months = monthsOrDefault(in.expires_months);
  // The keys must match those LoadSecurityTxtPolicy looks up. The published domain and time are
  // left out on purpose of the route: saving a policy does not touch the record of its last
  // publication.
  const std::pair<std::string_view, std::string> rows[] = {
      {"securitytxt_enabled", in.enabled ? "true" : "false"},
      {"securitytxt_contact", in.contact},
      {"securitytxt_expires_months", std::to_string(in.expires_months)},
      {"securitytxt_encryption", trimmed(in.encryption)},
      {"securitytxt_policy_url", trimmed(in.policy_url)},
      {"securitytxt_acknowledgments", trimmed(in.acknowledgments)},
      {"securitytxt_preferred_languages", trimmed(in.preferred_languages)},
      {"securitytxt_canonical", trimmed(in.canonical)},
  };
  for (const auto& [key, value] : rows)
    if (!done(c, services_->settings->set(key, value),
              {.log = "failed to save the security.txt policy",
               .internal = {500, "save_failed", "Policy konnte nicht gespeichert werden"}},
              {{"key", key}}))
      return;
  // Answers by loading the policy again, so the client sees the trimmed and defaulted values
  // together with a fresh preview.
  GetSecurityTxt(c);
}

// Generates the file for one site, has the agent of that site's server write it, and records
// domain and time once that has succeeded.
void SecurityHandler::PublishSecurityTxt(http::Context& c) {
  securityTxtPublishInput in;
  if (!bindInto(c, in)) return;
  auto p = LoadSecurityTxtPolicy(*services_->settings);
  if (!p.enabled || p.contact.empty())
    return answer(c, Answer{400, "not_configured",
                            "Bitte zuerst eine aktive Policy mit Kontakt hinterlegen"});
  // Any owner's site: this is the administrator's own policy.
  auto site = found(c, db::find<models::Site>(*services_->db, in.site_id),
                    {.log = "failed to load site",
                     .not_found = Answer{404, "site_not_found", "Website nicht gefunden"}});
  if (!site) return;
  const std::string url = "https://" + site->domain + "/.well-known/security.txt";
  // Filled in on the local copy only. The stored canonical stays empty, so a later publication on
  // another site gets that site's own URL.
  if (p.canonical.empty()) p.canonical = url;
  // One moment serves both the Expires line and published_at, which lets securityTxtCraCheck
  // arrive at the same expiry while the months setting is unchanged.
  const Time at = now();
  auto gen = generateSecurityTxt(at, p);
  // Rows written by other means than the update route pass the same rule.
  const bool text_ok = std::ranges::none_of(gen.text, [](unsigned char ch) {
    return (ch < 0x20 && ch != '\n') || ch == 0x7f;
  });
  // Decided before an agent is looked up, so refused data never leads to a call.
  if (!text_ok || !publishTargetOK(*site))
    return answer_failure(c, "security.txt: stored values refused for the agent",
                          Answer{502, "publish_failed",
                                 "security.txt konnte nicht veröffentlicht werden: ungültige "
                                 "Website- oder Policy-Daten"},
                          Envelope::kData, {{"site_id", std::to_string(site->id)}});
  auto client = serverAgent(*services_->resolver, site->server_id);
  if (!client)
    return answer_error(c, client.error(),
                        {.log = "security.txt: no agent for the site's server",
                         .internal = {502, "agent_unreachable", "Agent nicht erreichbar"}},
                        {{"site_id", std::to_string(site->id)}});
  // The call runs under the request's context, limited to 15 seconds.
  if (auto st = agent::PublishSecurityTxt(**client, c.call_context().limited(15s),
                                          {.username = site->linux_username,
                                           .doc_root = site->document_root,
                                           .content = gen.text});
      !st) {
    const std::string msg = "security.txt konnte nicht veröffentlicht werden: " +
                            st.error().message();
    return answer_error(c, st.error(),
                        {.log = "security.txt: publish failed",
                         .internal = {502, "publish_failed", msg}},
                        {{"site_id", std::to_string(site->id)}});
  }
  const std::string published_at = utcSeconds(at);
  // Reached only after the agent reported success; a failed attempt leaves the previous domain and
  // time as they were.
  services_->settings->setPanelSetting("securitytxt_published_domain", site->domain);
  services_->settings->setPanelSetting("securitytxt_published_at", published_at);
  c.ok(publishAnswer{site->domain, published_at, url});
}

}  // namespace zorvik::handlers
