#pragma once
// A small request to an outside service (the release feed, an OpenID
// provider), bounded only by the caller's context: a fetch lasts at most as
// long as the request it serves.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::services {

struct FetchedDocument {
  int status = 0;
  std::string body;
};

struct FetchOptions {
  bool https_only = false;  // else http too; redirects stay within the same
  std::string ca_file;      // PEM bundle trusted instead of the system store
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> post_body;  // set: a POST of it
  std::string method;                    // another method than GET/POST ("PATCH", "DELETE")
  bool follow_redirects = true;
  size_t max_body = 4u << 20;            // a longer answer is an error
};

// GET (or POST) url; redirects are followed (5 at most) unless switched off.
Result<FetchedDocument> FetchDocument(const std::string& url, const CallContext& ctx,
                                      const FetchOptions& options = {});

}  // namespace zorvik::services
