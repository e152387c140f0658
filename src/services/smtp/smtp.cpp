// The SMTP dialogue of sendMailLocal, on a blocking socket with OpenSSL for
// STARTTLS: a library client would hide the step each failure belongs to.

#include <openssl/evp.h>

#include <set>

#include "base/text.h"
#include "services/smtp/mail.h"
#include "services/net/net_conn.h"

namespace zorvik::services {

namespace {

// A line the server would read as two commands must never be sent.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined with "\n"
  std::vector<std::string> lines;
  std::string error() const { return std::to_string(code) + " " + text; }
};

// The replies of SMTP on a connection.
class Conn {
 public:
  explicit Conn(NetConn& net) : net_(net) {}

  bool tls() const { return net_.tls(); }
  Status write(std::string_view data) { return net_.write(data); }
  Status start_tls(const std::string& host, bool verify) { return net_.start_tls(host, verify); }

  // A reply goes on as long as the fourth character of a line is "-": "250-A", "250-B", "250 C"
  // gives code 250, three entries in lines and the texts A, B and C joined. A line of just three
  // digits ends it too.
  Result<Reply> read_reply() {
    Reply r;
    for (;;) {
      auto line = net_.read_line();
      if (!line) return fail(line.error());
      if (line->size() < 3) return fail("short response: " + *line);
      auto code = text::parse_id(std::string_view(*line).substr(0, 3));
      if (!code || *code < 100 || *code > 599) return fail("invalid response: " + *line);
      // Code 0 means that no line has been read yet; after the first, the lines of one reply must
      // agree on the code.
      if (r.code != 0 && int(*code) != r.code) return fail("invalid response: " + *line);
      r.code = int(*code);
      const std::string rest = line->size() > 4 ? line->substr(4) : std::string();
      r.lines.push_back(rest);
      if (!r.text.empty()) r.text += "\n";
      r.text += rest;
      if (line->size() == 3 || (*line)[3] == ' ') return r;
      if ((*line)[3] != '-') return fail("invalid response: " + *line);
    }
  }

  // The command's reply, or its text as the error when its code is not
  // the expected one (or, for want == 2, any 2xx).
  Result<Reply> command(std::string_view line, int want) {
    if (auto st = write(std::string(line) + "\r\n"); !st) return fail(st.error());
    auto r = read_reply();
    if (!r) return r;
    // Reply codes start at 100, so a want below 10 can only mean the class: for 2, both 250 / 100
    // and 251 / 100 match.
    const bool good = want < 10 ? r->code / 100 == want : r->code == want;
    if (!good) return fail(r->error());
    return r;
  }

 private:
  NetConn& net_;
};

// host and port of "host:port"; brackets around an IPv6 host are removed.
std::pair<std::string, std::string> split_address(std::string_view address) {
  // The last colon is the one before the port, which keeps the colons of an IPv6 host together:
  // "[::1]:25" gives "::1" and "25".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), "25"};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(address.substr(colon + 1))};
}

struct Session {
  Conn& conn;
  std::set<std::string> extensions;  // upper-case keywords of the EHLO reply
  std::optional<Error> hello_error;

  // EHLO, or HELO when EHLO is refused; a failure is kept and reported by
  // the step that needed the greeting.
  void hello() {
    // hello runs again after STARTTLS, so the results of the first run must go.
    extensions.clear();
    hello_error.reset();
    auto r = conn.command("EHLO localhost", 250);
    if (r) {
      for (size_t i = 1; i < r->lines.size(); ++i) {
        std::string_view l = r->lines[i];
        // The keyword goes through to_lower_ascii, so offers has to be asked in lower case, as
        // with "starttls". Entry 0 is skipped because it holds the server's name and not an
        // extension.
        extensions.insert(text::to_lower_ascii(l.substr(0, l.find(' '))));
      }
      return;
    }
    if (auto h = conn.command("HELO localhost", 250); !h) hello_error = h.error();
  }
  bool offers(std::string_view ext) const { return extensions.contains(std::string(ext)); }
};

// A line with a single dot ends the data in SMTP, so a line that starts with a dot gets a second
// one, which the server takes off again. "a", CR LF, ".b" is sent as "a", "..b" and the closing
// ".".
std::string dot_stuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (char ch : message) {
    if (line_start && ch == '.') out.push_back('.');
    out.push_back(ch);
    line_start = ch == '\n';
  }
  // The closing dot must stand on a line of its own; behind unfinished text it would count as part
  // of that line, and the server would go on waiting for the end.
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

Status sendMailLocal(const CallContext& ctx, const SMTPSubmission& mail,
                     const SMTPOptions& options) {
  // Returns before the address, sender or recipient is looked at, so success in this mode says
  // nothing about them.
  if (options.demo_mode) return {};
  auto [host, port] = split_address(mail.address);
  auto net = NetConn::Dial(ctx, host, port, options.connect_timeout);
  if (!net) return fail(net.error().wrap("dial " + mail.address));
  (*net)->set_step_timeout(options.step_timeout);  // the socket closes on every way out
  Conn conn(**net);

  // The server speaks first. read_reply accepts codes from 100 to 599, so the 220 has to be
  // checked here.
  if (auto greeting = conn.read_reply(); !greeting) {
    return fail(greeting.error().wrap("smtp client"));
  } else if (greeting->code != 220) {
    return fail("smtp client: " + greeting->error());
  }

  const bool local = mail.host == "localhost" || mail.host == "127.0.0.1";
  Session s{conn, {}, {}};
  s.hello();
  if (!s.hello_error && s.offers("starttls")) {
    Status st = [&]() -> Status {
      if (auto r = conn.command("STARTTLS", 220); !r) return fail(r.error());
      return conn.start_tls(mail.host, !local);
    }();
    if (!st && !local) return fail(st.error().wrap("STARTTLS"));
    // What the server said before TLS no longer counts, so the greeting is repeated and the
    // extensions and hello_error are set anew.
    if (st) s.hello();
  }

  if (!mail.login.empty()) {
    if (s.hello_error) return fail(s.hello_error->wrap("auth"));
    const bool loopback_name =
        mail.host == "localhost" || mail.host == "127.0.0.1" || mail.host == "::1";
    if (!conn.tls() && !loopback_name) return fail("auth: unencrypted connection");
    // AUTH PLAIN takes an identity, the login and the password, parted by NUL; the identity is
    // left empty, hence the leading NUL. EVP_EncodeBlock puts no line breaks into its output, so
    // the command stays on one line.
    std::string plain;
    plain.push_back('\0');
    plain += mail.login;
    plain.push_back('\0');
    plain += mail.password;
    std::string encoded(4 * ((plain.size() + 2) / 3), '\0');
    encoded.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          int(plain.size()))));
    if (auto r = conn.command("AUTH PLAIN " + encoded, 235); !r)
      return fail(r.error().wrap("auth"));
  }

  // Reports the error kept by hello when no login was given and the AUTH branch was skipped.
  if (s.hello_error) return fail(s.hello_error->wrap("MAIL FROM"));
  if (has_line_break(mail.sender))
    return fail("MAIL FROM: smtp: A line must not contain CR or LF", ErrorKind::kInvalid);
  if (auto r = conn.command("MAIL FROM:<" + mail.sender + ">", 250); !r)
    return fail(r.error().wrap("MAIL FROM"));
  if (has_line_break(mail.recipient))
    return fail("RCPT TO: smtp: A line must not contain CR or LF", ErrorKind::kInvalid);
  // Class 2 and not just 250, since a server may answer 251 when it will forward the mail.
  if (auto r = conn.command("RCPT TO:<" + mail.recipient + ">", 2); !r)
    return fail(r.error().wrap("RCPT TO"));
  if (auto r = conn.command("DATA", 354); !r) return fail(r.error().wrap("DATA"));
  if (auto st = conn.write(dot_stuffed(mail.message)); !st) return fail(st.error().wrap("write"));
  // The 354 after DATA was no more than leave to send the text; this second reply tells whether
  // the server took the message.
  if (auto r = conn.read_reply(); !r) {
    return fail(r.error().wrap("close data"));
  } else if (r->code != 250) {
    return fail("close data: " + r->error());
  }
  if (auto r = conn.command("QUIT", 221); !r) return fail(r.error());
  return {};
}

}  // namespace zorvik::services
