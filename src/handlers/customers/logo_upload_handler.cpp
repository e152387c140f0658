#include "handlers/customers/logo_upload_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/tables.h"
#include "http/context.h"
#include "http/multipart.h"
#include "http/sniff.h"
#include "http/static_file.h"
#include "log/log.h"
#include "models/customers.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {
namespace {
constexpr Answer kLogoDarfMaximal2{400, "Logo darf maximal 2 MB groß sein", ""};
constexpr Answer kNurPNGJPGWebP{400, "Nur PNG, JPG, WebP und SVG erlaubt", ""};

struct logoURL {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(logoURL, (), (url))

constexpr std::string_view kNoFile = "Logo-Datei erforderlich (Feld: logo)";
constexpr std::string_view kLogoExtensions[] = {".png", ".jpg", ".webp", ".svg"};

std::string errno_text(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

// The whole of data into fd; false with errno set.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// The new file under a name of its own first, then renamed over the final
// one: a failed write leaves the earlier logo as it was. "" on success,
// else the error text.
std::string replace_file(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string tmp = dir + "/." + name + "." + crypto::RandomHex(8);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text("open", tmp);
  const bool written = write_all(fd, data);
  std::string err = written ? "" : errno_text("write", tmp);
  if (::close(fd) != 0 && err.empty()) err = errno_text("close", tmp);
  const std::string target = dir + "/" + name;
  if (err.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno_text("rename", target);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::shared_ptr<LogoUploadHandler> NewLogoUploadHandler(std::shared_ptr<db::Pool> db,
                                                        std::shared_ptr<services::Settings> settings,
                                                        std::string dir) {
  std::error_code ec;
  // An existing folder keeps the mode it has.
  if (std::filesystem::create_directories(dir, ec))
    std::filesystem::permissions(dir, std::filesystem::perms(0750),
                                 std::filesystem::perm_options::replace, ec);
  return std::make_shared<LogoUploadHandler>(std::move(db), std::move(settings), std::move(dir));
}

std::optional<std::string> LogoUploadHandler::handleUpload(
    http::Context& c, std::string_view prefix,
    const std::function<void(const std::string& url)>& record) {
  c.set_body_limit(kMaxLogoBody);
  if (!c.try_load_body()) {
    answer(c, {400, kNoFile, ""});
    return std::nullopt;
  }
  const auto raw = c.body();
  if (!raw) return std::nullopt;
  // The frame reads a body up to the route's limit before the handler runs;
  // one past the form's own limit is refused as it was when it could not be
  // read whole.
  if (raw->size() > kMaxLogoBody) {
    answer(c, {400, kNoFile, ""});
    return std::nullopt;
  }
  auto form = http::ParseMultipartForm(c.header("Content-Type"), *raw);
  const http::FormPart* file = form ? form->file("logo") : nullptr;
  if (!file) {
    answer(c, {400, kNoFile, ""});
    return std::nullopt;
  }
  if (file->body.size() > kMaxLogoBytes) {
    answer(c, kLogoDarfMaximal2);
    return std::nullopt;
  }
  std::string_view type = http::DetectContentType(file->body);
  // Sniffing calls an SVG XML; its name decides.
  if (text::to_lower_ascii(text::PathBase(file->filename)).ends_with(".svg")) type = "image/svg+xml";
  const auto ext = LogoExtension(type);
  if (!ext) {
    answer(c, kNurPNGJPGWebP);
    return std::nullopt;
  }
  const std::string name = std::string(prefix) + std::string(*ext);
  const std::string url = "/api/v1/logos/" + name;
  std::lock_guard lock(mu_);
  if (std::string err = replace_file(dir_, name, file->body); !err.empty()) {
    answer_failure(c, "failed to store logo", {500, err, ""}, Envelope::kData, {{"file", name}});
    return std::nullopt;
  }
  // One name, one file: the logo under its other extensions goes.
  for (std::string_view other : kLogoExtensions)
    if (other != *ext) ::unlink((dir_ + "/" + std::string(prefix) + std::string(other)).c_str());
  record(url);
  return url;
}

void LogoUploadHandler::AdminUploadLogo(http::Context& c) {
  auto url = handleUpload(c, "panel-logo", [this](const std::string& u) {
    if (auto st = settings_->set("panel_logo_url", u); !st)
      log::warn("failed to store panel logo address", {{"error", st.error()}});
  });
  if (!url) return;
  log::info("admin logo uploaded", {{"url", *url}});
  c.respond(200, logoURL{*url}, "Logo hochgeladen");
}

void LogoUploadHandler::ResellerUploadLogo(http::Context& c) {
  auto reseller = callerReseller(c, *db_);
  if (!reseller) return;
  const uint64_t id = *reseller;
  auto url = handleUpload(c, "reseller-" + std::to_string(id) + "-logo", [&](const std::string& u) {
    if (auto st = db::update_id<models::Reseller>(*db_, id,
                                                  {{&models::Reseller::branding_logo_url, u}});
        !st)
      log::warn("failed to store reseller logo address", {{"error", st.error()}, {"reseller_id", id}});
  });
  if (!url) return;
  log::info("reseller logo uploaded", {{"reseller_id", id}, {"url", *url}});
  c.respond(200, logoURL{*url}, "Logo hochgeladen");
}

void LogoUploadHandler::ServeLogo(http::Context& c) {
  const std::string_view name = text::PathBase(c.param("filename"));
  // A NUL would end the name the file system sees before the one checked here.
  if (name.empty() || name == "." || name == "/" || name.find('\0') != std::string_view::npos)
    return answer(c, {400, "invalid filename"}, Envelope::kErrorOnly);
  const std::string path = text::CleanPath(dir_ + "/" + std::string(name));
  if (path != text::CleanPath(dir_) + "/" + std::string(name))
    return answer(c, {400, "invalid filename"}, Envelope::kErrorOnly);
  c.set_header("Cache-Control", "public, max-age=86400");
  c.set_header("X-Content-Type-Options", "nosniff");
  if (text::to_lower_ascii(name).ends_with(".svg")) {
    // Script in an SVG must not run under the panel's origin: never inline.
    c.set_header("Content-Disposition", "attachment; filename=" + text::quote(name));
    c.set_header("Content-Type", "image/svg+xml");
  }
  if (http::ServeFile(c, path)) return;
  for (std::string_view h : {"Cache-Control", "Content-Disposition", "Content-Type"})
    c.response_headers().erase(h);
  answer(c, {404, "not found"}, Envelope::kErrorOnly);
}

}  // namespace zorvik::handlers
