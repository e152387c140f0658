#pragma once
// Logos: the administrator's panel logo and a reseller's branding logo,
// uploaded into one folder and served from it to anyone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::http {
class Context;
}
namespace zorvik::db {
class Pool;
}
namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

inline constexpr std::string_view kDefaultLogoDir = "/var/lib/zorvik/uploads/logos";
// The largest logo, and the largest request body that carries one.
inline constexpr uint64_t kMaxLogoBytes = uint64_t{2} << 20;
inline constexpr uint64_t kMaxLogoBody = kMaxLogoBytes + 512;
// The routes' body limit in the route table: room above kMaxLogoBody, so
// that a body somewhat beyond it still gets the route's own refusal; the
// server refuses (413) only what lies beyond this.
inline constexpr uint64_t kLogoRouteBody = kMaxLogoBody + (uint64_t{1} << 20);

class LogoUploadHandler {
 public:
  LogoUploadHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<services::Settings> settings,
                    std::string dir)
      : db_(std::move(db)), settings_(std::move(settings)), dir_(std::move(dir)) {}

  void AdminUploadLogo(http::Context& c);
  void ResellerUploadLogo(http::Context& c);
  void ServeLogo(http::Context& c);

  const std::string& dir() const { return dir_; }

 private:
  // Stores the form file "logo" as prefix + its type's extension and
  // returns its address; nullopt once the refusal is answered. record
  // stores the address while the files of the name cannot change, so that
  // of two uploads the last file and the last address are the same one.
  std::optional<std::string> handleUpload(
      http::Context& c, std::string_view prefix,
      const std::function<void(const std::string& url)>& record);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Settings> settings_;
  std::string dir_;
  std::mutex mu_;
};

// The handler on dir, which it first creates with its parents (mode 0750;
// a failure shows at the first upload).
std::shared_ptr<LogoUploadHandler> NewLogoUploadHandler(std::shared_ptr<db::Pool> db,
                                                        std::shared_ptr<services::Settings> settings,
                                                        std::string dir);

}  // namespace zorvik::handlers
