#pragma once
// Plain request and response values exchanged between the server and the
// engine; no I/O types, so handlers and tests never see Beast.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"

namespace zorvik::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  // First value, empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() { items_.clear(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: percent-encoded path and query
  Headers headers;
  std::string body;
  std::string peer_ip;  // TCP peer; IPv4-mapped IPv6 already shown as IPv4
  uint16_t peer_port = 0;
  // Stopped by the server when the client closes the connection while the
  // handler runs, and at shutdown once the budget is spent.
  CallContext context;
  // Given by the engine when empty.
  std::string id;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // status and headers are final
  bool close = false;    // the connection ends after this answer
};

// "Not Found" for 404; empty for codes without a standard text.
std::string_view status_text(int status);
// 1xx, 204 and 304 answers never carry a body.
bool body_allowed_for_status(int status);

}  // namespace zorvik::http
