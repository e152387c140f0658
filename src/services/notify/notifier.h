#pragma once
// Templated HTML notification mails: rendering with {{placeholders}},
// language fall-back to German, reseller branding, submission through the
// SMTP server of the panel settings, and the notification log.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "services/smtp/mail.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::services {

class Settings;

using Variables = std::map<std::string, std::string>;

// The SMTP values of one send, from the panel settings.
struct smtpConfig {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string FromEmail;
  std::string FromName;
};

struct Branding {
  std::string panel_name;
  std::string panel_url;
  std::string logo_url;
};

struct RenderedMail {
  std::string subject;  // values inserted as given
  std::string body;     // values HTML-escaped, panel_logo_html as built
};

// One mail of SendAll: Send's arguments.
struct Mailing {
  std::string event;
  std::string lang;
  Variables vars;
  std::vector<std::string> recipients;
  std::string guard_key;
};

inline constexpr std::string_view kSMTPKeys[] = {"smtp_host",     "smtp_port", "smtp_user",
                                                 "smtp_password", "smtp_from", "smtp_from_name"};

struct NotifierOptions {
  bool demo_mode = false;  // every send succeeds without a connection
  SMTPOptions smtp;        // timeouts of the dialogue
};

class Notifier {
 public:
  Notifier(std::shared_ptr<db::Pool> db, std::shared_ptr<Settings> settings, crypto::Key enc_key,
           NotifierOptions options = {});

  // One rendering, then one connection and one log row per recipient in
  // order; the last recipient's failure is the result. guard_key, when
  // given, is stored on the log rows for the periodic checks' repeat guard.
  Status Send(std::string_view event, std::string_view lang, const Variables& vars,
              const std::vector<std::string>& recipients, std::string_view guard_key = {}) const;
  // Each mail as Send sends it, one status each; the templates and the SMTP
  // settings are read once for all and the log rows of all are written in
  // one statement at the end.
  std::vector<Status> SendAll(std::span<const Mailing> mails) const;
  Result<RenderedMail> RenderTemplate(std::string_view event, std::string_view lang,
                                      const Variables& vars) const;
  // Never fails: a read that fails keeps the panel settings' values.
  Branding ResolveBranding(uint64_t customer_id) const;
  // The same for many customers at once, in two statements; every id given
  // has an entry.
  std::map<uint64_t, Branding> ResolveBrandings(std::span<const uint64_t> customer_ids) const;
  // The built-in settings and templates that are missing; existing rows
  // stay as they are.
  void SeedDefaults() const;

  Result<smtpConfig> loadSMTPConfig() const;

 private:
  Status sendMail(const smtpConfig& cfg, const std::string& recipient, const std::string& subject,
                  const std::string& body) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<Settings> settings_;
  crypto::Key enc_key_;
  NotifierOptions options_;
};

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<db::Pool> db,
                                      std::shared_ptr<Settings> settings, crypto::Key enc_key,
                                      NotifierOptions options = {});

// One img element for the logo, empty without a logo; a logo path that
// begins with "/" is made absolute on the panel URL.
std::string LogoHTML(std::string_view logo_url, std::string_view panel_url);

// Text safe inside HTML text and quoted attribute values.
std::string EscapeHTML(std::string_view s);

// One pass over the {{name}} placeholders of text: a known name gets its
// value, an unknown one stays as written, and text a value brings in is
// never searched again.
std::string Substitute(std::string_view text, const Variables& vars);

}  // namespace zorvik::services
