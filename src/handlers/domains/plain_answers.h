#pragma once
// The DNS routes' body binding, row lookup by the path's :id and answer
// to a failed call of the DNS server; their refusals carry no "data" key.

#include <initializer_list>
#include <optional>
#include <string_view>

#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

// A body that does not bind: 400 with the binder's text and "Bad Request".
inline constexpr BadBody kPlainBody{.message = "Bad Request", .envelope = Envelope::kPlain};

// The path parameter as an unsigned decimal (0 included); nullopt after
// answering 400 "invalid id" / "Bad Request".
std::optional<uint64_t> dnsPathID(http::Context& c);

// A call of the DNS server that failed: 500 "PowerDNS error: <why>", and
// one error line, log, with extra.
void answerDNSAgentFailure(http::Context& c, std::string_view log, const Error& e,
                           std::initializer_list<log::Attr> extra = {});

// The row the path's :id names; nullopt after 400, not_found for a row
// that is missing, or the 500 for one that cannot be read.
template <class T>
std::optional<T> findByPathID(http::Context& c, db::Executor& db, const Answer& not_found) {
  auto id = dnsPathID(c);
  if (!id) return std::nullopt;
  return found(c, db::find<T>(db, *id),
               {.log = "failed to read the row of the path's id",
                .internal = {500, "internal server error", "Internal Server Error"},
                .not_found = not_found,
                .envelope = Envelope::kPlain},
               {{"id", *id}});
}

}  // namespace zorvik::handlers
