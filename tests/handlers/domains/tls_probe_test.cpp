// The live probes of the TLS health report against loopback stand-ins, and
// the small helpers they and the report share.

#include "handlers/domains/tls_probe.h"

#include <gtest/gtest.h>

#include <map>

#include "support/certs.h"
#include "support/smtp_sink.h"
#include "support/stand_in_agent.h"
#include "support/tls_listener.h"

namespace zorvik::handlers {
namespace {

using testing::TLSListener;

// Maps (name, port) onto loopback ports; anything unmapped goes to a port
// that refuses.
class ProbeTest : public ::testing::Test {
 protected:
  // Reads routes_ and refusing_ through this when a probe dials, not when it is built, so it may
  // be declared before them, and routes added later count. Keys are compared with case.
  const ProbeDialer dial_ = [this](std::string_view host, std::string_view port) {
    auto it = routes_.find(std::string(host) + ":" + std::string(port));
    if (it != routes_.end()) return std::pair<std::string, std::string>{"127.0.0.1", it->second};
    return std::pair<std::string, std::string>{"127.0.0.1", std::to_string(refusing_.port())};
  };
  void route(std::string host_port, uint16_t to) { routes_[std::move(host_port)] = std::to_string(to); }

  std::map<std::string, std::string> routes_;
  testing::RefusingPort refusing_;
  CallContext ctx_ = CallContext::with_timeout(std::chrono::seconds(20));
};


TEST_F(ProbeTest, HTTPSProbeJudgesThePresentedNames) {
  TLSListener shop("shop.example", "DNS:www.shop.example");
  TLSListener nameless("", "DNS:Blog.Example");
  route("shop.example:443", shop.port());
  // The dialer sees the host as spelled in the probe, so the mixed-case name needs its own route;
  // without it that probe would end at the refusing port.
  route("WWW.Shop.Example:443", shop.port());
  route("other.example:443", shop.port());
  route("blog.example:443", nameless.port());

  auto ok = probeTLS(ctx_, dial_, "shop.example");
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.cn, "shop.example");
  EXPECT_EQ(ok.protocol, "https");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(probeTLS(ctx_, dial_, "WWW.Shop.Example").status, "ok");  // DNS names ignore case

  // The connection itself succeeds here, as other.example leads to the shop listener; the name
  // check is what fails. That keeps wrong_cert apart from the unreachable below, where nothing is
  // mapped.
  auto wrong = probeTLS(ctx_, dial_, "other.example");
  EXPECT_EQ(wrong.status, "wrong_cert");
  EXPECT_EQ(wrong.error, R"(cert subject="shop.example" does not match domain="other.example")");

  // No common name: the DNS names decide and the subject stays empty.
  auto by_san = probeTLS(ctx_, dial_, "blog.example");
  EXPECT_EQ(by_san.status, "ok");
  EXPECT_EQ(by_san.cn, "");

  auto down = probeTLS(ctx_, dial_, "down.example");
  EXPECT_EQ(down.status, "unreachable");
  EXPECT_NE(down.error, "");
  EXPECT_EQ(down.protocol, "https");
}

TEST_F(ProbeTest, PanelProbeUsesTheURLsHostAndPort) {
  TLSListener panel("panel.example");
  route("panel.example:8443", panel.port());
  auto r = probePanelTLS(ctx_, dial_, "panel.example", "8443", "panel.example");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.protocol, "panel");
  // Same address, other expected name: the last argument is what the certificate must cover, while
  // host and port say where to connect.
  auto other = probePanelTLS(ctx_, dial_, "panel.example", "8443", "admin.example");
  EXPECT_EQ(other.status, "wrong_cert");
  EXPECT_EQ(probePanelTLS(ctx_, dial_, "panel.example", "", "panel.example").status, "unreachable");
}

TEST_F(ProbeTest, MailProbeTriesSTARTTLSThenIMAPS) {
  testing::SmtpSink smtp({.starttls = true});
  route("localhost:587", smtp.port());
  auto r = probeMailTLS(ctx_, dial_, "localhost");
  EXPECT_EQ(r.status, "ok") << r.error;
  EXPECT_EQ(r.protocol, "smtps");
  // The subject is not the probed name, so the ok has to come from a DNS name in the sink's
  // certificate.
  EXPECT_EQ(r.cn, "zorvik smtp sink");
  // The probe's own greeting went out before STARTTLS.
  auto lines = smtp.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "EHLO probe.tls-health");
  EXPECT_EQ(lines[1], "STARTTLS");

  // Nothing on 587: IMAPS decides.
  TLSListener imaps("imap.example");
  route("imap.example:993", imaps.port());
  auto i = probeMailTLS(ctx_, dial_, "imap.example");
  EXPECT_EQ(i.status, "ok");
  EXPECT_EQ(i.protocol, "imaps");

  // A mismatch on 587 is final: IMAPS is not asked.
  TLSListener imaps_too("localhost");
  route("mx.example:587", smtp.port());
  route("mx.example:993", imaps_too.port());
  auto wrong = probeMailTLS(ctx_, dial_, "mx.example");
  EXPECT_EQ(wrong.status, "wrong_cert");
  EXPECT_EQ(wrong.protocol, "smtps");
  // The listener counts handshakes and so shows that port 993 was left alone; the status by itself
  // would not tell.
  EXPECT_EQ(imaps_too.handshakes(), 0u);

  auto none = probeMailTLS(ctx_, dial_, "nomail.example");
  EXPECT_EQ(none.status, "unreachable");
  // With both ports refusing, the protocol stays that of the first attempt and the error names
  // both ports.
  EXPECT_EQ(none.protocol, "smtps");
  EXPECT_EQ(none.error, "kein Mail-Port (587/993) erreichbar auf nomail.example");
}

TEST_F(ProbeTest, RefusedSTARTTLSFailsAtTheHandshake) {
  // A server that refuses STARTTLS and then hangs up: the handshake fails
  // and the SMTP probe answers unreachable with the step named.
  testing::SmtpSink refusing({.starttls = true, .refuse = {{"STARTTLS", "454 4.7.0 TLS not available"}}});
  route("mx.example:587", refusing.port());
  auto r = probeSMTPStartTLS(ctx_, dial_, "mx.example", "587");
  EXPECT_EQ(r.status, "unreachable");
  // Just the prefix is compared, since the rest is the text of the handshake failure.
  EXPECT_TRUE(r.error.starts_with("smtp tls handshake: ")) << r.error;
}

TEST_F(ProbeTest, PlainTextAfterTheSTARTTLSReplyIsRefused) {
  // Lines that arrive with the plain "220" were never encrypted; taken as
  // the first answers under TLS they would let anyone on the path speak
  // for the server.
  testing::SmtpSink injecting({.starttls = true, .after_starttls = "250 injected\r\n"});
  route("mx.example:587", injecting.port());
  auto r = probeSMTPStartTLS(ctx_, dial_, "mx.example", "587");
  EXPECT_EQ(r.status, "unreachable");
  // The exact text shows that the leftover bytes themselves stop the probe, not a handshake that
  // went wrong because of them.
  EXPECT_EQ(r.error, "smtp tls handshake: tls: plain data received before the handshake");
}

TEST_F(ProbeTest, StoppedContextFailsAtOnce) {
  TLSListener shop("shop.example");
  // The route leads to a working listener, so the stop is what makes this probe fail.
  route("shop.example:443", shop.port());
  std::stop_source stop;
  stop.request_stop();
  auto r = probeTLS(CallContext{std::nullopt, stop.get_token()}, dial_, "shop.example");
  EXPECT_EQ(r.status, "unreachable");
  EXPECT_EQ(r.error, "context canceled");
}

TEST(TLSProbeHelpers, ParsePanelURL) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Without a port in the URL the choice is 80 for http, in upper or lower case, and 443 for https
  // and ftp. The host keeps its spelling, and an IPv6 address loses its brackets, so
  // "[2001:db8::1]:9000" gives "2001:db8::1" and "9000". A space in the host makes the whole URL
  // unusable.
  const Case cases[] = {
      {"", std::nullopt},
      {"panel.example", std::nullopt},  // no scheme: a path, no host
      {"https://", std::nullopt},
      {"https://panel.example", std::pair{"panel.example", "443"}},
      {"http://panel.example", std::pair{"panel.example", "80"}},
      {"HTTP://panel.example/x", std::pair{"panel.example", "80"}},
      {"https://Panel.Example:8443/login", std::pair{"Panel.Example", "8443"}},
      {"ftp://panel.example", std::pair{"panel.example", "443"}},
      {"https://[2001:db8::1]:9000", std::pair{"2001:db8::1", "9000"}},
      {"http://bad host", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parsePanelURL(c.url);
    if (!c.want) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    // ASSERT, because the lines below dereference got.
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->host, c.want->first) << c.url;
    EXPECT_EQ(got->port, c.want->second) << c.url;
  }
}

TEST(TLSProbeHelpers, MatchPeerCert) {
  EXPECT_FALSE(matchPeerCert(std::nullopt, "a.example").covered);
  crypto::CertFacts leaf{.common_name = "A.Example", .dns_names = {"*.b.example", "c.example"}};
  EXPECT_TRUE(matchPeerCert(leaf, "a.example").covered);
  EXPECT_TRUE(matchPeerCert(leaf, "C.EXAMPLE").covered);
  // A wildcard entry counts as literal text, so it covers the name "*.b.example" itself and not
  // the x.b.example below.
  EXPECT_TRUE(matchPeerCert(leaf, "*.b.example").covered);
  EXPECT_FALSE(matchPeerCert(leaf, "x.b.example").covered);  // no wildcard matching
  // The subject is filled in without a match too and keeps its case; the wrong_cert error quotes
  // it.
  EXPECT_EQ(matchPeerCert(leaf, "x.b.example").subject, "A.Example");
}

TEST(TLSProbeHelpers, DiffAndSortStrings) {
  EXPECT_EQ(diffStrings({}, {"a"}), std::vector<std::string>{});
  // Keeps what the second list lacks, ignoring case, in the first list's order and with repeats:
  // "A" is dropped because of "a", and both "b" stay.
  EXPECT_EQ(diffStrings({"b", "A", "c", "b"}, {"a"}), (std::vector<std::string>{"b", "c", "b"}));
  EXPECT_EQ(diffStrings({"x"}, {}), std::vector<std::string>{"x"});
  std::vector<std::string> v{"b", "B", "a", "C", "b"};
  sortStrings(v);
  // Compared without case, b, B and b are equal and so stay in their input order between a and C.
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b", "B", "b", "C"}));  // stable
}

}  // namespace
}  // namespace zorvik::handlers
