/*
 * Supplies the small conversions and the reporting that the import steps share, and runs the
 * services of one site. The free functions bring logins, domains, addresses and PHP identifiers
 * from a plan into the form the panel uses, and sort agent errors by their text. The Executor
 * methods seal passwords, run commands, send reset mails and pass progress on. importSiteServices
 * calls the step for each object in turn and turns an error Status into a warning in the caller's
 * ExecuteResult, so one failed object does not hold up the next.
 */
#include "handlers/imports/executor.h"

#include <algorithm>
#include <chrono>

#include "agent/client.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "crypto/password.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "dnsname/dnsname.h"
#include "handlers/common/tables.h"
#include "handlers/imports/plesk_analysis.h"
#include "log/log.h"
#include "services/smtp/mail.h"

namespace zorvik::handlers::imports {

std::string PlaceholderAddress(std::string_view login) {
  return std::string(login) + "@" + std::string(kImportPlaceholderDomain);
}

// The infix keeps this apart from the placeholder of the same login: "anna" has anna@ there,
// anna.import@ here and anna.reseller@ below, so the retry on a taken address looks up a different
// name.
std::string CustomerFallbackAddress(std::string_view login) {
  return std::string(login) + ".import@" + std::string(kImportPlaceholderDomain);
}

std::string ResellerFallbackAddress(std::string_view login) {
  return std::string(login) + ".reseller@" + std::string(kImportPlaceholderDomain);
}

Result<std::string> randomPassword(size_t n) {
  std::string hex = crypto::RandomHex(n);
  // A failed random source shows only as a string of the wrong length; for n = 16 it must be 32
  // digits.
  if (hex.size() != 2 * n) return fail("generate random bytes: the random source failed");
  return hex;
}

Result<std::string> unknownPasswordHash() {
  auto password = randomPassword(16);
  if (!password) return fail(password.error().wrap("generate password"));
  auto hash = crypto::HashPassword(*password);
  if (!hash) return fail(hash.error().wrap("hash password"));
  return std::move(*hash);
}

std::string fallbackUsername() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The remainder is not padded: 1234567 gives "import4567", 10007 gives "import7". Two calls can
  // give the same name, so it must not be taken as unique.
  return "import" + std::to_string(ns % 10000);
}

std::string sanitizeUsername(std::string_view domain) {
  std::string out;
  for (char ch : domain) {
    // This comes before the filter, which would drop the dot. "My-Shop.example" becomes
    // "myshop_example"; bytes of non-ASCII letters match no range and fall out.
    if (ch == '.') ch = '_';
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') out.push_back(ch);
    // Counted on the kept characters, so dropped ones do not use up the 32 bytes.
    if (out.size() == 32) break;
  }
  return out.empty() ? fallbackUsername() : out;
}

std::string foldedDomain(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  // The final dots go first, so "Example.de." and "example.de" give one and the same key for maps
  // and row lookups.
  return dnsname::ToASCII(name);
}

std::string givenDomain(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

namespace {

bool isASCII(std::string_view s) {
  // The cast matters where char is signed: a UTF-8 byte would be negative there and never reach
  // 0x80.
  return std::ranges::none_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::string asciiAddress(std::string_view address) {
  // The last "@" starts the domain; a quoted local part may contain one itself.
  const size_t at = address.rfind('@');
  // An ASCII domain keeps its case and any final dot here, because foldedDomain runs only for the
  // others.
  if (at == std::string_view::npos || isASCII(address.substr(at + 1))) return std::string(address);
  return std::string(address.substr(0, at + 1)) + foldedDomain(address.substr(at + 1));
}

std::string asciiAddresses(std::string_view list) {
  std::string out;
  for (size_t from = 0; from < list.size();) {
    const auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (separator(list[from])) {
      out.push_back(list[from++]);
      continue;
    }
    size_t end = from;
    while (end < list.size() && !separator(list[end])) ++end;
    out += asciiAddress(list.substr(from, end - from));
    from = end;
  }
  return out;
}

std::string asciiOwnerName(std::string_view name) {
  if (isASCII(name)) return std::string(name);
  std::string out;
  // The loop ends after the label that no dot follows, so empty labels survive: "münchen.example."
  // has a last, empty label and keeps its final dot.
  for (size_t from = 0;;) {
    const size_t dot = name.find('.', from);
    const std::string_view label = name.substr(from, dot == std::string_view::npos ? dot : dot - from);
    out += isASCII(label) ? std::string(label) : dnsname::ToASCII(label);
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    from = dot + 1;
  }
  return out;
}

std::string sitePHPVersion(const SitePlan& plan, ExecuteResult& result) {
  constexpr std::string_view kDefault = "8.2";
  const std::string& v = plan.php_version;
  if (v.empty()) return std::string(kDefault);
  if (Matches(Pattern::PHPVersion, v)) return v;
  // The converted value must pass the same pattern, so an id that PleskPHPVersion cannot turn into
  // a version ends in the warning below.
  if (std::string h = PleskPHPVersion(v); Matches(Pattern::PHPVersion, h)) return h;
  result.warn("site " + plan.domain + ": PHP version " + v + " not recognised, 8.2 used");
  return std::string(kDefault);
}

namespace {

// A null error matches nothing. Only the message is lowered, so the needles must be written in
// lower case.
bool containsAny(const Error* e, std::initializer_list<std::string_view> needles) {
  if (!e) return false;
  const std::string lower = text::to_lower_ascii(e->message());
  for (auto n : needles)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

bool isAlreadyExists(const Error* e) {
  // The texts cover English and German messages, an HTTP conflict, and MySQL's error 1396, which
  // CREATE USER gives for an account that is already there.
  return containsAny(e, {"already exists", "existiert bereits", "http 409", "error 1396",
                         "operation create user failed"});
}

bool isRsyncSourceMissing(const Error* e) {
  return containsAny(e, {"no such file or directory", "change_dir"});
}

Executor::Executor(std::shared_ptr<db::Pool> db, std::shared_ptr<const agent::Client> agent,
                   std::shared_ptr<const services::Mailer> mailer, std::string panel_base_url,
                   crypto::Key enc_key)
    : db_(std::move(db)),
      agent_(std::move(agent)),
      mailer_(std::move(mailer)),
      panel_base_url_(std::move(panel_base_url)),
      enc_key_(std::move(enc_key)) {}

void Executor::progress(std::string_view type, std::string_view name, std::string_view status,
                        std::string_view message) const {
  // Calling an empty std::function would throw, and a run without a listener is allowed.
  if (OnProgress) OnProgress(type, name, status, message);
}

void Executor::itemFailed(ExecuteResult& result, std::string_view type, std::string_view name,
                          std::string warning) const {
  // Progress is reported first because the next line moves the text away.
  progress(type, name, "error", warning);
  result.warn(std::move(warning));
}

std::string Executor::seal(std::string_view password, std::string_view what) const {
  auto sealed = crypto::Encrypt(enc_key_, password);
  if (!sealed) {
    log::warn("import: password not stored", {{"object", what}, {"error", sealed.error()}});
    return {};
  }
  return std::move(*sealed);
}

std::string Executor::runOutput(const CallContext& ctx, std::string_view command, Error* failure) {
  auto out = agent::RunCommandWithOutput(*agent_, ctx, command);
  if (!out) {
    // A caller that passes no Error cannot tell a failed command from one that printed nothing.
    if (failure) *failure = out.error();
    return {};
  }
  return std::string(text::trim_space(out->out));
}

void Executor::sendPasswordResetMail(const CallContext& ctx, std::string_view address,
                                     ExecuteResult& result) {
  if (!mailer_) return;
  std::string body = "Hallo,\n\nIhr Hosting-Konto wurde von " + Profile.panel_name +
                     " zu zorvik migriert.\n\nBitte setzen Sie Ihr Passwort zurück:\n";
  body.append(panel_base_url_).append("/forgot-password\n\nIhr zorvik Team");
  if (auto st = mailer_->SendContext(ctx, address, "Konto migriert — Passwort zurücksetzen", body);
      !st) {
    // An unsent mail is only logged: it adds no warning to the result and is not counted.
    log::warn("failed to send migration reset mail", {{"to", address}, {"error", st.error()}});
    return;
  }
  ++result.password_resets_sent;
}

void Executor::importSiteServices(const CallContext& ctx, const SitePlan& site,
                                  uint64_t customer_id, uint64_t subscription_id,
                                  uint64_t site_id, std::string_view user_name,
                                  uint64_t domain_id, ExecuteResult& result) {
  auto each = [](const auto& list, auto fn) {
    if (list)
      for (const auto& item : *list) fn(item);
  };
  each(site.databases, [&](const DatabasePlan& d) {
    if (auto st = executeDatabase(ctx, d, subscription_id, customer_id, site, result); !st)
      itemFailed(result, "database", d.name, "database " + d.name + ": " + st.error().message());
  });
  each(site.mailboxes, [&](const MailboxPlan& m) {
    // The return below leaves only this lambda: a mailbox that could not be set up gets no maildir
    // copy, and the next mailbox follows.
    if (auto st = executeMailbox(ctx, m, customer_id, subscription_id, domain_id, result); !st) {
      itemFailed(result, "mailbox", m.address, "mailbox " + m.address + ": " + st.error().message());
      return;
    }
    if (auto st = syncMaildir(ctx, m.address, result); !st)
      itemFailed(result, "mailbox", m.address,
                 "sync maildir " + m.address + ": " + st.error().message());
  });
  each(site.forwarders, [&](const ForwarderPlan& f) {
    if (auto st = executeForwarder(ctx, f, customer_id, result); !st)
      itemFailed(result, "forwarder", f.source,
                 "forwarder " + f.source + ": " + st.error().message());
  });
  each(site.ftp_accounts, [&](const FTPPlan& f) {
    if (auto st = executeFTP(ctx, f, customer_id, user_name, site.domain, result); !st)
      itemFailed(result, "ftp", f.login, "FTP " + f.login + ": " + st.error().message());
  });
  // The zone is one step for the whole site, not one per record; a null or empty list starts none.
  if (site.dns_records && !site.dns_records->empty()) {
    if (auto st = executeDNS(ctx, site, customer_id, result); !st)
      itemFailed(result, "dns_zone", site.domain,
                 "DNS for " + site.domain + ": " + st.error().message());
  }
  each(site.cron_jobs, [&](const CronJobPlan& j) {
    // The command is passed only as the item's name; the warning text does without it.
    if (auto st = executeCronJob(ctx, j, site_id, customer_id, user_name, result, site.domain);
        !st)
      itemFailed(result, "cronjob", j.command, "cron job: " + st.error().message());
  });
}

}  // namespace zorvik::handlers::imports
