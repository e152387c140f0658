#pragma once
// The HTTPS calls of an OpenID Connect sign-in: discovery and keys (GET)
// and the code exchange (form POST), bounded by the caller's context.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::handlers::oidc {

struct HttpOptions {
  // PEM bundle trusted instead of the system store; empty: the system's.
  std::string ca_file;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

using Form = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: keys in the given order, blanks as "+".
std::string encode_form(const Form& form);
// Query escaping of one value, blanks as "+".
std::string query_escape(std::string_view s);

Result<HttpAnswer> get(const std::string& url, const CallContext& ctx, const HttpOptions& opt);
// basic_user/basic_password, when the user is not empty, go in an
// Authorization: Basic header.
Result<HttpAnswer> post_form(const std::string& url, const Form& form, std::string_view basic_user,
                             std::string_view basic_password, const CallContext& ctx,
                             const HttpOptions& opt);

}  // namespace zorvik::handlers::oidc
