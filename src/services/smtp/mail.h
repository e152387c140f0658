#pragma once
// Outgoing mail: the RFC 5322 message builder, the one SMTP submission
// routine and the plain Mailer on the environment's SMTP values. The
// notifier builds and submits its HTML mails with the same two pieces.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::services {

inline constexpr std::string_view kPlainText = "text/plain; charset=UTF-8";
inline constexpr std::string_view kHTML = "text/html; charset=UTF-8";

// Date, Message-ID, From, To, Subject, the MIME lines and the body in
// quoted-printable. Control characters are removed from the From, To and
// Subject values: a CR LF from a template variable must not start a header
// of its own.
std::string BuildRFC5322Message(std::string_view from, std::string_view to,
                                std::string_view subject, std::string_view body,
                                std::string_view content_type);

// The builder's steps, public for their tests.
std::string encodeQuotedPrintable(std::string_view body);
// Unchanged when ASCII, else RFC 2047 "B" words of at most 75 characters.
std::string encodeSubject(std::string_view subject);
// "<16 hex digits.nanoseconds@domain of the From value>"
std::string generateMessageID(std::string_view from);
// The value without its control characters (TAB becomes a space).
std::string headerValue(std::string_view value);

struct SMTPSubmission {
  std::string address;  // "host:port"
  std::string host;     // expected TLS name; decides whether the server is local
  std::string login;    // empty: no authentication
  std::string password;
  std::string sender;  // envelope sender, the bare address
  std::string recipient;
  std::string message;  // as BuildRFC5322Message wrote it
};

struct SMTPOptions {
  bool demo_mode = false;  // success without a connection
  std::chrono::seconds connect_timeout{30};
  // Each step of the dialogue after the connection (greeting, a command and
  // its reply, the data) must finish within this.
  std::chrono::seconds step_timeout{60};
};

// One message to one recipient over a connection of its own: EHLO (HELO
// when refused), STARTTLS when offered (the certificate checked unless the
// host is "localhost" or "127.0.0.1"), AUTH PLAIN only over TLS or to a
// local server, then MAIL, RCPT, DATA and QUIT. Failures name their step:
// "dial …", "smtp client: …", "STARTTLS: …", "auth: …", "MAIL FROM: …",
// "RCPT TO: …", "DATA: …", "write: …", "close data: …".
Status sendMailLocal(const CallContext& ctx, const SMTPSubmission& mail,
                     const SMTPOptions& options = {});

// The host of a URL without port or brackets; empty when it has none.
std::string panelHost(std::string_view url);

// The plain mailer: text mails through the environment's SMTP values.
// Read-only once built; a caller that needs another sender copies it.
struct Mailer {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string From;  // SMTP_FROM
  // The panel's own sender rule, asked at each send: the "smtp_from"
  // setting (the reader given here), else From, else "noreply@" and the
  // host of panel_base_url. Without a reader only From.
  std::function<std::string()> from_setting;
  std::string panel_base_url;
  bool demo_mode = false;

  // "localhost:25" when Host is empty, whatever Port says.
  std::string address() const;
  // The sender of a mail sent now; empty when there is none.
  std::string sender() const;
  // "SMTP From address not configured" without a sender.
  Status SendContext(const CallContext& ctx, std::string_view to, std::string_view subject,
                     std::string_view body) const;
};

}  // namespace zorvik::services
