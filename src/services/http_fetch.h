#pragma once
// A plain GET of a document from an outside service (the release feed),
// bounded only by the caller's context: a fetch lasts at most as long as
// the request it serves.

#include <string>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::services {

struct FetchedDocument {
  int status = 0;
  std::string body;
};

// http or https (redirects followed within them), at most 4 MiB of body.
Result<FetchedDocument> FetchDocument(const std::string& url, const CallContext& ctx);

}  // namespace zorvik::services
