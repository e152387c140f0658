// The outbound URL guard: the address test, the check when a URL is saved
// (with the name lookup injected) and the connect-time check of the client,
// for posts and for downloads into a sink.
#include "services/net/url_guard.h"

#include <gtest/gtest.h>

#include "support/webhook_receiver.h"
#include "support/wp_source.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;

TEST(DisallowedIP, Table) {
  struct Case {
    const char* ip;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"239.1.2.3", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"100.64.0.1", true},
      {"100.100.100.200", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"192.0.0.1", true},
      {"192.0.2.5", true},
      {"192.88.99.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.5", true},
      {"240.0.0.1", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"2001:db8::1", true},
      {"2001::1", true},
      {"2001:2::1", true},
      {"3fff::1", true},
      {"5f00::1", true},
      {"100::1", true},
      {"fec0::1", true},
      {"64:ff9b:1::1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"::127.0.0.1", true},
      {"::100.100.100.200", true},
      {"::8.8.8.8", false},
      {"::ffff:0:127.0.0.1", true},
      {"2002:7f00:1::1", true},
      {"2002:c0a8:101::", true},
      {"2002:808:808::1", false},
      {"2606:4700::1111", false},
      {"2a00:1450:4001::200e", false},
      {"::ffff:192.168.1.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.64.0.1", true},
      {"fe80::1%eth0", true},
      {"not an ip", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(disallowedIP(c.ip), c.refused) << c.ip;
}

// An administrator's import source may sit on the hoster's private
// network; loopback, link-local and the metadata services never pass.
TEST(DisallowedIP, PrivateRangesPassWhenTheGuardAllowsThem) {
  const URLGuard open{.private_ok = true};
  const struct {
    const char* ip;
    bool refused;
  } cases[] = {
      {"10.1.2.3", false},        {"172.16.0.1", false},     {"192.168.10.20", false},
      {"fd12:3456::1", false},    {"::ffff:10.0.0.1", false}, {"93.184.216.34", false},
      {"127.0.0.1", true},        {"::1", true},             {"169.254.169.254", true},
      {"fe80::1", true},          {"fd00:ec2::254", true},   {"100.100.100.200", true},
      {"0.0.0.0", true},          {"::ffff:127.0.0.1", true}, {"::", true},
      {"224.0.0.1", true},        {"not an address", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disallowedIP(c.ip, open), c.refused) << c.ip;
    // Without the policy every one of them but the public address is refused.
    EXPECT_EQ(disallowedIP(c.ip, URLGuard{}), std::string_view(c.ip) != "93.184.216.34") << c.ip;
  }
  // On success the result is the address to dial. A literal address comes back unchanged.
  auto pinned = CheckedAddress("10.0.0.7", "22", open);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(*pinned, "10.0.0.7");
  auto refused = CheckedAddress("127.0.0.1", "22", open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kURLInternal);
}

TEST(ValidateExternalURL, Table) {
  // The lookup is the test's: no name server is asked.
  URLGuard guard{.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "public.example") return std::vector<std::string>{"93.184.216.34"};
    // One public and one private answer: a single internal address among the results is enough to
    // refuse the name.
    if (host == "mixed.example") return std::vector<std::string>{"93.184.216.34", "10.0.0.5"};
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1", "::1"};
    if (host == "cgnat.example") return std::vector<std::string>{"100.64.1.1"};
    // Any other name fails to resolve. The strict check further down expects this very message.
    return fail("lookup " + host + ": no such host");
  }};
  struct Case {
    const char* url;
    std::string_view error;  // empty: accepted
  };
  // Two kinds of refusal are kept apart: kURLInvalid for a wrong scheme, a missing host or text
  // that is no URL, and kURLInternal for a well-formed URL that leads to a refused address. The
  // scheme is matched without regard to case, and IPv6 hosts are written in brackets, with or
  // without a port.
  const Case cases[] = {
      {"https://public.example/hook", ""},
      {"HTTPS://public.example:8443/hook", ""},
      {"http://cgnat.example/", kURLInternal},
      {"http://100.100.100.200/latest/meta-data", kURLInternal},
      {"http://192.0.0.1/", kURLInternal},
      {"http://198.18.0.1/", kURLInternal},
      {"http://[64:ff9b::7f00:1]/", kURLInternal},
      {"http://[::127.0.0.1]/", kURLInternal},
      {"http://[2002:7f00:1::1]/", kURLInternal},
      {"https://unknown.example/", ""},  // guarded again at connect time
      {"ftp://public.example/", kURLInvalid},
      {"http://", kURLInvalid},
      {"not a url", kURLInvalid},
      {"", kURLInvalid},
      {"http://127.0.0.1/", kURLInternal},
      {"http://127.0.0.1:8080/x", kURLInternal},
      {"http://10.1.2.3/", kURLInternal},
      {"http://169.254.169.254/latest/meta-data", kURLInternal},
      {"http://0.0.0.0/", kURLInternal},
      {"http://[::1]:3000/", kURLInternal},
      {"http://[::ffff:192.168.1.1]/", kURLInternal},
      {"http://localhost/", kURLInternal},
      {"https://mixed.example/", kURLInternal},
      {"http://[2001:db8::1]/", kURLInternal},
      {"http://[2606:4700::1111]/", ""},
      {"http://93.184.216.34/", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateExternalURL(c.url, guard);
    if (c.error.empty()) {
      // gtest evaluates the streamed part only when the expectation fails, so st.error() is not
      // touched on a success.
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      // ASSERT rather than EXPECT, since the next line reads the error and needs one to be there.
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error) << c.url;
    }
  }

  // Where another host connects and nothing checks again, a name that
  // does not resolve is refused; addresses and resolving names as before.
  URLGuard strict = guard;
  strict.refuse_unresolved = true;
  auto unknown = ValidateExternalURL("https://unknown.example/", strict);
  ASSERT_FALSE(unknown);
  // The lookup's own message comes through here, not one of the two URL errors.
  EXPECT_EQ(unknown.error().message(), "lookup unknown.example: no such host");
  EXPECT_TRUE(ValidateExternalURL("https://public.example:993", strict));
  EXPECT_TRUE(ValidateExternalURL("https://93.184.216.34:993", strict));
  // The flag adds a refusal and lifts none: internal addresses and mixed answers are still turned
  // away.
  EXPECT_FALSE(ValidateExternalURL("https://100.100.100.200:993", strict));
  EXPECT_FALSE(ValidateExternalURL("https://mixed.example/", strict));
}

// With no guard passed, the name goes through the machine's own resolver, so this relies on
// localhost resolving to loopback there.
TEST(ValidateExternalURL, SystemResolverRefusesLocalhost) {
  auto st = ValidateExternalURL("http://localhost:8080/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kURLInternal);
}

// Post does not depend on an earlier ValidateExternalURL call: the client itself refuses the
// address when it connects. The receiver is listening on loopback, so the refusal is not just a
// failed connection.
TEST(SafeExternalClient, RefusesInternalAddressesAtConnectTime) {
  testing::WebhookReceiver rx;
  SafeExternalClient strict(10s);
  auto refused = strict.Post(rx.url(), "{}", {}, 4096);
  ASSERT_FALSE(refused);
  // Searched for within the message, because the client may put its own words around the guard's
  // text.
  EXPECT_NE(refused.error().message().find(kURLInternal), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(rx.posts().empty()) << "no byte reaches the receiver";

  SafeExternalClient allowed(10s, URLGuard{.allowed = {rx.hostport()}});
  // The reply is longer than the limit of 4096 passed to Post. The body is cut there, 10000 bytes
  // down to 4096, and the call still succeeds.
  rx.reply({{.status = 201, .body = std::string(10000, 'x')}});
  auto ok = allowed.Post(rx.url(), "{\"a\":1}", {{"X-Test", "1"}}, 4096);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body.size(), 4096u);
  ASSERT_EQ(rx.posts().size(), 1u);
  EXPECT_EQ(rx.posts()[0].body, "{\"a\":1}");
}

// A 307 tells the client to repeat the same method and body, so following it would deliver the
// post to the inner receiver. The allowance covers only the outer host and port and does not carry
// over to the next hop.
TEST(SafeExternalClient, ARedirectToAnInternalAddressIsRefused) {
  testing::WebhookReceiver inner;  // not allowed
  testing::WebhookReceiver outer;  // allowed, redirects inwards
  outer.reply({{.status = 307, .location = inner.url()}});
  SafeExternalClient client(10s, URLGuard{.allowed = {outer.hostport()}});
  auto r = client.Post(outer.url(), "{}", {}, 4096);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(kURLInternal), std::string::npos) << r.error().message();
  // The first hop did happen, so the refusal came from the redirect and not from the outer
  // address.
  EXPECT_EQ(outer.posts().size(), 1u);
  EXPECT_TRUE(inner.posts().empty());
}

// What a download's sink saw.
struct Collected {
  std::string body;
  std::vector<long> statuses;
  size_t pieces = 0;
  // The returned sink writes into this object through this, so the Collected must outlive the
  // download. It records the status once per piece, which lets a test see whether a piece of some
  // other response slipped in.
  SafeExternalClient::BodySink sink() {
    return [this](long status, std::string_view piece) -> Status {
      body.append(piece);
      statuses.push_back(status);
      ++pieces;
      // An empty Status means go on; an error returned here would end the download.
      return {};
    };
  }
};

TEST(SafeExternalClient, DownloadHandsTheFinalBodyToTheSinkAfterRedirects) {
  testing::WPSource origin;
  testing::WPSource front;  // redirects to the origin
  std::string big(700 * 1024, 'z');
  // One odd byte in a uniform body makes a shift or a swap of the pieces around it visible in the
  // comparison below.
  big[12345] = 'q';
  origin.reply("package", {.body = big});
  front.reply("package", {.status = 302, .body = "moved", .location = origin.url() + "pkg?zorvik_migrate=package"});
  // Both hosts must be listed, since each hop is checked on its own.
  SafeExternalClient client(10s, URLGuard{.allowed = {origin.hostport(), front.hostport()}});
  Collected got;
  auto st = client.Download(CallContext{}, front.url() + "?zorvik_migrate=package&token=s3cret",
                            {{"Authorization", "Bearer s3cret"}}, got.sink());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(got.body, big);  // the redirect's own body is not part of it
  // More than one piece shows that the body is streamed to the sink and not handed over whole.
  EXPECT_GT(got.pieces, 1u);
  // The redirect's 302 never reaches the sink; every piece carries the final status.
  for (long s : got.statuses) EXPECT_EQ(s, 200);
  ASSERT_EQ(origin.requests().size(), 1u);
  // The path comes from the Location header, not from the URL first asked for.
  EXPECT_EQ(origin.requests()[0].path, "/pkg");

  // Another status reaches the sink with its body.
  origin.reply("package", {.status = 500, .body = R"({"error":"disk"})"});
  Collected failed;
  auto st500 = client.Download(CallContext{}, origin.url() + "?zorvik_migrate=package", {},
                               failed.sink());
  ASSERT_TRUE(st500) << st500.error().message();
  EXPECT_EQ(*st500, 500);
  EXPECT_EQ(failed.body, R"({"error":"disk"})");
}

// Download URLs can carry a token in the query, and error messages may end up in logs or on
// screen. Both refusals below must therefore name the reason without repeating the query.
TEST(SafeExternalClient, DownloadRefusesInternalHopsAndKeepsTheQueryOutOfErrors) {
  testing::WPSource inner;  // not allowed
  testing::WPSource outer;  // allowed, redirects inwards
  inner.reply("package", {.body = "secret data"});
  outer.reply("package", {.status = 307, .location = inner.url() + "?zorvik_migrate=package"});
  SafeExternalClient client(10s, URLGuard{.allowed = {outer.hostport()}});
  Collected got;
  auto r = client.Download(CallContext{}, outer.url() + "?zorvik_migrate=package&token=s3cret", {},
                           got.sink());
  ASSERT_FALSE(r);
  // The kind lets callers tell a refusal by the guard from other failures without reading the
  // message.
  EXPECT_EQ(r.error().kind(), ErrorKind::kForbidden);
  EXPECT_NE(r.error().message().find(kURLInternal), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  // Neither the inner server nor the sink saw anything, so the hop was stopped before a request
  // went out.
  EXPECT_TRUE(inner.requests().empty());
  EXPECT_TRUE(got.body.empty());

  // Straight to a refused address, user information in the URL too.
  auto direct = SafeExternalClient(10s).Download(
      CallContext{}, "http://user:pw@" + inner.hostport() + "/?token=s3cret", {}, got.sink());
  // This client has the default guard, so the first address is already refused. The URL also holds
  // a user and password, which must stay out of the message just like the token.
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ErrorKind::kForbidden);
  EXPECT_EQ(direct.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(direct.error().message().find("pw@"), std::string::npos) << direct.error().message();
  EXPECT_TRUE(inner.requests().empty());
}

TEST(SafeExternalClient, ASinkErrorEndsTheDownload) {
  testing::WPSource origin;
  // 2 << 20 is 2097152 bytes, far above the 100000 at which the sink gives up.
  origin.reply("package", {.body = std::string(2 << 20, 'z')});
  SafeExternalClient client(10s, URLGuard{.allowed = {origin.hostport()}});
  size_t seen = 0;
  auto r = client.Download(CallContext{}, origin.url() + "?zorvik_migrate=package", {},
                           [&](long, std::string_view piece) -> Status {
                             // Counted before the test, so seen includes the piece that crosses
                             // the limit and ends somewhat above 100000.
                             seen += piece.size();
                             if (seen > 100000) return fail("disk full", ErrorKind::kUnavailable);
                             return {};
                           });
  ASSERT_FALSE(r);
  // The sink's error comes back with its message unchanged, not replaced by a general transfer
  // error.
  EXPECT_EQ(r.error().message(), "disk full");
  // A loose bound on purpose: how far past 100000 the count goes depends on the size of the
  // pieces. It proves that the transfer broke off early.
  EXPECT_LT(seen, size_t(2 << 20));
}

// The second callback gets the status and the declared length before the body, so a caller can
// turn down a download that is too large without receiving any of it.
TEST(SafeExternalClient, TheHeadSinkSeesTheDeclaredLengthBeforeAnyPiece) {
  testing::WPSource origin;
  SafeExternalClient client(10s, URLGuard{.allowed = {origin.hostport()}});
  const std::string url = origin.url() + "?zorvik_migrate=package";
  struct Seen {
    std::vector<std::pair<long, int64_t>> heads;
    // Grows only while no head has been recorded, so anything but 0 means a piece overtook the
    // head.
    size_t bytes_before_head = 0;
    size_t bytes = 0;
  };
  // Runs one download with both callbacks writing into seen. With refuse set, the head callback
  // still records the head and then returns an error.
  auto run = [&](Seen& seen, bool refuse) {
    return client.Download(
        CallContext{}, url, {},
        [&](long, std::string_view piece) -> Status {
          if (seen.heads.empty()) seen.bytes_before_head += piece.size();
          seen.bytes += piece.size();
          return {};
        },
        [&](long status, int64_t length) -> Status {
          seen.heads.emplace_back(status, length);
          if (refuse) return fail("too big", ErrorKind::kInvalid);
          return {};
        });
  };

  origin.reply("package", {.body = std::string(300000, 'z')});
  Seen declared;
  ASSERT_TRUE(run(declared, false));
  // Exactly one head for the whole response, with the length as the server declared it.
  EXPECT_EQ(declared.heads, (std::vector<std::pair<long, int64_t>>{{200, 300000}}));
  EXPECT_EQ(declared.bytes_before_head, 0u);
  EXPECT_EQ(declared.bytes, 300000u);

  Seen refused;
  auto r = run(refused, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too big");
  // The refusal in the head callback ended the download before the body sink was called with any
  // data.
  EXPECT_EQ(refused.bytes, 0u);

  // A chunked reply declares no length, and the head callback then gets -1. A caller that limits
  // the size by the head alone would miss this case and has to count the pieces too.
  origin.reply("package", {.status = 503, .chunks = {"busy", " now"}});
  Seen chunked;
  auto st = run(chunked, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, 503);
  EXPECT_EQ(chunked.heads, (std::vector<std::pair<long, int64_t>>{{503, -1}}));
  // "busy" and " now" are 4 bytes each; the chunk framing is not part of what the sink gets.
  EXPECT_EQ(chunked.bytes, 8u);
}

}  // namespace
}  // namespace zorvik::services
