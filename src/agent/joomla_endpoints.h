/*
 * Declares the records and free functions for managing Joomla on a site. Each function takes the
 * Client and CallContext first and returns a bare Status when there is nothing to read back, or a
 * Result that carries the reply. The functions up to the security scan take typed arguments,
 * mostly the three addressing strings; the last group takes a JSONMap the caller has built. The
 * records are plain data: Boost.Describe lists their members, and a zorvik_json_fields overload
 * adds per-member settings for some of them. No state is declared here, so whatever two calls
 * share lies in the client and context passed in.
 */
#pragma once
// Joomla installations inside a site, through the agent; the catalogue
// mirrors the WordPress one. An installation is addressed by the site's
// Linux user, its absolute document root and the installation's path.

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "agent/wordpress_endpoints.h"

namespace zorvik::agent {

// A truth value read leniently: only 1, "1", true and "true" are true;
// every other value is false and reading never fails.
struct FlexBool {
  // Starts false, the same result an unrecognised input gives, so a fresh value and a rejected one
  // look alike.
  bool value = false;
  friend bool operator==(FlexBool, FlexBool) = default;
};
// FlexBool has no Boost.Describe entry; this pair of functions carries its JSON form instead. They
// stay in the namespace of FlexBool so that argument-dependent lookup can find them from generic
// JSON code.
void zorvik_json_write(json::Writer& w, const FlexBool& v);
// By the rule above, 2, "yes" and null give false and still report success, so an odd value in one
// field does not make the record around it fail.
Status zorvik_json_read(const boost::json::value& j, FlexBool& v);

// admin_user and admin_username are separate members and are described under separate names, so
// filling one does not fill the other. No zorvik_json_fields overload is declared for this record,
// unlike the extension action below.
struct JoomlaInstallRequest {
  std::string linux_username, document_root, joomla_path, db_name, db_user, db_password, site_url, site_name,
      admin_user, admin_username, admin_email, admin_pass;
};
// The empty parentheses are the list of base classes. A member added to the struct but not to this
// list still compiles, yet code that walks the description does not see it.
BOOST_DESCRIBE_STRUCT(JoomlaInstallRequest, (), (linux_username, document_root, joomla_path, db_name, db_user,
                                                 db_password, site_url, site_name, admin_user, admin_username,
                                                 admin_email, admin_pass))

struct JoomlaDetailsRequest {
  // The same three members open the update and extension requests too. They are repeated rather
  // than inherited, which keeps the base list of each description empty.
  std::string linux_username, document_root, joomla_path;
};
BOOST_DESCRIBE_STRUCT(JoomlaDetailsRequest, (), (linux_username, document_root, joomla_path))

struct JoomlaUpdateRequest {
  std::string linux_username, document_root, joomla_path;
  List<int64_t> extension_ids;  // null when the caller gives none
};
BOOST_DESCRIBE_STRUCT(JoomlaUpdateRequest, (), (linux_username, document_root, joomla_path, extension_ids))

struct JoomlaExtensionActionRequest {
  // Owns its strings, whereas JoomlaExtensionAction, the argument type of the extension calls,
  // merely views the caller's.
  std::string linux_username, document_root, joomla_path;
  // The defaults 0, "" and false are also the values that count as empty, so one record serves
  // three actions: whatever an action leaves alone drops out of the body. An absent enable
  // therefore stands for false.
  int64_t extension_id = 0;  // the four below are omitted when empty
  std::string slug, url;
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(JoomlaExtensionActionRequest, (),
                      (linux_username, document_root, joomla_path, extension_id, slug, url, enable))
std::span<const json::Field> zorvik_json_fields(const JoomlaExtensionActionRequest*);

// update "available" means an update exists.
struct JoomlaExtension {
  // enabled is a plain bool here, without the lenient reading that FlexBool gives to the home
  // member of a template.
  std::string name, element, type;
  bool enabled = false;
  // Compare update with "available"; a test for a non-empty string would not express the rule
  // above.
  std::string version, update;
  // The trailing underscore is needed because protected is a C++ keyword. Check the
  // zorvik_json_fields overload of this type before renaming the member.
  bool protected_ = false;
};
BOOST_DESCRIBE_STRUCT(JoomlaExtension, (), (name, element, type, enabled, version, update, protected_))
std::span<const json::Field> zorvik_json_fields(const JoomlaExtension*);

struct JoomlaTemplate {
  int64_t id = 0;
  // template is a keyword as well, hence the underscore.
  std::string template_, title;
  // Reads 1, "1", true and "true" alike, so callers test home.value and need not care which form
  // arrived.
  FlexBool home;
  std::string client;
};
BOOST_DESCRIBE_STRUCT(JoomlaTemplate, (), (id, template_, title, home, client))
std::span<const json::Field> zorvik_json_fields(const JoomlaTemplate*);

struct JoomlaDetails {
  std::string joomla_version, site_url, site_title, admin_user;
  // Both are List rather than std::vector, the type this header uses where null and an empty list
  // are different things.
  List<JoomlaExtension> extensions;
  List<JoomlaTemplate> templates;
  std::string core_update;
};
BOOST_DESCRIBE_STRUCT(JoomlaDetails, (),
                      (joomla_version, site_url, site_title, admin_user, extensions, templates, core_update))

Result<std::string> JoomlaInstall(const Client& c, const CallContext& ctx, const JoomlaInstallRequest& req);
// All empty with an error.
Result<JoomlaDetails> JoomlaGetDetails(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                       std::string_view document_root, std::string_view joomla_path);
Status JoomlaUpdateCore(const Client& c, const CallContext& ctx, std::string_view linux_username,
                        std::string_view document_root, std::string_view joomla_path);
// The ids are taken by value, so the function has its own list and the caller can move one in. A
// null list means that no ids were given, which is not the same as an empty one.
Status JoomlaUpdateExtensions(const Client& c, const CallContext& ctx, std::string_view linux_username,
                              std::string_view document_root, std::string_view joomla_path,
                              List<int64_t> extension_ids);
Result<std::string> JoomlaGenerateLoginURL(const Client& c, const CallContext& ctx,
                                           std::string_view linux_username, std::string_view document_root,
                                           std::string_view joomla_path);
// A DELETE with a JSON body.
Status JoomlaUninstall(const Client& c, const CallContext& ctx, std::string_view linux_username,
                       std::string_view document_root, std::string_view joomla_path);

// The extension actions: the toggle sends the id and the flag, the install
// the slug and the URL, the removal the id.
struct JoomlaExtensionAction {
  // The views borrow the caller's text, so the strings behind them must live until the call
  // returns. The defaults let a caller name just what an action needs: a removal sets the three
  // addressing members and .extension_id = 7, leaving slug and url empty and enable false.
  std::string_view linux_username, document_root, joomla_path;
  int64_t extension_id = 0;
  std::string_view slug, url;
  bool enable = false;
};
// The three actions share one argument type, so the compiler does not notice a member that is
// missing for the action chosen.
Status JoomlaToggleExtension(const Client& c, const CallContext& ctx, const JoomlaExtensionAction& a);
Status JoomlaInstallExtension(const Client& c, const CallContext& ctx, const JoomlaExtensionAction& a);
Status JoomlaRemoveExtension(const Client& c, const CallContext& ctx, const JoomlaExtensionAction& a);

// Gives the same list type as JoomlaDetails::templates, so code that handles one can handle the
// other.
Result<List<JoomlaTemplate>> JoomlaListTemplates(const Client& c, const CallContext& ctx,
                                                 std::string_view linux_username, std::string_view document_root,
                                                 std::string_view joomla_path);
Result<std::string> JoomlaResetAdminPassword(const Client& c, const CallContext& ctx,
                                             std::string_view linux_username, std::string_view document_root,
                                             std::string_view joomla_path);
Status JoomlaDBOptimize(const Client& c, const CallContext& ctx, std::string_view linux_username,
                        std::string_view document_root, std::string_view joomla_path);
// The export exchange of the WordPress catalogue on its own path.
Result<ExportedDump> JoomlaExportDB(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                    std::string_view document_root, std::string_view joomla_path);
Status JoomlaCacheClean(const Client& c, const CallContext& ctx, std::string_view linux_username,
                        std::string_view document_root, std::string_view joomla_path);
// null when the agent sends none, [] when it sends an empty list.
Result<List<JSONMap>> JoomlaListUsers(const Client& c, const CallContext& ctx,
                                      std::string_view linux_username, std::string_view document_root,
                                      std::string_view joomla_path);
Result<std::string> JoomlaGetLanguage(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                      std::string_view document_root, std::string_view joomla_path);
// The report stays an untyped map, so the caller has to check that a key exists and has the
// expected type before using it.
Result<JSONMap> JoomlaSecurityScan(const Client& c, const CallContext& ctx, std::string_view linux_username,
                                   std::string_view document_root, std::string_view joomla_path);

// Methods that send the caller's map as it is.
Status JoomlaActivateTemplate(const Client& c, const CallContext& ctx, const JSONMap& body);
// With no addressing parameters in these signatures, whatever the agent needs to find the
// installation has to be in the map already.
Status JoomlaMaintenanceMode(const Client& c, const CallContext& ctx, const JSONMap& body);
Status JoomlaCreateUser(const Client& c, const CallContext& ctx, const JSONMap& body);
Status JoomlaDeleteUser(const Client& c, const CallContext& ctx, const JSONMap& body);
Status JoomlaUpdateUserPassword(const Client& c, const CallContext& ctx, const JSONMap& body);
// Unlike the neighbours that return a Status, this one hands back the agent's reply as an untyped
// map.
Result<JSONMap> JoomlaClone(const Client& c, const CallContext& ctx, const JSONMap& body);
Result<JSONMap> JoomlaPushToLive(const Client& c, const CallContext& ctx, const JSONMap& body);
Status JoomlaDeleteStaging(const Client& c, const CallContext& ctx, const JSONMap& body);
Status JoomlaDBImport(const Client& c, const CallContext& ctx, const JSONMap& body);
Result<JSONMap> JoomlaRunCLI(const Client& c, const CallContext& ctx, const JSONMap& body);
Status JoomlaSetLanguage(const Client& c, const CallContext& ctx, const JSONMap& body);
Result<JSONMap> JoomlaHarden(const Client& c, const CallContext& ctx, const JSONMap& body);

}  // namespace zorvik::agent
