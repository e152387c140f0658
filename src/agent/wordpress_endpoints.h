#pragma once
// WordPress installations inside a site, through the agent. An installation
// is addressed by the site's Linux user, its absolute document root and the
// installation's path within the site. All paths are fixed; every body is a
// JSON object.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/spool_file.h"

namespace zorvik::agent {

struct WPInstallRequest {
  std::string linux_username, document_root, wp_path, db_name, db_user, db_password, site_url,
      site_title, admin_user, admin_email, admin_pass, locale;
};
BOOST_DESCRIBE_STRUCT(WPInstallRequest, (), (linux_username, document_root, wp_path, db_name, db_user,
                                             db_password, site_url, site_title, admin_user, admin_email,
                                             admin_pass, locale))

// The address of an installation.
struct WPDetailsRequest {
  std::string linux_username, document_root, wp_path, site_url;  // site_url omitted when empty
};
BOOST_DESCRIBE_STRUCT(WPDetailsRequest, (), (linux_username, document_root, wp_path, site_url))
std::span<const json::Field> zorvik_json_fields(const WPDetailsRequest*);

struct WPUpdateRequest {
  std::string linux_username, document_root, wp_path;
  List<std::string> slugs;  // null when the caller gives none
};
BOOST_DESCRIBE_STRUCT(WPUpdateRequest, (), (linux_username, document_root, wp_path, slugs))

struct WPSearchReplaceRequest {
  std::string linux_username, document_root, wp_path, old_url, new_url;
};
BOOST_DESCRIBE_STRUCT(WPSearchReplaceRequest, (), (linux_username, document_root, wp_path, old_url, new_url))

struct WPPluginActionRequest {
  std::string linux_username, document_root, wp_path, slug;
  std::string action;     // omitted when empty
  bool activate = false;  // omitted when false
};
BOOST_DESCRIBE_STRUCT(WPPluginActionRequest, (), (linux_username, document_root, wp_path, slug, action, activate))
std::span<const json::Field> zorvik_json_fields(const WPPluginActionRequest*);

// One plugin or theme; update "available" means an update exists.
struct WPPlugin {
  std::string name, status, version, update;
};
BOOST_DESCRIBE_STRUCT(WPPlugin, (), (name, status, version, update))

struct WPDetails {
  std::string wp_version, site_url, site_title, admin_user;
  List<WPPlugin> plugins;
  List<WPPlugin> themes;
  std::string core_update;
};
BOOST_DESCRIBE_STRUCT(WPDetails, (), (wp_version, site_url, site_title, admin_user, plugins, themes, core_update))

struct WPMigrateResult {
  std::string wp_version, site_title;
};
BOOST_DESCRIBE_STRUCT(WPMigrateResult, (), (wp_version, site_title))

// A database dump as the agent sent it, whole, in a nameless temporary
// file (gone with the last copy of this record), with its
// Content-Disposition.
struct ExportedDump {
  std::shared_ptr<const SpoolFile> file;
  std::string content_disposition;

  uint64_t size() const { return file ? file->size() : 0; }
};

// Where a dump is spooled and how large it may grow there.
struct DumpSpool {
  uint64_t max_bytes = uint64_t(16) << 30;
  std::string dir;  // empty: $TMPDIR, else /tmp
};

// The migration of a site from an uploaded backup archive.
struct WPMigrateUpload {
  std::string linux_username, document_root, wp_path, old_url, new_url, db_name, db_user, db_password;
  BodySource archive;
  std::string filename;
};

Result<std::string> WPInstall(const Client& c, const CallContext& ctx, const WPInstallRequest& req);
// All empty with an error.
Result<WPDetails> WPGetDetails(const Client& c, const CallContext& ctx, std::string_view linux_username,
                               std::string_view document_root, std::string_view wp_path,
                               std::string_view site_url);
Status WPUpdateCore(const Client& c, const CallContext& ctx, std::string_view linux_username,
                    std::string_view document_root, std::string_view wp_path, std::string_view site_url);
Status WPUpdatePlugins(const Client& c, const CallContext& ctx, std::string_view linux_username,
                       std::string_view document_root, std::string_view wp_path, List<std::string> slugs);
Status WPUpdateThemes(const Client& c, const CallContext& ctx, std::string_view linux_username,
                      std::string_view document_root, std::string_view wp_path, List<std::string> slugs);
// The sign-on link.
Result<std::string> WPGenerateLoginURL(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                       std::string_view document_root, std::string_view wp_path,
                                       std::string_view site_url);
Status WPSearchReplace(const Client& c, const CallContext& ctx, std::string_view linux_username,
                       std::string_view document_root, std::string_view wp_path, std::string_view old_url,
                       std::string_view new_url);
// A DELETE with a JSON body.
Status WPUninstall(const Client& c, const CallContext& ctx, std::string_view linux_username,
                   std::string_view document_root, std::string_view wp_path, std::string_view site_url);

// Plugin and theme actions: the address, the slug, the chosen action (the
// toggle) and the activate flag (the installs).
struct WPPluginAction {
  std::string_view linux_username, document_root, wp_path, slug, action;
  bool activate = false;
};
Status WPTogglePlugin(const Client& c, const CallContext& ctx, const WPPluginAction& a);
Status WPInstallPlugin(const Client& c, const CallContext& ctx, const WPPluginAction& a);
Status WPDeletePlugin(const Client& c, const CallContext& ctx, const WPPluginAction& a);
Status WPActivateTheme(const Client& c, const CallContext& ctx, const WPPluginAction& a);
Status WPInstallTheme(const Client& c, const CallContext& ctx, const WPPluginAction& a);
Status WPDeleteTheme(const Client& c, const CallContext& ctx, const WPPluginAction& a);

Result<std::string> WPResetAdminPassword(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                         std::string_view document_root, std::string_view wp_path,
                                         std::string_view site_url);
Status WPDBOptimize(const Client& c, const CallContext& ctx, std::string_view linux_username,
                    std::string_view document_root, std::string_view wp_path, std::string_view site_url);
// Its own exchange on the long-operation client, not retried; the whole
// dump is read into a temporary file before it is handed over, so a read
// that fails never yields a cut file. Errors: "agent export-db: …" (also
// a dump that cannot be spooled or passes the spool's bound),
// "read export-db response: …", "agent export-db HTTP %d: %s".
Result<ExportedDump> WPExportDB(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                std::string_view document_root, std::string_view wp_path,
                                std::string_view site_url);
Result<JSONMap> WPVerifyChecksums(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                  std::string_view document_root, std::string_view wp_path,
                                  std::string_view site_url);
Result<JSONMap> WPSecurityScan(const Client& c, const CallContext& ctx, std::string_view linux_username,
                               std::string_view document_root, std::string_view wp_path,
                               std::string_view site_url);
// null when the agent sends none, [] when it sends an empty list.
Result<List<JSONMap>> WPListUsers(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                  std::string_view document_root, std::string_view wp_path,
                                  std::string_view site_url);
Result<JSONMap> WPCacheStatus(const Client& c, const CallContext& ctx, std::string_view linux_username,
                              std::string_view document_root, std::string_view wp_path, std::string_view site_url);
Status WPCacheFlush(const Client& c, const CallContext& ctx, std::string_view linux_username,
                    std::string_view document_root, std::string_view wp_path, std::string_view site_url);

// Methods that send the caller's map as it is.
Result<JSONMap> WPHarden(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPMaintenanceMode(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPDebugMode(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPUploadPlugin(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPUploadTheme(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPCreateUser(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPDeleteUser(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPUpdateUserPassword(const Client& c, const CallContext& ctx, const JSONMap& body);
Result<JSONMap> WPClone(const Client& c, const CallContext& ctx, const JSONMap& body);
Result<JSONMap> WPPushToLive(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPDeleteStaging(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPCacheSetup(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPCacheRemove(const Client& c, const CallContext& ctx, const JSONMap& body);
Result<JSONMap> WPRunCLI(const Client& c, const CallContext& ctx, const JSONMap& body);
Result<JSONMap> WPRollbackCore(const Client& c, const CallContext& ctx, const JSONMap& body);
Status WPDBImport(const Client& c, const CallContext& ctx, const JSONMap& body);

// Streams the archive as the file part "file" after eight text fields, on
// the long-operation client, not retried. Errors: "agent migrate request: …",
// "parse migrate response: …", "agent migrate HTTP %d: %s".
Result<WPMigrateResult> WPMigrateFromBackup(const Client& c, const CallContext& ctx, WPMigrateUpload upload);

// The export exchange shared with the Joomla catalogue: one POST of body to
// path on the long-operation client, spooled whole.
Result<ExportedDump> exportDump(const Client& c, const CallContext& ctx, std::string_view path, JSONBody body,
                                const DumpSpool& spool = {});

}  // namespace zorvik::agent
