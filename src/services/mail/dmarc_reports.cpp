/*
 * Collects DMARC reports that arrive as mail attachments and stores them. On a schedule, each
 * enabled domain's attachments are fetched through its mail agent, decoded from base64, unpacked,
 * checked for shape, parsed and written as one report row with its record rows. Each stage returns
 * an error instead of throwing it on, and the drain answers by skipping that attachment alone.
 * Nothing is remembered in memory between runs: a report seen before is recognised by the database
 * when its row is inserted.
 */
#include "services/mail/dmarc_reports.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <pugixml.hpp>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "base/time.h"
#include "base/xml_tags.h"
#include "crypto/base64url.h"
#include "db/conn.h"
#include "db/pool.h"
#include "log/log.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using namespace std::chrono_literals;

Error tooLarge(size_t max_bytes) {
  return Error("attachment unpacks to more than " + std::to_string(max_bytes) + " bytes");
}

// --- gzip --------------------------------------------------------------------

Result<std::string> gunzip(std::string_view bytes, size_t max_bytes) {
  // Inflates through a fixed 64 KiB buffer, so memory grows with the output kept and not with what
  // the stream claims to hold. The cap covers all members of the file together, since out is
  // carried over from one to the next.
  z_stream z{};
  gz_header head{};
  // 15 is the largest window zlib knows; adding 16 makes it accept a gzip wrapper only, not a zlib
  // one.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("gzip open: zlib init failed");
  // Declared only after a successful init, so every return below releases the inflate state once.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  // zlib sets head.done to 1 when the gzip header is complete. The error text at the end uses it
  // to tell a bad header ("gzip open") from damaged data ("gzip").
  inflateGetHeader(&z, &head);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    const size_t got = buf.size() - z.avail_out;
    // Checked before the bytes are kept: a bomb never gets past the cap.
    if (out.size() + got > max_bytes) return fail(tooLarge(max_bytes));
    out.append(buf.data(), got);
    if (r == Z_STREAM_END) {
      // A further member follows only when its magic does; anything else
      // after a whole stream is left alone.
      if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) return out;
      // The reset keeps next_in and avail_in, so reading goes on at the next member, but it drops
      // the header request, which must be made again.
      head = {};
      inflateReset(&z);
      inflateGetHeader(&z, &head);
      continue;
    }
    if (r == Z_OK) continue;
    // The output buffer is empty at each call, so a lack of progress with no input left means that
    // the stream was cut off.
    if (r == Z_BUF_ERROR && z.avail_in == 0) return fail("gzip: unexpected EOF");
    const std::string why = z.msg ? z.msg : "inflate error " + std::to_string(r);
    return fail((head.done == 1 ? "gzip: " : "gzip open: ") + why);
  }
}

// --- zip ---------------------------------------------------------------------

Result<std::string> unzipFirstXML(std::string_view bytes, size_t max_bytes) {
  struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
  } r;
  auto why = [&] {
    const char* e = archive_error_string(r.a);
    return std::string(e ? e : "unknown error");
  };
  // Only the ZIP reader is enabled, so libarchive does not try its other formats on these bytes.
  archive_read_support_format_zip(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail("zip open: " + why());
  archive_entry* entry = nullptr;
  // Every entry counts towards the cap, whatever its name: with 64 allowed, a report in the 65th
  // entry is not found.
  for (size_t seen = 0; seen < kDMARCMaxZipEntries; ++seen) {
    const int h = archive_read_next_header(r.a, &entry);
    if (h == ARCHIVE_EOF) break;
    // Mere warnings pass and the entry is still read. A failure on the very first header is
    // reported as an archive that could not be opened.
    if (h < ARCHIVE_WARN) return fail((seen == 0 ? "zip open: " : "zip entry open: ") + why());
    const char* path = archive_entry_pathname(entry);
    // An entry without a readable name is passed over like one with another ending; the next
    // header call skips its data.
    if (!path || !text::to_lower_ascii(path).ends_with(".xml")) continue;
    std::string out;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      const la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
      if (n < 0) return fail("zip entry open: " + why());
      if (n == 0) return out;
      // Measured on the bytes actually unpacked, not on the size the entry declares. Exactly
      // max_bytes is still accepted.
      if (out.size() + static_cast<size_t>(n) > max_bytes) return fail(tooLarge(max_bytes));
      out.append(buf.data(), static_cast<size_t>(n));
    }
  }
  return fail("zip contains no .xml entry");
}

// --- XML ---------------------------------------------------------------------

// The first child element of that local name (any namespace prefix).
pugi::xml_node kid(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && xml::LocalName(c.name()) == name) return c;
  // An empty node is false, and its children and text are empty too, so lookups can be chained
  // without checking each level.
  return {};
}

// Walks down a path of names: kid(auth, "dkim", "domain") finds the first dkim element and then
// the first domain inside it. It does not go back to try a second dkim when the first has no
// domain.
template <class... Rest>
pugi::xml_node kid(pugi::xml_node parent, std::string_view name, Rest... rest) {
  return kid(kid(parent, name), rest...);
}

// The element's character data, text and CDATA pieces joined.
std::string textOf(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

std::string trimmed(pugi::xml_node n) { return std::string(text::trim_space(textOf(n))); }
std::string trimmedLower(pugi::xml_node n) { return text::to_lower_ascii(trimmed(n)); }

// A missing or blank element counts as 0, while text that is no integer is an error, which makes
// the caller refuse the whole report.
Result<int64_t> integerOf(pugi::xml_node n, std::string_view what) {
  const std::string v = trimmed(n);
  if (v.empty()) return int64_t{0};
  auto i = text::parse_int(v);
  if (!i) return fail("xml decode: invalid integer " + text::quote(v) + " in <" + std::string(what) + ">");
  return *i;
}

// Counts elements and nesting on the raw text before any tree is built: a
// few KB of gzip unpack to millions of tiny elements, and the tree of those
// would take hundreds of MB.
Status checkShape(std::string_view x) {
  size_t elements = 0, records = 0;
  return xml::ScanStartTags(x, [&](const xml::StartTag& t) -> Status {
    if (++elements > kDMARCMaxElements)
      return fail("report holds more than " + std::to_string(kDMARCMaxElements) + " elements");
    if (xml::LocalName(t.name) == "record" && ++records > kDMARCMaxRecords)
      return fail("report holds more than " + std::to_string(kDMARCMaxRecords) + " records");
    // A self-closing tag opens no level, so only tags that can hold children are measured against
    // the depth cap.
    if (!t.empty && t.depth > kDMARCMaxDepth)
      return fail("report nests deeper than " + std::to_string(kDMARCMaxDepth) + " elements");
    return {};
  });
}

}  // namespace

Result<std::string> DecompressDMARCAttachment(std::string_view bytes, size_t max_bytes) {
  // Guards the reads of the first two bytes below.
  if (bytes.size() < 4)
    return fail("attachment too small (" + std::to_string(bytes.size()) + " bytes)");
  // Compared as unsigned: where char is signed, 0x8b would be negative and never match.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b0 == 0x1f && b1 == 0x8b) return gunzip(bytes, max_bytes);
  if (b0 == 'P' && b1 == 'K') return unzipFirstXML(bytes, max_bytes);
  // Plain XML must start with the bracket itself; leading white space or a byte order mark ends in
  // the error below.
  if (b0 == '<') {
    if (bytes.size() > max_bytes) return fail(tooLarge(max_bytes));
    return std::string(bytes);
  }
  // Four hex digits and the terminating zero: the bytes 0x25 0x50 read "2550".
  char magic[5];
  std::snprintf(magic, sizeof magic, "%02x%02x", b0, b1);
  return fail("unrecognized attachment format (magic " + std::string(magic) + ")");
}

Result<ParsedDMARCReport> ParseDMARCReport(std::string_view xml) {
  // Must stay ahead of load_buffer, which builds the whole tree in memory.
  if (auto st = checkShape(xml); !st) return fail(st.error());
  pugi::xml_document doc;
  // pugixml skips a DOCTYPE without reading it and leaves references to
  // entities it does not know as text: nothing is ever expanded or loaded.
  const pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!res)
    return fail("xml decode: " + std::string(res.description()) + " at offset " +
                std::to_string(res.offset));
  const pugi::xml_node root = doc.document_element();
  if (!root) return fail("xml decode: EOF");
  if (xml::LocalName(root.name()) != "feedback")
    return fail("xml decode: expected element type <feedback> but have <" +
                std::string(root.name()) + ">");

  const pugi::xml_node meta = kid(root, "report_metadata");
  const pugi::xml_node policy = kid(root, "policy_published");
  ParsedDMARCReport out{.OrgName = trimmed(kid(meta, "org_name")),
                        .OrgEmail = trimmed(kid(meta, "email")),
                        .ReportID = trimmed(kid(meta, "report_id")),
                        .Domain = trimmedLower(kid(policy, "domain")),
                        .PolicyP = textOf(kid(policy, "p"))};
  // Both dates are taken as they stand here, including 0 for a missing one; their range is checked
  // only when the report is stored.
  auto begin = integerOf(kid(meta, "date_range", "begin"), "begin");
  if (!begin) return fail(begin.error());
  auto end = integerOf(kid(meta, "date_range", "end"), "end");
  if (!end) return fail(end.error());
  out.DateBegin = *begin;
  out.DateEnd = *end;

  // Only direct children of the root are taken as records, in document order. One count that is
  // not a number refuses the report, so no partial list is returned.
  for (pugi::xml_node rec = root.first_child(); rec; rec = rec.next_sibling()) {
    if (rec.type() != pugi::node_element || xml::LocalName(rec.name()) != "record") continue;
    const pugi::xml_node row = kid(rec, "row");
    const pugi::xml_node eval = kid(row, "policy_evaluated");
    const pugi::xml_node auth = kid(rec, "auth_results");
    auto count = integerOf(kid(row, "count"), "count");
    if (!count) return fail(count.error());
    out.Records.push_back({.SourceIP = trimmed(kid(row, "source_ip")),
                           .Count = *count,
                           .Disposition = text::to_lower_ascii(textOf(kid(eval, "disposition"))),
                           .DKIMResult = text::to_lower_ascii(textOf(kid(eval, "dkim"))),
                           .SPFResult = text::to_lower_ascii(textOf(kid(eval, "spf"))),
                           .HeaderFrom = trimmedLower(kid(rec, "identifiers", "header_from")),
                           .DKIMDomain = trimmedLower(kid(auth, "dkim", "domain")),
                           .SPFDomain = trimmedLower(kid(auth, "spf", "domain"))});
  }
  // Either of the two is enough to go on; only a document lacking both is turned away.
  if (out.Domain.empty() && out.ReportID.empty())
    return fail("not a DMARC aggregate report (no policy domain / report id)");
  return out;
}

namespace {

// $1 and $2 each fill two columns, the visible one and its dedup twin. On a conflict no row is
// inserted and RETURNING gives none, which is how the caller tells a known report from a new one.
constexpr db::Sql kInsertReport =
    "INSERT INTO dmarc_reports (domain_id, org_name, org_email, report_id, dedup_domain, "
    "dedup_org, policy, date_begin, date_end, total_messages, pass_messages, fail_messages, "
    "created_at) VALUES ($1, $2, $3, $4, $1, $2, $5, $6, $7, $8, $9, $10, now()) "
    "ON CONFLICT DO NOTHING RETURNING id";
// unnest puts the arrays side by side, one row per index, so they must be equally long and in the
// order of the column list, with spf_domain before dkim_domain. As a single statement it stores
// all records or none.
constexpr db::Sql kInsertRecords =
    "INSERT INTO dmarc_report_records (report_id, source_ip, count, disposition, dkim_result, "
    "spf_result, header_from, spf_domain, dkim_domain) SELECT $1, r.* FROM unnest($2::text[], "
    "$3::bigint[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[], $9::text[]) "
    "AS r";
constexpr db::Sql kInsertRecord =
    "INSERT INTO dmarc_report_records (report_id, source_ip, count, disposition, dkim_result, "
    "spf_result, header_from, spf_domain, dkim_domain) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9)";
constexpr db::Sql kEnabledPolicies =
    "SELECT p.domain_id, d.name FROM dmarc_policies p JOIN domains d ON d.id = p.domain_id "
    "WHERE p.enabled = $1 ORDER BY p.id";

// Years 1 to 9999: what a timestamp column holds and Time represents.
constexpr int64_t kMinUnix = -62135596800;
constexpr int64_t kMaxUnix = 253402300799;

}  // namespace

bool storeDMARCReport(db::Executor& db, uint64_t domain_id, const ParsedDMARCReport& report) {
  // Besides suiting the column, the range keeps the later multiplication by 1000000 within
  // int64_t: the upper limit becomes about 2.5e17, far below 9.2e18.
  if (report.DateBegin < kMinUnix || report.DateBegin > kMaxUnix || report.DateEnd < kMinUnix ||
      report.DateEnd > kMaxUnix)
    return false;
  // A record counts as passed when DKIM or SPF passed. Three messages with a DKIM pass and two
  // with neither give total 5, passed 3, failed 2.
  int64_t total = 0, passed = 0, failed = 0;
  for (const auto& r : report.Records) {
    // The counts come from whoever mailed the report: below zero or past
    // what the totals can hold, they describe no mail.
    int64_t& part = r.DKIMResult == "pass" || r.SPFResult == "pass" ? passed : failed;
    if (r.Count < 0 || __builtin_add_overflow(total, r.Count, &total) ||
        __builtin_add_overflow(part, r.Count, &part))
      return false;
  }
  // The report goes first because its records need the new id. All counts have been checked by
  // now, so a refused report leaves no row behind.
  auto rows = db.exec(kInsertReport,
                      {domain_id, report.OrgName, report.OrgEmail, report.ReportID,
                       report.PolicyP, Time::from_unix_micros(report.DateBegin * 1000000),
                       Time::from_unix_micros(report.DateEnd * 1000000), total, passed, failed});
  // A failed insert and a report already stored both end here, and neither counts as new.
  if (!rows || rows->empty()) return false;
  const auto id = rows->get<int64_t>(0, 0);
  if (report.Records.empty()) return true;

  // One array per column, filled in step: the same index in each belongs to the same record.
  std::vector<std::string> ip, disposition, dkim, spf, from, spf_domain, dkim_domain;
  std::vector<int64_t> count;
  for (const auto& r : report.Records) {
    ip.push_back(r.SourceIP);
    count.push_back(r.Count);
    disposition.push_back(r.Disposition);
    dkim.push_back(r.DKIMResult);
    spf.push_back(r.SPFResult);
    from.push_back(r.HeaderFrom);
    spf_domain.push_back(r.SPFDomain);
    dkim_domain.push_back(r.DKIMDomain);
  }
  if (db.exec(kInsertRecords, {id, ip, count, disposition, dkim, spf, from, spf_domain, dkim_domain}))
    return true;
  // One row the table refuses (a value too long) refuses them all: keep the
  // others by taking them one at a time.
  for (const auto& r : report.Records) {
    // A refused record does not change the result: the report row exists already, so the report
    // still counts as new.
    auto st = db.exec(kInsertRecord, {id, r.SourceIP, r.Count, r.Disposition, r.DKIMResult,
                                      r.SPFResult, r.HeaderFrom, r.SPFDomain, r.DKIMDomain});
    if (!st)
      log::warn("dmarc drain: record insert failed",
                {{"report_id", id}, {"error", st.error().message()}});
  }
  return true;
}

// A stop is noticed between domains, not between the attachments of one. A domain whose client or
// mailbox cannot be had is left out, and the next run asks again.
void drainDMARCReports(const CallContext& ctx, db::Executor& db, const agent::Resolver& resolver,
                       const DMARCDrainOptions& options) {
  auto policies = db.exec(kEnabledPolicies, {true});
  if (!policies) return;
  for (int i = 0; i < policies->size() && !ctx.stopped(); ++i) {
    const auto domain_id = policies->get<uint64_t>(i, 0);
    std::string domain(policies->text(i, 1));
    if (domain.ends_with('.')) domain.pop_back();
    auto client = resolver.ForDomainMail(domain_id);
    if (!client || !*client) continue;
    // Each mailbox gets its own time limit, so a slow agent does not use up the time of the
    // domains after it.
    auto attachments = agent::DrainDMARCReports(**client, ctx.limited(options.call_timeout),
                                                "dmarc@" + domain, options.limit);
    // The logger has no debug level: what a mailbox or an attachment lacks
    // is the sender's business and would flood the log, so it goes unsaid.
    if (!attachments) continue;
    int64_t stored = 0;
    for (const auto& a : *attachments) {
      auto raw = crypto::DecodeBase64Std(a.data_b64);
      if (!raw) continue;
      auto xml = DecompressDMARCAttachment(
          std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
      if (!xml) continue;
      auto report = ParseDMARCReport(*xml);
      // Only new reports are counted, so attachments that are delivered again raise no log line by
      // themselves.
      if (report && storeDMARCReport(db, domain_id, *report)) ++stored;
    }
    if (stored > 0)
      log::info("dmarc drain: stored reports",
                {{"domain", domain},
                 {"count", stored},
                 {"attachments", static_cast<int64_t>(attachments->size())}});
  }
}

std::unique_ptr<worker::Component> DMARCDrainWorker(std::shared_ptr<db::Executor> db,
                                                    std::shared_ptr<agent::Resolver> resolver,
                                                    DMARCDrainOptions options) {
  // The task holds its own references to the database and the resolver, which therefore live as
  // long as it does. If either is null, a run does nothing.
  return std::make_unique<worker::Routine>(
      "dmarc drain", worker::Schedule::every(30min, 2min),
      [db, resolver, options](const CallContext& ctx) {
        if (db && resolver) drainDMARCReports(ctx, *db, *resolver, options);
      });
}

void StartDMARCDrainWorker(const Services& s) {
  s.lifecycle->start(DMARCDrainWorker(s.db, s.resolver));
  log::info("dmarc drain worker started", {{"interval", "30m"}});
}

}  // namespace zorvik::services
