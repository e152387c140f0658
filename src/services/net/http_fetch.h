#pragma once
// A request to an outside service (the release feed, an OpenID provider, a
// package catalogue), bounded only by the caller's context: a fetch lasts
// at most as long as the request or job it serves. FetchDocument holds the
// answer whole; FetchStream hands it over piece by piece as it arrives.

#include <cstddef>
#include <functional>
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
  size_t max_body = 4u << 20;            // a longer answer is an error; 0: no limit
  // "host:port:address" entries: that address is dialled instead of a
  // lookup of the name (one the caller's address check let through).
  std::vector<std::string> resolve;
};

// GET (or POST) url; redirects are followed (5 at most) unless switched off.
Result<FetchedDocument> FetchDocument(const std::string& url, const CallContext& ctx,
                                      const FetchOptions& options = {});

// What a streamed fetch hands over: the final answer's status once, before
// any of its body, then the body in the pieces the connection brings.
// Either returning false stops the transfer (FetchStream then fails with
// kStoppedByReader).
struct StreamSink {
  std::function<bool(int status)> on_status;
  std::function<bool(std::string_view piece)> on_piece;
};

// Asked with the absolute address of every redirect before it is followed;
// an error ends the fetch with that error.
using RedirectCheck = std::function<Status(const std::string& next_url)>;

inline constexpr ErrorValue kStoppedByReader{"transfer stopped by the reader"};

// GET (or POST) url, streamed. Redirects (5 at most, unless switched off)
// are followed one hop at a time: each hop passes check first, POST turns
// into GET on 301, 302 and 303, and the caller's headers go only to the
// first URL's own scheme, host and port. A 3xx answer that is not followed
// reaches the sink like any other.
Status FetchStream(const std::string& url, const CallContext& ctx, const FetchOptions& options,
                   const StreamSink& sink, const RedirectCheck& check = {});

}  // namespace zorvik::services
