/*
 * Turns sender, recipient, subject and body into the text of a mail and hands it with the
 * connection settings to sendMailLocal. Mailer::SendContext settles the sender first, stops if
 * there is none, and then has BuildRFC5322Message write the header lines, a blank line and the
 * encoded body. Header values pass through headerValue before they are joined, so the line breaks
 * in the header come from this code and not from its input. The functions keep no state between
 * calls; date and Message-ID are made afresh for each message.
 */
#include "services/smtp/mail.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zorvik::services {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kQPLine = 75;  // characters before the "=" of a soft break

std::string base64(std::string_view bytes) {
  // Base64 writes 4 characters for each started group of 3 bytes: 4 bytes give 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a NUL behind them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(size_t(n));
  return out;
}

// Length of the UTF-8 sequence that starts with b (1 for a stray byte).
size_t sequence_length(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

int64_t unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc5322_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff is in seconds. An offset of -12600 gives -210 minutes, printed as -0330. The sign is
  // taken before the value is made positive, because -30 minutes would lose it in the division:
  // -30 / 60 is 0.
  long off = tm.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

}  // namespace

std::string headerValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fail the
    // 0x20 test and be dropped.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\t')
      out.push_back(' ');
    else if (b >= 0x20 && b != 0x7F)
      out.push_back(ch);
  }
  return out;
}

std::string encodeQuotedPrintable(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 8 + 8);
  size_t line = 0;
  auto soft_break = [&] {
    out += "=\r\n";
    line = 0;
  };
  auto encoded = [&](unsigned char b) {
    // An escape must not be split over two lines. With 73 characters on the line the three new
    // ones would reach 76, so the break comes first; with 72 they still fit.
    if (line + 3 > kQPLine) soft_break();
    out.push_back('=');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
    line += 3;
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    // LF and CR LF both become CR LF. A CR without an LF behind it fails this test and is written
    // as =0D further down.
    if (b == '\n' || (b == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) {
      if (b == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    const bool literal = b == '\t' || (b >= ' ' && b <= '~' && b != '=');
    if (!literal) {
      encoded(b);
      continue;
    }
    if (b == ' ' || b == '\t') {
      // White space at the end of a line would be lost in transport.
      const bool at_end = i + 1 == body.size() || body[i + 1] == '\n' ||
                          (body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n');
      if (at_end) {
        encoded(b);
        continue;
      }
    }
    if (line >= kQPLine) soft_break();
    out.push_back(static_cast<char>(b));
    ++line;
  }
  return out;
}

std::string encodeSubject(std::string_view subject) {
  bool ascii = true;
  for (char ch : subject) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) return std::string(subject);
  // "=?UTF-8?B?" + "?=" leave 63 characters: 15 base64 groups of 3 bytes.
  constexpr size_t kMaxBytes = 45;
  std::string out;
  size_t i = 0;
  while (i < subject.size()) {
    size_t end = i;
    while (end < subject.size()) {
      size_t n = sequence_length(static_cast<unsigned char>(subject[end]));
      n = std::min(n, subject.size() - end);
      // Characters stay whole, since each encoded word is decoded by itself. With 44 bytes taken,
      // a 2-byte letter would make 46, so the word ends at 44 and the letter opens the next one.
      if (end + n - i > kMaxBytes) break;
      end += n;
    }
    if (end == i) end = i + 1;  // cannot happen for n <= 4, kept as a guard
    // CR LF and a space fold the header. A reader drops the white space between neighbouring
    // encoded words, so the pieces join without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(subject.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string generateMessageID(std::string_view from) {
  std::string domain = "localhost";
  // From "Name <user@host>" the part behind the last @ is "host>", and the loop takes off the
  // bracket. Without an @, or with nothing behind it, the domain stays "localhost".
  if (auto at = from.rfind('@'); at != std::string_view::npos && at + 1 < from.size()) {
    std::string_view d = from.substr(at + 1);
    while (!d.empty() && d.back() == '>') d.remove_suffix(1);
    domain = std::string(d);
  }
  const int64_t nanos = unix_nanos();
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return "<" + std::to_string(nanos) + "@" + domain + ">";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex.push_back(kLower[b >> 4]);
    hex.push_back(kLower[b & 15]);
  }
  return "<" + hex + "." + std::to_string(nanos) + "@" + domain + ">";
}

std::string BuildRFC5322Message(std::string_view from, std::string_view to,
                                std::string_view subject, std::string_view body,
                                std::string_view content_type) {
  const std::string from_value = headerValue(from);
  std::string m;
  m.reserve(body.size() * 11 / 10 + 512);
  m += "Date: " + rfc5322_date() + "\r\n";
  m += "Message-ID: " + generateMessageID(from_value) + "\r\n";
  m += "From: " + from_value + "\r\n";
  m += "To: " + headerValue(to) + "\r\n";
  m += "Subject: " + encodeSubject(headerValue(subject)) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: " +
       (content_type.empty() ? std::string(kPlainText) : headerValue(content_type)) + "\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "X-Mailer: zorvik\r\n";
  m += "\r\n";
  m += encodeQuotedPrintable(body);
  return m;
}

std::string Mailer::address() const {
  if (Host.empty()) return "localhost:25";
  return Host + ":" + (Port.empty() ? std::string("25") : Port);
}

std::string panelHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The path is cut off before the search for @, so that an @ in it is not taken for the end of
  // the user part. Behind the scheme, "u@[::1]:8443/a@b" shrinks to "u@[::1]:8443", then
  // "[::1]:8443", then "::1".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string Mailer::sender() const {
  if (!from_setting) return From;
  if (std::string from = from_setting(); !from.empty()) return from;
  if (!From.empty()) return From;
  const std::string host = panelHost(panel_base_url);
  return host.empty() ? std::string() : "noreply@" + host;
}

Status Mailer::SendContext(const CallContext& ctx, std::string_view to, std::string_view subject,
                           std::string_view body) const {
  // Asked once and used for both the From header and the envelope; a second call could give
  // another answer if the setting changed in between.
  const std::string from = sender();
  if (from.empty()) return fail("SMTP From address not configured");
  return sendMailLocal(ctx,
                       {.address = address(),
                        .host = Host.empty() ? std::string("localhost") : Host,
                        .login = User,
                        .password = Password,
                        .sender = from,
                        .recipient = std::string(to),
                        .message = BuildRFC5322Message(from, to, subject, body, kPlainText)},
                       {.demo_mode = demo_mode});
}

}  // namespace zorvik::services
