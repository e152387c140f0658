#pragma once
// The back-off of a certificate name after failed obtains, kept on its
// cert_registry row: 1 h after the first failure, then twice the previous
// gap (at least 1 h, at most 24 h); a later retry time that Let's Encrypt
// names in its error wins.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/conn.h"

namespace zorvik::acme {

// "retry after YYYY-MM-DD HH:MM:SS UTC" anywhere in text.
std::optional<Time> ParseLERetryAfter(std::string_view text);
// Whether an obtain error is the authority's rate limit: "rateLimited",
// "too many certificates" or "429", case-sensitive, anywhere in the text.
bool IsRateLimitError(std::string_view text);

// Moves next_allowed_at on, counts the attempt and keeps the error; a name
// without a row gets one ("letsencrypt").
Status RecordObtainFailure(db::Executor& db, std::string_view name, std::string_view error,
                           Time now = Time::now());
// Clears the back-off of the name's row; creates none.
Status RecordObtainSuccess(db::Executor& db, std::string_view name, Time now = Time::now());

}  // namespace zorvik::acme
