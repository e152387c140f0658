/*
 * Headers keeps its fields in one list in the order they were added, and lookups walk it from the
 * front, comparing names without regard to ASCII case. Reads and changes share that list, so a
 * name may occur several times until set or erase reduces it. TakenConnection owns a socket
 * descriptor, with -1 for none, and closes it when it is destroyed or assigned over. The two
 * status functions are plain lookups that touch no shared state.
 */
#include "http/message.h"

#include <unistd.h>

#include <algorithm>

#include "base/text.h"

namespace zorvik::http {

// The first match wins when a name is repeated. An absent field and one with an empty value both
// give an empty view; has tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (text::iequals_ascii(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (text::iequals_ascii(k, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (text::iequals_ascii(k, name)) out.push_back(v);
  }
  return out;
}

// Replaces in place: with fields A, B, a, a set of "a" writes the value into the first, keeps its
// spelling A and its position, and drops the third, leaving A, B.
void Headers::set(std::string_view name, std::string_view value) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (text::iequals_ascii(it->first, name)) {
      it->second = value;
      // Drop any further fields of the same name.
      auto rest = std::remove_if(it + 1, items_.end(),
                                 [&](const Item& i) { return text::iequals_ascii(i.first, name); });
      items_.erase(rest, items_.end());
      return;
    }
  }
  add(name, value);
}

// Never looks for an existing name, so repeated fields stay separate entries, which values returns
// in this order.
void Headers::add(std::string_view name, std::string_view value) {
  // An answer carries about ten fields: one allocation instead of five
  // growths.
  if (items_.capacity() == 0) items_.reserve(12);
  items_.emplace_back(name, value);
}

void Headers::erase(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return text::iequals_ascii(i.first, name); });
}

// The self check matters: without it the descriptor would be closed and its stale number stored
// again.
TakenConnection& TakenConnection::operator=(TakenConnection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    early_ = std::move(o.early_);
  }
  return *this;
}

TakenConnection::~TakenConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      // An unlisted code, such as 299, gives an empty view, so a caller can tell that there is no
      // text. The other results view literals and stay valid for the whole run.
      return {};
  }
}

// False for 100 to 199, 204 and 304. Any other number passes, 205 and codes outside the table
// above included.
bool body_allowed_for_status(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

}  // namespace zorvik::http
