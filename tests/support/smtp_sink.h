#pragma once
// A stand-in SMTP server on a loopback address and a free port: it records
// every message, can offer STARTTLS (self-signed certificate made at start)
// and AUTH PLAIN, and can refuse at any step.
//
//   testing::SmtpSink sink({.starttls = true, .user = "u", .password = "p"});
//   ... send to "127.0.0.1:" + std::to_string(sink.port()) ...
//   ASSERT_TRUE(sink.wait_messages(1, 5s));
//   sink.messages()[0].body()   // the decoded quoted-printable body

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::testing {

struct SmtpMessage {
  std::string mail_from;                // as given in MAIL FROM:<…>
  std::vector<std::string> recipients;  // RCPT TO:<…>, in order
  std::string data;                     // the message, dot-stuffing undone
  bool tls = false;                     // sent after STARTTLS
  std::string auth_user;                // who authenticated; empty: nobody

  // Value of the first header with this name (case-insensitive), unfolded;
  // empty when absent.
  std::string header(std::string_view name) const;
  // Number of header lines with this name.
  size_t header_count(std::string_view name) const;
  // The raw header block (without the empty line).
  std::string head() const;
  // The body after the empty line, quoted-printable decoded.
  std::string body() const;
};

struct SmtpSinkOptions {
  std::string address = "127.0.0.1";  // any loopback address
  bool starttls = false;              // offered in the EHLO reply
  // Non-empty: AUTH PLAIN is offered and must carry these.
  std::string user;
  std::string password;
  // Replies that refuse a step, by the command's verb in upper case
  // ("EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"),
  // "greeting" for the greeting and "." for the end of the data, e.g.
  // {"RCPT", "550 5.1.1 no such user"}.
  std::map<std::string, std::string> refuse;
  // RCPT TO replies for single recipients, by the address as given.
  std::map<std::string, std::string> refuse_recipient;
  // Sent in the same write as the STARTTLS reply, before the handshake:
  // what a man in the middle would slip in.
  std::string after_starttls;
};

class SmtpSink {
 public:
  explicit SmtpSink(SmtpSinkOptions options = {});
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  uint16_t port() const;
  std::string address() const;  // "<address>:<port>"

  std::vector<SmtpMessage> messages() const;
  // Every line the clients sent, commands and data alike, in order.
  std::vector<std::string> lines() const;
  uint64_t connections() const;
  // Wait on the event: true once n messages were accepted within timeout.
  bool wait_messages(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Quoted-printable decoding (soft breaks, =XX), for checks of encoded text.
std::string decode_quoted_printable(std::string_view text);

}  // namespace zorvik::testing
