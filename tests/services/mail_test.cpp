// The message builder and the SMTP dialogue against the sink.

#include "services/smtp/mail.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/smtp_sink.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using testing::decode_quoted_printable;
using testing::SmtpSink;

// Checks the outgoing message in two halves: first the text of encoded bodies, subjects, ids and
// headers, then the SMTP dialogue with a sink that records each line it gets. Submissions for the
// dialogue carry a message made by the same builder, and the Mailer tests at the end go through
// both halves. The builder's tests rest on this splitter, which cuts at CRLF only. A bare LF stays
// inside its line, and a trailing CRLF yields one more empty line, which is how surplus output
// after a body shows up.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find("\r\n", pos);
    out.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) return out;
    pos = nl + 2;
  }
}

// The decoded text differs from the body where line ends are normalized: "a\nb" comes back as
// "a\r\nb".
struct QPCase {
  const char* name;
  std::string body;
  std::string encoded;     // empty: only the round trip and the line limit are checked
  std::string round_trip;  // what decoding gives back
};

TEST(QuotedPrintable, Cases) {
  const std::string letters(200, 'a');
  const std::vector<QPCase> cases = {
      {"plain", "Hello", "Hello", "Hello"},
      {"equals sign", "a=b", "a=3Db", "a=b"},
      {"umlaut", "\xC3\xBC", "=C3=BC", "\xC3\xBC"},
      {"lone LF becomes CRLF", "a\nb", "a\r\nb", "a\r\nb"},
      {"CRLF stays", "a\r\nb", "a\r\nb", "a\r\nb"},
      {"lone CR is encoded", "a\rb", "a=0Db", "a\rb"},
      {"space before line end", "a \nb", "a=20\r\nb", "a \r\nb"},
      {"tab at the end", "a\t", "a=09", "a\t"},
      {"inner tab literal", "a\tb", "a\tb", "a\tb"},
      {"long line", letters, "", letters},
      {"long umlauts", std::string(60, 'x') + "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", "",
       std::string(60, 'x') + "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
  };
  // Blanks and tabs are encoded only at the end of a line, where mail transport may strip them.
  // The long umlaut case needs 60 + 8 * 3 = 84 characters, so it must be broken, and decoding
  // shows that no byte is lost at the break.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string enc = encodeQuotedPrintable(c.body);
    if (!c.encoded.empty()) {
      EXPECT_EQ(enc, c.encoded);
    }
    // The limit of 76 includes the "=" of a soft line break.
    for (const auto& l : lines_of(enc)) EXPECT_LE(l.size(), 76u) << l;
    EXPECT_EQ(decode_quoted_printable(enc), c.round_trip);
  }
  // 200 letters: two full lines of 75 and a soft break each, then the rest.
  const auto parts = lines_of(encodeQuotedPrintable(letters));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], std::string(75, 'a') + "=");
  EXPECT_EQ(parts[2], std::string(50, 'a'));
}

TEST(EncodeSubject, Cases) {
  EXPECT_EQ(encodeSubject("Plain ASCII subject"), "Plain ASCII subject");
  // The literal is split because "e" is a hexadecimal digit and would otherwise be read as part of
  // the \x9F escape.
  EXPECT_EQ(encodeSubject("Gr\xC3\xBC\xC3\x9F"
                          "e"),
            "=?UTF-8?B?R3LDvMOfZQ==?=");
  // Long German subject: several words, each at most 75 characters, whole
  // characters only, joined by CRLF and a space.
  std::string long_subject;
  // Each round adds 25 bytes, 500 in all. A word of 75 characters has 63 left for base64, of which
  // 60 are usable in groups of four, or 45 bytes; so at least 12 words are needed.
  for (int i = 0; i < 20; ++i) long_subject += "Speicherplatz-Warnung \xC3\xA4 ";
  const std::string enc = encodeSubject(long_subject);
  const auto words = lines_of(enc);
  ASSERT_GT(words.size(), 1u);
  std::string decoded;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    if (i > 0) {
      // The leading space marks a folded header line. It belongs to the folding, not to the word,
      // and is removed before the length is measured.
      ASSERT_EQ(w.front(), ' ');
      w.erase(0, 1);
    }
    EXPECT_LE(w.size(), 75u);
    ASSERT_TRUE(w.starts_with("=?UTF-8?B?") && w.ends_with("?="));
    // The prefix "=?UTF-8?B?" has 10 characters and the closing "?=" has 2, hence 12 less than the
    // whole word.
    const std::string b64 = w.substr(10, w.size() - 12);
    std::string raw(b64.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                        reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    // The decoder returns a negative number for malformed base64, so each word must be complete
    // and padded on its own.
    ASSERT_GE(n, 0);
    size_t len = size_t(n);
    // EVP_DecodeBlock counts padding as zero bytes. For "R3LDvMOfZQ==" it returns 9, and the two
    // "=" bring that down to the real 7.
    for (size_t k = b64.size(); k > 0 && b64[k - 1] == '='; --k) --len;
    raw.resize(len);
    // Every word decodes to whole UTF-8 characters: no word ends inside one.
    ASSERT_FALSE(raw.empty());
    const auto last = static_cast<unsigned char>(raw.back());
    // The last byte must be ASCII or a continuation byte. A cut inside the two-byte umlaut would
    // leave its lead byte 0xC3 at the end, and that fails both conditions.
    EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80);
    decoded += raw;
  }
  // Mail readers drop the white space between neighbouring encoded words, so the subject's own
  // spaces have to be inside the words.
  EXPECT_EQ(decoded, long_subject);
}

TEST(MessageID, DomainOfTheFromValue) {
  struct Case {
    const char* from;
    const char* domain;
  };
  // The domain is what follows the "@", without any closing brackets, however many there are. With
  // no "@", or nothing after it, localhost takes its place.
  const Case cases[] = {
      {"Panel <noreply@panel.example>", "@panel.example>"},
      {"noreply@panel.example", "@panel.example>"},
      {"Panel <noreply@panel.example>>>", "@panel.example>"},
      {"no address", "@localhost>"},
      {"ends with@", "@localhost>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string id = generateMessageID(c.from);
    EXPECT_TRUE(id.starts_with("<")) << id;
    EXPECT_TRUE(id.ends_with(c.domain)) << id;
    // Position 0 is "<", 1 to 16 are hexadecimal digits and 17 is the dot checked below.
    const std::string hex = id.substr(1, 16);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[17], '.') << id;
  }
  // The same sender gives a new id each time, so the id cannot be derived from the From value
  // alone.
  EXPECT_NE(generateMessageID("a@b"), generateMessageID("a@b"));
}

TEST(BuildMessage, HeadersInOrderAndBodyEncoded) {
  const std::string m = BuildRFC5322Message("Panel <noreply@panel.example>", "user@example.com",
                                            "Passwort ge\xC3\xA4ndert",
                                            "Gr\xC3\xBC\xC3\x9F"
                                            "e\nx=y",
                                            kHTML);
  const auto l = lines_of(m);
  // Stops the test before the fixed indexes below could read past the end.
  ASSERT_GE(l.size(), 13u);
  EXPECT_TRUE(l[0].starts_with("Date: "));
  EXPECT_TRUE(l[1].starts_with("Message-ID: <"));
  EXPECT_TRUE(l[1].ends_with("@panel.example>"));
  EXPECT_EQ(l[2], "From: Panel <noreply@panel.example>");
  EXPECT_EQ(l[3], "To: user@example.com");
  EXPECT_TRUE(l[4].starts_with("Subject: =?UTF-8?B?"));
  EXPECT_EQ(l[5], "MIME-Version: 1.0");
  EXPECT_EQ(l[6], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(l[7], "Content-Transfer-Encoding: quoted-printable");
  EXPECT_EQ(l[8], "Auto-Submitted: auto-generated");
  EXPECT_EQ(l[9], "X-Mailer: zorvik");
  EXPECT_EQ(l[10], "");
  EXPECT_EQ(l[11], "Gr=C3=BC=C3=9Fe");
  EXPECT_EQ(l[12], "x=3Dy");
  // Ten headers, the empty line and two body lines make 13. A line break after the body would add
  // a fourteenth, empty entry.
  EXPECT_EQ(l.size(), 13u) << "nothing follows the body";
  // "Date: Tue, 15 Dec 2026 15:04:05 +0000"
  EXPECT_EQ(l[0].size(), std::string("Date: Tue, 15 Dec 2026 15:04:05 +0000").size()) << l[0];

  // An empty content type falls back to plain text.
  EXPECT_EQ(lines_of(BuildRFC5322Message("a@b", "c@d", "s", "x", ""))[6],
            "Content-Type: text/plain; charset=UTF-8");
}

TEST(BuildMessage, ControlCharactersNeverStartAHeader) {
  const std::string m = BuildRFC5322Message("Panel\r\nBcc: evil@x <a@b>", "c@d\nCc: evil@x",
                                            "Hallo\r\nBcc: evil@x", "body", kPlainText);
  // Cut at the first empty line, so the body is left out of the search.
  const std::string head = m.substr(0, m.find("\r\n\r\n"));
  for (const auto& line : lines_of(head)) {
    EXPECT_FALSE(line.starts_with("Bcc:")) << line;
    EXPECT_FALSE(line.starts_with("Cc:")) << line;
  }
  // The line break is removed, not replaced: the injected text stays visible but joins the
  // subject's own line.
  EXPECT_NE(head.find("Subject: HalloBcc: evil@x"), std::string::npos) << head;
  // A tab becomes a space, while other control characters vanish. The literal is split so that "c"
  // is not read as part of the \x7f escape.
  EXPECT_EQ(headerValue("a\tb\x7f"
                        "c\x01"),
            "a bc");
}

// --- the dialogue --------------------------------------------------------

SMTPSubmission to_sink(const SmtpSink& sink, std::string host, std::string login = {},
                       std::string password = {}) {
  // The address is where the connection goes; the host is given separately, and the tests vary it
  // to get local or remote treatment. The body begins with a dot, so each delivery also exercises
  // dot-stuffing.
  return {.address = sink.address(),
          .host = std::move(host),
          .login = std::move(login),
          .password = std::move(password),
          .sender = "noreply@panel.example",
          .recipient = "user@example.com",
          .message = BuildRFC5322Message("noreply@panel.example", "user@example.com", "Hi",
                                         ".leading dot\nline two", kPlainText)};
}

TEST(SendMail, PlainLocalDelivery) {
  SmtpSink sink;
  auto st = sendMailLocal(CallContext::background(), to_sink(sink, "127.0.0.1"));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(sink.wait_messages(1, 5s));
  const auto m = sink.messages()[0];
  EXPECT_EQ(m.mail_from, "noreply@panel.example");
  EXPECT_EQ(m.recipients, std::vector<std::string>{"user@example.com"});
  // This sink offers no STARTTLS, and a local delivery without a login goes ahead unencrypted.
  EXPECT_FALSE(m.tls);
  EXPECT_EQ(m.header("Subject"), "Hi");
  EXPECT_EQ(m.body(), ".leading dot\r\nline two") << "dot-stuffing is undone by the server";
  const auto lines = sink.lines();
  EXPECT_EQ(lines.front(), "EHLO localhost");
  EXPECT_EQ(lines.back(), "QUIT");
}

TEST(SendMail, LocalServerStartsTLSWithoutVerifyingAndAuthenticates) {
  SmtpSink sink({.starttls = true, .user = "mailer", .password = "s3cret"});
  auto st =
      sendMailLocal(CallContext::background(), to_sink(sink, "127.0.0.1", "mailer", "s3cret"));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(sink.wait_messages(1, 5s));
  EXPECT_TRUE(sink.messages()[0].tls);
  EXPECT_EQ(sink.messages()[0].auth_user, "mailer");
}

TEST(SendMail, LocalPlainServerGetsCredentials) {
  SmtpSink sink({.user = "mailer", .password = "s3cret"});
  auto st =
      sendMailLocal(CallContext::background(), to_sink(sink, "localhost", "mailer", "s3cret"));
  ASSERT_TRUE(st) << st.error().message();
  // For a local host the login is sent even though the connection has no TLS.
  EXPECT_EQ(sink.messages().at(0).auth_user, "mailer");
}

// Needs a second loopback address; Linux routes all of 127/8 to lo.
TEST(SendMail, RemoteWithoutTLSNeverSendsThePassword) {
  SmtpSink sink({.address = "127.0.0.2", .user = "mailer", .password = "s3cret"});
  auto st =
      sendMailLocal(CallContext::background(), to_sink(sink, "127.0.0.2", "mailer", "s3cret"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("auth: ")) << st.error().message();
  for (const auto& l : sink.lines()) {
    // Both checks are needed: an AUTH command carries the password in base64, where a search for
    // the plain text would not find it.
    EXPECT_FALSE(l.starts_with("AUTH")) << l;
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
  EXPECT_TRUE(sink.messages().empty());
}

TEST(SendMail, RemoteSelfSignedCertificateFailsAtSTARTTLS) {
  SmtpSink sink({.address = "127.0.0.2", .starttls = true, .user = "mailer", .password = "s3cret"});
  auto st =
      sendMailLocal(CallContext::background(), to_sink(sink, "127.0.0.2", "mailer", "s3cret"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("STARTTLS: ")) << st.error().message();
  // The error must name the certificate, which tells a failed verification from a server that
  // merely refuses STARTTLS.
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();
  // A failed handshake ends the attempt; there is no falling back to an unencrypted delivery.
  EXPECT_TRUE(sink.messages().empty());
}

TEST(SendMail, EachRefusedStepNamesItself) {
  struct Case {
    const char* step;
    const char* reply;
    const char* want;  // prefix of the error
  };
  const Case cases[] = {
      {"greeting", "554 5.3.2 go away", "smtp client: 554 5.3.2 go away"},
      {"MAIL", "553 5.1.8 bad sender", "MAIL FROM: 553 5.1.8 bad sender"},
      {"RCPT", "550 5.1.1 no such user", "RCPT TO: 550 5.1.1 no such user"},
      {"DATA", "554 5.5.1 no data", "DATA: 554 5.5.1 no data"},
      {".", "552 5.3.4 too big", "close data: 552 5.3.4 too big"},
      {"QUIT", "500 5.0.0 odd", "500 5.0.0 odd"},
      {"AUTH", "535 5.7.8 bad credentials", "auth: 535 5.7.8 bad credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Every case gets a fresh sink that refuses one step only. The login is always set, so that
    // the AUTH step takes place at all.
    SmtpSink sink({.user = "mailer", .password = "s3cret", .refuse = {{c.step, c.reply}}});
    auto st =
        sendMailLocal(CallContext::background(), to_sink(sink, "127.0.0.1", "mailer", "s3cret"));
    ASSERT_FALSE(st);
    // The prefix tells the step, except for QUIT, whose reply comes back bare. By then the message
    // has already been accepted, so an error from this call does not prove that nothing was
    // delivered.
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(SendMail, HeloWhenEhloIsRefused) {
  SmtpSink sink({.refuse = {{"EHLO", "502 5.5.2 no"}}});
  auto st = sendMailLocal(CallContext::background(), to_sink(sink, "127.0.0.1"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(sink.lines().at(1), "HELO localhost");
}

TEST(SendMail, AddressesWithLineBreaksAreRefused) {
  SmtpSink sink;
  auto m = to_sink(sink, "127.0.0.1");
  // Sent as it stands, this value would end the command early and add a second recipient.
  m.recipient = "user@example.com>\r\nRCPT TO:<other@example.com";
  auto st = sendMailLocal(CallContext::background(), m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("RCPT TO: ")) << st.error().message();
  // The refusal comes from the client itself, with the prefix of a refused RCPT, and before any
  // such command is written.
  for (const auto& l : sink.lines()) EXPECT_FALSE(l.starts_with("RCPT")) << l;
}

TEST(SendMail, DialFailureAndDemoMode) {
  SmtpSink sink;
  // Nothing is expected to listen on port 1, so the connection fails at once and the error names
  // the address dialled.
  auto st = sendMailLocal(CallContext::background(), {.address = "127.0.0.1:1",
                                                      .host = "127.0.0.1",
                                                      .sender = "a@b",
                                                      .recipient = "c@d",
                                                      .message = "x"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("dial 127.0.0.1:1: ")) << st.error().message();

  auto demo =
      sendMailLocal(CallContext::background(), to_sink(sink, "127.0.0.1"), {.demo_mode = true});
  EXPECT_TRUE(demo);
  // Demo mode reports success without opening a connection. The failed dial above went to another
  // port, so the sink has seen none at all.
  EXPECT_EQ(sink.connections(), 0u);
}

TEST(Mailer, SendsPlainTextAndNeedsASender) {
  SmtpSink sink;
  Mailer m{.Host = "127.0.0.1", .Port = std::to_string(sink.port()), .From = "ops@panel.example"};
  auto st = m.SendContext(CallContext::with_timeout(10s), "user@example.com", "Bericht", "Text");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0].header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(sink.messages()[0].mail_from, "ops@panel.example");

  Mailer no_from = m;
  no_from.From.clear();
  auto refused = no_from.SendContext(CallContext::background(), "user@example.com", "s", "b");
  ASSERT_FALSE(refused);
  // A missing sender is an error of the Mailer itself, not a reply from the server.
  EXPECT_EQ(refused.error().message(), "SMTP From address not configured");

  // Without a host the configured port is ignored too: 587 does not appear and the default is
  // localhost:25. With a host, only a missing port is filled in with 25.
  EXPECT_EQ((Mailer{.Port = "587"}.address()), "localhost:25");
  EXPECT_EQ((Mailer{.Host = "mx.example", .Port = "587"}.address()), "mx.example:587");
  EXPECT_EQ((Mailer{.Host = "mx.example"}.address()), "mx.example:25");
}

// With a reader of the setting: the setting, else From, else noreply@ and
// the base URL's host; the reader is asked at every send.
TEST(PlainMailer, TheSenderRuleIsAskedAtEachSend) {
  std::string setting;
  int asked = 0;
  Mailer m{.From = "env@panel.example",
           .from_setting = [&] { return ++asked, setting; },
           .panel_base_url = "https://user@Panel.Example:8443/x"};
  // An empty setting counts as not set, and From is used.
  EXPECT_EQ(m.sender(), "env@panel.example");
  setting = "set@panel.example";
  EXPECT_EQ(m.sender(), "set@panel.example");
  setting.clear();
  m.From.clear();
  // User, port and path are dropped from the URL, while the host keeps its upper and lower case.
  EXPECT_EQ(m.sender(), "noreply@Panel.Example");
  m.panel_base_url = "panel.example";
  // Without a scheme no host is found in the URL, so there is no sender and the send below is
  // refused.
  EXPECT_EQ(m.sender(), "");
  auto refused = m.SendContext(CallContext::background(), "user@example.com", "s", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SMTP From address not configured");
  // Four calls of sender() and one from SendContext: the answer is not cached, and the reader is
  // asked even when a send is then refused.
  EXPECT_EQ(asked, 5);
  // Without a reader only From counts.
  EXPECT_EQ((Mailer{.panel_base_url = "https://panel.example"}.sender()), "");
}

}  // namespace
}  // namespace zorvik::services
