/*
 * Turns typed calls about WordPress installations into HTTP requests to the agent, and the answers
 * into Result or Status values. Most functions are a single expression: a small helper, or the
 * caller's map, supplies the JSON body, which goes with a method, path and options to fetch when a
 * value is wanted or to call when only success matters. Two exchanges leave that pattern: the
 * database export reads a streamed answer into a spool file, and the migration streams a multipart
 * body out. Both check the HTTP status themselves and word their own errors. No state is kept
 * between calls.
 */
#include "agent/wordpress_endpoints.h"

#include "agent/multipart.h"

#include <algorithm>

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// The pointer is never read; its type alone selects this overload for the struct. Only the field
// with a special rule is listed. The table is static, so the span stays valid after the return.
std::span<const Field> zorvik_json_fields(const WPDetailsRequest*) {
  static constexpr Field f[] = {{"site_url", {}, kOmitEmpty}};
  return f;
}

// A false activate counts as empty here. An action with an empty action string and activate false
// is therefore sent with four keys: linux_username, document_root, wp_path and slug.
std::span<const Field> zorvik_json_fields(const WPPluginActionRequest*) {
  static constexpr Field f[] = {{"action", {}, kOmitEmpty}, {"activate", {}, kOmitEmpty}};
  return f;
}

namespace {

// Copies the views into an owning request. The initialisers follow the member order of
// WPDetailsRequest, and as all four are strings, a swapped pair would compile and address the
// wrong place.
JSONBody address(std::string_view user, std::string_view root, std::string_view wp_path,
                 std::string_view site_url) {
  return jsonBody(WPDetailsRequest{std::string(user), std::string(root), std::string(wp_path),
                                   std::string(site_url)});
}

// One body shape serves plugins and themes alike; the path chosen by the caller of this helper
// tells the agent which is meant. The order here must follow WPPluginActionRequest.
JSONBody action(const WPPluginAction& a) {
  return jsonBody(WPPluginActionRequest{std::string(a.linux_username), std::string(a.document_root),
                                        std::string(a.wp_path), std::string(a.slug), std::string(a.action),
                                        a.activate});
}

// Takes the list by value and moves it on, so the slugs are not copied again on their way into the
// request.
JSONBody updates(std::string_view user, std::string_view root, std::string_view wp_path,
                 List<std::string> slugs) {
  return jsonBody(WPUpdateRequest{std::string(user), std::string(root), std::string(wp_path), std::move(slugs)});
}

}  // namespace

Result<std::string> WPInstall(const Client& c, const CallContext& ctx, const WPInstallRequest& req) {
  // The options are positional: the selector is the fourth initialiser, so kStandard has to be
  // written out before it. The returned string is the wp_version picked from the answer.
  return fetch<std::string>(c, ctx, {"POST", "/api/v1/wordpress", kStandard, inData("wp_version")}, {},
                            jsonBody(req));
}

Result<WPDetails> WPGetDetails(const Client& c, const CallContext& ctx, std::string_view user,
                               std::string_view root, std::string_view wp_path, std::string_view site_url) {
  // An empty site_url is valid here and simply leaves its key out of the body, as for the other
  // calls built on address.
  return fetch<WPDetails>(c, ctx, {"POST", "/api/v1/wordpress/details"}, {}, address(user, root, wp_path, site_url));
}

Status WPUpdateCore(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                    std::string_view wp_path, std::string_view site_url) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/update-core"}, {}, address(user, root, wp_path, site_url));
}

// Names the plugins in a slug list and sends no site_url, which is why it uses updates and not
// address.
Status WPUpdatePlugins(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                       std::string_view wp_path, List<std::string> slugs) {
  // The move leaves slugs spent, so nothing after this expression may read it.
  return call(c, ctx, {"POST", "/api/v1/wordpress/update-plugins"}, {},
              updates(user, root, wp_path, std::move(slugs)));
}

Status WPUpdateThemes(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                      std::string_view wp_path, List<std::string> slugs) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/update-themes"}, {},
              updates(user, root, wp_path, std::move(slugs)));
}

Result<std::string> WPGenerateLoginURL(const Client& c, const CallContext& ctx, std::string_view user,
                                       std::string_view root, std::string_view wp_path,
                                       std::string_view site_url) {
  // Asks for one string out of the answer, the redirect_url, in the same way as WPInstall does for
  // its version.
  return fetch<std::string>(c, ctx, {"POST", "/api/v1/wordpress/autologin", kStandard, inData("redirect_url")}, {},
                            address(user, root, wp_path, site_url));
}

Status WPSearchReplace(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                       std::string_view wp_path, std::string_view old_url, std::string_view new_url) {
  // Builds its body in place, as no other call sends this pair of URLs. The old one comes first;
  // both are plain strings, so swapping them would compile and reverse the replacement.
  return call(c, ctx, {"POST", "/api/v1/wordpress/search-replace"}, {},
              jsonBody(WPSearchReplaceRequest{std::string(user), std::string(root), std::string(wp_path),
                                              std::string(old_url), std::string(new_url)}));
}

Status WPUninstall(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                   std::string_view wp_path, std::string_view site_url) {
  // Shares its path with WPInstall, and only the method tells them apart: POST installs, DELETE
  // removes. Changing the method here would change the operation.
  return call(c, ctx, {"DELETE", "/api/v1/wordpress"}, {}, address(user, root, wp_path, site_url));
}

// This and the five functions below differ only in their path. Each sends the whole
// WPPluginAction, so an action string or activate flag left set by the caller is sent even where
// the operation has no use for it.
Status WPTogglePlugin(const Client& c, const CallContext& ctx, const WPPluginAction& a) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/plugin/toggle"}, {}, action(a));
}
Status WPInstallPlugin(const Client& c, const CallContext& ctx, const WPPluginAction& a) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/plugin/install"}, {}, action(a));
}
Status WPDeletePlugin(const Client& c, const CallContext& ctx, const WPPluginAction& a) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/plugin/delete"}, {}, action(a));
}
Status WPActivateTheme(const Client& c, const CallContext& ctx, const WPPluginAction& a) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/theme/activate"}, {}, action(a));
}
Status WPInstallTheme(const Client& c, const CallContext& ctx, const WPPluginAction& a) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/theme/install"}, {}, action(a));
}
Status WPDeleteTheme(const Client& c, const CallContext& ctx, const WPPluginAction& a) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/theme/delete"}, {}, action(a));
}

Result<std::string> WPResetAdminPassword(const Client& c, const CallContext& ctx, std::string_view user,
                                         std::string_view root, std::string_view wp_path,
                                         std::string_view site_url) {
  // The caller supplies no password: the one returned is read from new_password in the answer, so
  // the result itself is a secret and should be kept out of logs.
  return fetch<std::string>(c, ctx,
                            {"POST", "/api/v1/wordpress/reset-password", kStandard, inData("new_password")}, {},
                            address(user, root, wp_path, site_url));
}

Status WPDBOptimize(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                    std::string_view wp_path, std::string_view site_url) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/db-optimize"}, {}, address(user, root, wp_path, site_url));
}

namespace {
// Of an error answer's body, what its text keeps and one byte more, which
// tells that it was cut.
constexpr size_t kErrorText = kErrorTextBound + 1;
}  // namespace

// Opens the stream, looks at the status, then either gathers an error text or spools the dump. The
// record is built only after a read of zero bytes marks the end of the stream; each earlier return
// gives up whatever was spooled so far.
Result<ExportedDump> exportDump(const Client& c, const CallContext& ctx, std::string_view path, JSONBody body,
                                const DumpSpool& spool) {
  auto s = c.openStream(ctx, kLong, "POST", path, std::move(body));
  if (!s) return fail(s.error().wrap("agent export-db"));
  // A reference into what s holds, so s has to stay alive and unmoved until the last read.
  BodyStream& stream = **s;
  // Taken before the body is read, as the status decides how the body is handled and a header is
  // still needed at the end.
  const Answer answer = stream.answer();
  // One buffer of 65536 bytes serves both branches and caps each read, so memory use does not grow
  // with the dump.
  std::string buf(64 * 1024, '\0');
  // The split is at 400: an answer with status 399 or lower is taken as the dump itself.
  if (answer.status >= 400) {
    std::string text;
    // Read to its end within the answer bound, so that the text is whole
    // when short; what the text carries is kept.
    for (size_t read = 0; read <= kAnswerBound;) {
      auto n = stream.read(buf.data(), buf.size());
      // A failure while reading an error body is reported as a read error, and the HTTP status is
      // then not part of the message.
      if (!n) return fail(n.error().wrap("read export-db response"));
      if (*n == 0) break;
      // Counts the bytes received, not those kept, so a long body ends the loop even after text is
      // full. The bound is tested before each read, so the total may pass kAnswerBound by up to
      // one buffer.
      read += *n;
      // Appends only what still fits. If kErrorText were 501 and text held 300 bytes, a chunk of
      // 1000 would add 201, and later chunks none. The inner min keeps the unsigned subtraction
      // from wrapping.
      text.append(buf.data(), std::min(*n, kErrorText - std::min(kErrorText, text.size())));
    }
    return fail("agent export-db HTTP " + std::to_string(answer.status) + ": " + answerText(text));
  }
  // The spool file is created only once the status is known to be good, so an error answer leaves
  // the disk alone.
  auto file = SpoolFile::Create(spool.dir);
  if (!file) return fail(file.error().wrap("agent export-db"));
  for (;;) {
    auto n = stream.read(buf.data(), buf.size());
    if (!n) return fail(n.error().wrap("read export-db response"));
    if (*n == 0) break;
    // Tested before the append, so the file never grows past the bound. With max_bytes 100 and 90
    // bytes stored, a chunk of 10 is kept and one of 11 ends the export.
    if ((*file)->size() + *n > spool.max_bytes)
      return fail("agent export-db: the dump passes " + std::to_string(spool.max_bytes) + " bytes");
    if (auto st = (*file)->append({buf.data(), *n}); !st) return fail(st.error().wrap("agent export-db"));
  }
  // The file passes into a pointer to const, so holders of the record can share and read the dump
  // but not append to it.
  return ExportedDump{std::move(*file), answer.header("Content-Disposition")};
}

Result<ExportedDump> WPExportDB(const Client& c, const CallContext& ctx, std::string_view user,
                                std::string_view root, std::string_view wp_path, std::string_view site_url) {
  // Leaves the spool argument at its default, which allows 16 << 30 = 17179869184 bytes and uses
  // the default directory.
  return exportDump(c, ctx, "/api/v1/wordpress/export-db", address(user, root, wp_path, site_url));
}

Result<JSONMap> WPVerifyChecksums(const Client& c, const CallContext& ctx, std::string_view user,
                                  std::string_view root, std::string_view wp_path, std::string_view site_url) {
  // The answer is handed over as a plain map. No key is checked here, so callers must cope with
  // absent ones.
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/verify-checksums"}, {},
                        address(user, root, wp_path, site_url));
}

Result<JSONMap> WPSecurityScan(const Client& c, const CallContext& ctx, std::string_view user,
                               std::string_view root, std::string_view wp_path, std::string_view site_url) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/security-scan"}, {},
                        address(user, root, wp_path, site_url));
}

Result<List<JSONMap>> WPListUsers(const Client& c, const CallContext& ctx, std::string_view user,
                                  std::string_view root, std::string_view wp_path,
                                  std::string_view site_url) {
  return fetch<List<JSONMap>>(c, ctx, {"POST", "/api/v1/wordpress/users"}, {},
                              address(user, root, wp_path, site_url));
}

Result<JSONMap> WPCacheStatus(const Client& c, const CallContext& ctx, std::string_view user,
                              std::string_view root, std::string_view wp_path, std::string_view site_url) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/cache-status"}, {},
                        address(user, root, wp_path, site_url));
}

Status WPCacheFlush(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                    std::string_view wp_path, std::string_view site_url) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/cache-flush"}, {}, address(user, root, wp_path, site_url));
}

// From here on the body is the caller's map. Nothing adds the user, document root or path, so a
// map lacking them is sent lacking them.
Result<JSONMap> WPHarden(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/harden"}, {}, jsonBody(body));
}
Status WPMaintenanceMode(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/maintenance-mode"}, {}, jsonBody(body));
}
Status WPDebugMode(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/debug-mode"}, {}, jsonBody(body));
}
Status WPUploadPlugin(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/plugin/upload"}, {}, jsonBody(body));
}
Status WPUploadTheme(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/theme/upload"}, {}, jsonBody(body));
}
Status WPCreateUser(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/users/create"}, {}, jsonBody(body));
}
Status WPDeleteUser(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/users/delete"}, {}, jsonBody(body));
}
Status WPUpdateUserPassword(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/users/update-password"}, {}, jsonBody(body));
}
Result<JSONMap> WPClone(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/clone"}, {}, jsonBody(body));
}
Result<JSONMap> WPPushToLive(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/push-to-live"}, {}, jsonBody(body));
}
Status WPDeleteStaging(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/delete-staging"}, {}, jsonBody(body));
}
Status WPCacheSetup(const Client& c, const CallContext& ctx, const JSONMap& body) {
  // Cache setup and removal are the only fetch or call requests here that ask for kLong; their
  // neighbours leave that option at its default.
  return call(c, ctx, {"POST", "/api/v1/wordpress/cache-setup", kLong}, {}, jsonBody(body));
}
Status WPCacheRemove(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/wordpress/cache-remove", kLong}, {}, jsonBody(body));
}
Result<JSONMap> WPRunCLI(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/wp-cli"}, {}, jsonBody(body));
}
Result<JSONMap> WPRollbackCore(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/wordpress/rollback-core"}, {}, jsonBody(body));
}
Status WPDBImport(const Client& c, const CallContext& ctx, const JSONMap& body) {
  // The import travels as a JSON map like its neighbours, not through the streamed multipart body
  // that the migration uses.
  return call(c, ctx, {"POST", "/api/v1/wordpress/db-import"}, {}, jsonBody(body));
}

namespace {

// The eight text fields, then the file part, pulled while the upload runs.
BodySource migrateBody(const WPMigrateUpload& up, MultipartFile& file) {
  // Holds pointers to the strings in up, so nothing is copied until the loop below writes the
  // parts, in this order.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"linux_username", &up.linux_username}, {"document_root", &up.document_root}, {"wp_path", &up.wp_path},
      {"old_url", &up.old_url},               {"new_url", &up.new_url},             {"db_name", &up.db_name},
      {"db_user", &up.db_user},               {"db_password", &up.db_password},
  };
  // Shared ownership lets the returned callable outlive this function, and copies of it read the
  // same text and advance the same position.
  auto head = std::make_shared<std::string>();
  for (const auto& [name, value] : fields) {
    // With boundary B and wp_path "blog", the part reads: --B, CRLF, the disposition line with
    // name="wp_path", an empty line, blog, CRLF. The last CRLF puts the next delimiter on its own
    // line.
    head->append("--").append(file.boundary()).append("\r\n");
    head->append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    head->append(*value).append("\r\n");
  }
  // No closing delimiter is written into head, so the end of the multipart body has to come from
  // this source.
  auto rest = std::make_shared<BodySource>(file.source());
  auto sent = std::make_shared<size_t>(0);
  // Serves head first, then the file part, and never mixes them in one read. With a head of 700
  // bytes and a cap of 512, the reads give 512, then 188, and the third goes to the source.
  return [head, rest, sent](char* buf, size_t cap) -> Result<size_t> {
    if (*sent < head->size()) {
      const size_t n = std::min(cap, head->size() - *sent);
      head->copy(buf, n, *sent);
      *sent += n;
      return n;
    }
    return (*rest)(buf, cap);
  };
}

// The migration answer keeps its result under the key data. The member's name is that key, so
// renaming it would break the binding.
struct MigrateEnvelope {
  WPMigrateResult data;
};
BOOST_DESCRIBE_STRUCT(MigrateEnvelope, (), (data))

}  // namespace

Result<WPMigrateResult> WPMigrateFromBackup(const Client& c, const CallContext& ctx, WPMigrateUpload up) {
  // Only the archive is moved out of up; the text fields stay in place for migrateBody. Both file
  // and up live until the send has returned.
  MultipartFile file("file", up.filename, std::move(up.archive));
  // The content type and the body must come from the same MultipartFile, since the boundary
  // announced in the one delimits the parts of the other.
  auto reply = c.sendStream(ctx, kLong, "POST", "/api/v1/wordpress/migrate", file.contentType(),
                            migrateBody(up, file));
  if (!reply) return fail(reply.error().wrap("agent migrate request"));
  // Checked before parsing, so an error page that is not JSON is reported with its status and text
  // and not as a parse failure.
  if (reply->answer.status >= 400)
    return fail("agent migrate HTTP " + std::to_string(reply->answer.status) + ": " +
                answerText(reply->body));
  auto env = json::bind<MigrateEnvelope>(reply->body);
  if (!env) return fail(env.error().wrap("parse migrate response"));
  return env->data;
}

}  // namespace zorvik::agent
