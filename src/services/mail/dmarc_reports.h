#pragma once
// DMARC aggregate reports (RFC 7489 feedback documents): the reader of the
// attachments that the collector mailbox "dmarc@" + domain receives, the
// writer of the stored reports and the worker that drains the mailboxes of
// every domain whose collection is on.
//
// Attachments come from anyone who can send mail: every size is capped
// while the bytes are produced, and the XML reader never loads a DTD nor
// expands an entity of one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

struct Services;

// The most XML one attachment may give, compressed or not.
inline constexpr size_t kDMARCMaxXMLBytes = 32u << 20;
// The entries of a ZIP archive looked at for the report before giving up.
inline constexpr size_t kDMARCMaxZipEntries = 64;
// The shape of one report: real aggregate reports hold a few thousand
// records of some fifteen elements each and nest five deep.
inline constexpr size_t kDMARCMaxRecords = 100'000;
inline constexpr size_t kDMARCMaxDepth = 32;
inline constexpr size_t kDMARCMaxElements = 20 * kDMARCMaxRecords;

struct ParsedDMARCRecord {
  std::string SourceIP;
  int64_t Count = 0;
  std::string Disposition;
  std::string DKIMResult;
  std::string SPFResult;
  std::string HeaderFrom;
  std::string DKIMDomain;
  std::string SPFDomain;
};

struct ParsedDMARCReport {
  std::string OrgName;
  std::string OrgEmail;
  std::string ReportID;
  std::string Domain;
  std::string PolicyP;
  int64_t DateBegin = 0;  // Unix seconds
  int64_t DateEnd = 0;
  std::vector<ParsedDMARCRecord> Records;
};

// The report's XML out of a gzip stream, a ZIP archive (its first entry
// ending in ".xml", any case) or plain XML, told apart by the first bytes.
// More than max_bytes of XML is refused, however it would unpack.
Result<std::string> DecompressDMARCAttachment(std::string_view bytes,
                                              size_t max_bytes = kDMARCMaxXMLBytes);

// Reads a feedback document; fields missing from it stay empty or 0. A
// document beyond the element, record or depth caps is refused before a
// tree of it is built.
Result<ParsedDMARCReport> ParseDMARCReport(std::string_view xml);

// Stores the report under the domain once (report id, domain and
// organisation); true when it was new. Its records follow; one that the
// database refuses is logged and the others are kept.
bool storeDMARCReport(db::Executor& db, uint64_t domain_id, const ParsedDMARCReport& report);

struct DMARCDrainOptions {
  int64_t limit = 200;  // attachments per mailbox and run
  std::chrono::seconds call_timeout{120};
};

// One run over every enabled policy, one mailbox after the other.
void drainDMARCReports(const CallContext& ctx, db::Executor& db, const agent::Resolver& resolver,
                       const DMARCDrainOptions& options = {});

// The drain as a component: every 30 minutes, the first run 2 minutes
// after start; run_once is one run.
std::unique_ptr<worker::Component> DMARCDrainWorker(std::shared_ptr<db::Executor> db,
                                                    std::shared_ptr<agent::Resolver> resolver,
                                                    DMARCDrainOptions options = {});
void StartDMARCDrainWorker(const Services& s);

}  // namespace zorvik::services
