// JSON writer and request binder. Each figure comes with a Boost.JSON
// baseline measured in the same run (serialize of the same data, parse of the
// same body), so the ratio tells what the Go-compatible rules cost.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "json/json.h"

namespace {

using zorvik::Time;
namespace json = zorvik::json;

// The members cover the kinds of value a record carries: integers, a double, a flag, strings, an
// optional, a list and timestamps. kSiteRowFields flags two of them, password_hash and
// redirect_to, and the baseline tree has to follow the same flags by hand.
struct SiteRow {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string domain;
  std::string linux_username;
  std::string php_version;
  std::string status;
  bool ssl_enabled = false;
  int64_t disk_quota_mb = 0;
  double disk_used_mb = 0;
  std::optional<std::string> redirect_to;
  std::vector<std::string> aliases;
  std::string password_hash;
  Time created_at;
  Time updated_at;
};
// Boost.Describe sees just the members listed here, so a member added to the struct has to be
// added to this list as well.
BOOST_DESCRIBE_STRUCT(SiteRow, (),
                      (id, user_id, domain, linux_username, php_version, status, ssl_enabled,
                       disk_quota_mb, disk_used_mb, redirect_to, aliases, password_hash, created_at,
                       updated_at))
constexpr json::Field kSiteRowFields[] = {
    {"password_hash", "", json::kNeverSent},
    {"redirect_to", "", json::kOmitEmpty},
};
// The pointer is only a tag that selects the overload by type and is not read. Keeping the
// function in the namespace of the struct lets argument-dependent lookup find it.
constexpr std::span<const json::Field> zorvik_json_fields(const SiteRow*) { return kSiteRowFields; }

// Values depend on the index alone, so both record benchmarks get identical data. With 100 rows,
// 34 have a redirect (i = 0, 3, ... 99), 20 are suspended and 50 have ssl_enabled set.
std::vector<SiteRow> make_rows(size_t n) {
  std::vector<SiteRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    SiteRow& r = rows[i];
    r.id = i + 1;
    r.user_id = 1000 + i % 7;
    r.domain = "site-" + std::to_string(i) + ".example.com";
    r.linux_username = "u" + std::to_string(10000 + i);
    r.php_version = "8.2";
    r.status = i % 5 == 0 ? "suspended" : "active";
    r.ssl_enabled = i % 2 == 0;
    r.disk_quota_mb = 10240;
    r.disk_used_mb = 123.25 + double(i);
    if (i % 3 == 0) r.redirect_to = "https://www.example.com/landing?from=" + std::to_string(i);
    r.aliases = {"www." + r.domain};
    r.password_hash = "$2b$10$abcdefghijklmnopqrstuv";
    r.created_at = Time::from_unix_micros(1797307579123456 + int64_t(i) * 1000000);
    // Steps by half a second, so the fraction alternates: row 0 ends in .000000 and row 1 in
    // .500000, while created_at keeps .123456 in each row.
    r.updated_at = Time::from_unix_micros(1797307579000000 + int64_t(i) * 500000);
  }
  return rows;
}

void BM_EncodeRecords(benchmark::State& state) {
  const auto rows = make_rows(100);
  size_t bytes = 0;
  for (auto _ : state) {
    // The string is created anew in each iteration, so its allocation and growth are part of the
    // figure.
    std::string out = json::encode(rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeRecords);

// Baseline: Boost.JSON's serializer over a prebuilt tree of the same rows.
void BM_BoostSerializeRecords(benchmark::State& state) {
  // Building the tree happens before the timed loop, so copying the members and formatting the
  // timestamps are not in this figure, whereas json::encode starts from the structs each time.
  const auto rows = make_rows(100);
  boost::json::array tree;
  for (const auto& r : rows) {
    boost::json::object o;
    o["id"] = r.id;
    o["user_id"] = r.user_id;
    o["domain"] = r.domain;
    o["linux_username"] = r.linux_username;
    o["php_version"] = r.php_version;
    o["status"] = r.status;
    o["ssl_enabled"] = r.ssl_enabled;
    o["disk_quota_mb"] = r.disk_quota_mb;
    o["disk_used_mb"] = r.disk_used_mb;
    // Left out when unset, and password_hash is not copied at all, to match the flags in
    // kSiteRowFields; otherwise the two outputs would hold different fields.
    if (r.redirect_to) o["redirect_to"] = *r.redirect_to;
    o["aliases"] = boost::json::array(r.aliases.begin(), r.aliases.end());
    o["created_at"] = r.created_at.rfc3339();
    o["updated_at"] = r.updated_at.rfc3339();
    tree.push_back(std::move(o));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(tree);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_BoostSerializeRecords);

// Appends whole phrases until at least 64 KiB is reached, so no UTF-8 sequence is cut in the
// middle. The plain phrase has 40 bytes, which gives 1639 repeats and 65560 bytes. The other one
// mixes in HTML characters, quotes, a newline and multi-byte letters.
std::string long_text(bool plain) {
  std::string s;
  const std::string_view word = plain ? "lorem ipsum dolor sit amet, consectetur "
                                      : "lorem <b>ipsum</b> & \"dolor\"\n sit été 日本 ";
  while (s.size() < 64 * 1024) s.append(word);
  return s;
}

void BM_AppendQuoted(benchmark::State& state) {
  const std::string text = long_text(state.range(0) == 0);
  std::string out;
  for (auto _ : state) {
    // Clearing rather than recreating the string lets later iterations reuse its capacity, so the
    // figure is mostly the quoting itself.
    out.clear();
    json::append_quoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}
BENCHMARK(BM_AppendQuoted)->Arg(0)->Arg(1);

void BM_BoostSerializeString(benchmark::State& state) {
  const boost::json::value v = boost::json::string(long_text(state.range(0) == 0));
  for (auto _ : state) {
    // Unlike the loop of BM_AppendQuoted, this one allocates a new result string in each
    // iteration.
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes of the unescaped input, as BM_AppendQuoted does, so the two rates compare
  // even if the escaped outputs differ in length.
  state.SetBytesProcessed(int64_t(state.iterations() * v.get_string().size()));
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}
BENCHMARK(BM_BoostSerializeString)->Arg(0)->Arg(1);

struct CreateSite {
  std::string domain;
  uint64_t user_id = 0;
  std::string php_version;
  bool ssl_enabled = false;
  int64_t disk_quota_mb = 0;
  std::optional<std::string> redirect_to;
  std::vector<std::string> aliases;
  std::map<std::string, std::string> env;
  std::string document_root;
  std::optional<int64_t> max_upload_mb;
};
BOOST_DESCRIBE_STRUCT(CreateSite, (),
                      (domain, user_id, php_version, ssl_enabled, disk_quota_mb, redirect_to,
                       aliases, env, document_root, max_upload_mb))
constexpr json::Field kCreateSiteFields[] = {
    {"domain", "", json::kRequired},
    {"user_id", "", json::kRequired},
};
// Same tag-pointer overload as for SiteRow, here marking domain and user_id as required.
constexpr std::span<const json::Field> zorvik_json_fields(const CreateSite*) {
  return kCreateSiteFields;
}

// Names each member of CreateSite once, with a null for one optional and a number for the other,
// so both cases of an optional are bound.
constexpr std::string_view kCreateBody = R"({
  "domain": "shop.example.com",
  "user_id": 42,
  "php_version": "8.2",
  "ssl_enabled": true,
  "disk_quota_mb": 20480,
  "redirect_to": null,
  "aliases": ["www.shop.example.com", "shop.example.net"],
  "env": {"APP_ENV": "production", "APP_DEBUG": "0"},
  "document_root": "/public",
  "max_upload_mb": 64
})";

void BM_Bind(benchmark::State& state) {
  for (auto _ : state) {
    // Made afresh inside the loop so that no keys from the previous body carry over; its cost
    // belongs to the figure.
    json::PresentKeys present;
    auto r = json::bind<CreateSite>(kCreateBody, &present);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The size includes the line breaks and indentation of the body, as in the parse baseline, so
  // the two rates are over the same bytes.
  state.SetBytesProcessed(int64_t(state.iterations() * kCreateBody.size()));
}
BENCHMARK(BM_Bind);

// Baseline: parse alone into a tree on the default allocator.
void BM_BoostParse(benchmark::State& state) {
  for (auto _ : state) {
    // The tree is destroyed at the end of each iteration, so freeing it is timed along with the
    // parse.
    auto v = boost::json::parse(kCreateBody);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kCreateBody.size()));
}
BENCHMARK(BM_BoostParse);

}  // namespace
