#pragma once
// The caller's own API keys. The key is shown once, at creation; the panel
// keeps its SHA-256 and the first 20 characters.

#include <memory>
#include <string>
#include <string_view>

#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// Every key begins with it; 4 + 64 hexadecimal digits = 68 characters.
inline constexpr std::string_view kApiKeyPrefix = "zvk_";
inline constexpr size_t kApiKeyShownPrefix = 20;

// A fresh key; empty when the random source failed.
std::string new_api_key();

class ApiKeyHandler {
 public:
  explicit ApiKeyHandler(const services::Services& s) : db_(s.db), clock_(s.clock) {}

  void Create(http::Context& c);  // POST /auth/api-keys
  void List(http::Context& c);    // GET /auth/api-keys
  void Delete(http::Context& c);  // DELETE /auth/api-keys/:id

 private:
  std::shared_ptr<db::Pool> db_;
  services::Clock clock_;
};

}  // namespace zorvik::handlers
