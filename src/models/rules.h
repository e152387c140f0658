#pragma once
// Behaviour that belongs to single records of the data model: permission
// lookups of a package, server roles, certificate names, names and roles of
// people, backup setting defaults and the addresses a domain is served from.
// Nothing here writes to the database.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "db/conn.h"

namespace zorvik::models {

struct User;
struct Customer;
struct Reseller;
struct Package;
struct Server;
struct CertRegistry;
struct Domain;

// --- packages -------------------------------------------------------------

// The flag named by a permission key (the JSON key of a boolean column of
// Package). Any other key is looked up in the extension permissions.
bool HasPermission(const Package& p, std::string_view key);
// A boolean in the package's extension permission map; false when the key
// is missing, holds another JSON type or the map does not parse.
bool HasExtensionPermission(const Package& p, std::string_view key);
// A number in the extension permission map, truncated toward zero; 0 when
// missing, of another type or unparsable.
int64_t GetExtensionLimit(const Package& p, std::string_view key);

// The same two lookups on the map's JSON text, for callers holding only it.
bool ExtensionPermissionIn(std::string_view extension_permissions, std::string_view key);
int64_t ExtensionLimitIn(std::string_view extension_permissions, std::string_view key);
// A limit as those lookups read it: a number truncated toward zero and held
// inside the integer range; 0 for any other JSON type.
int64_t ExtensionLimitValue(const boost::json::value& v);

// The 35 keys that HasPermission answers from a column, in no set order.
std::span<const std::string_view> PackagePermissionKeys();

// --- servers ----------------------------------------------------------------

inline constexpr std::string_view kRoleStandalone = "standalone";

// Comma-separated roles, trimmed, blanks dropped; {"standalone"} when that
// leaves nothing.
std::vector<std::string> ParseRoleList(std::string_view roles);
std::vector<std::string> RoleList(const Server& s);
// A standalone server has every role; names compare exactly.
bool HasRole(const Server& s, std::string_view role);
bool IsStandalone(const Server& s);

// --- certificates -----------------------------------------------------------

// nullopt for an empty field; otherwise the trimmed, non-empty names.
std::optional<std::vector<std::string>> SANList(const CertRegistry& c);
// Joins the names with "," as they are (no trimming, repeats kept).
void SetSANList(CertRegistry& c, std::span<const std::string> names);

// --- people -----------------------------------------------------------------

// First name, one blank, last name, untrimmed.
std::string FullName(const Customer& c);
std::string FullName(const Reseller& r);
bool IsAdmin(const User& u);
bool IsReseller(const User& u);
bool IsCustomer(const User& u);

// --- backup settings --------------------------------------------------------

// The panel settings of the backup subsystem with their values for when no
// row is stored. Built once, never changed.
const std::map<std::string, std::string>& BackupSettingDefaults();
// The defaults overlaid with every stored setting whose key is LIKE
// 'backup_%' (stored secrets stay in their encrypted form). A failed read
// gives the defaults alone. The map is the caller's own.
std::map<std::string, std::string> LoadBackupSettings(db::Executor& db);

// --- sites ------------------------------------------------------------------

// A site's Linux user as the agents take it in a path or a command: 1 to
// 32 ASCII letters, digits, '_', '.' and '-', not beginning with '-' and
// neither "." nor "..".
// Stored rows (importers included) are checked before they reach an agent.
bool IsPortableUserName(std::string_view user);

// --- serving addresses ------------------------------------------------------

// Whether an address can fill a domain's A record: an IPv4 address outside
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 127.0.0.0/8 and 169.254.0.0/16.
// IPv6 addresses and text that is no IPv4 address never qualify.
bool IsServableAddress(std::string_view address);

// The address a domain is served from: its own IP address record when it
// names one (whatever its state), else the first qualifying shared address,
// else the first qualifying address of any type; "" when none qualifies.
// "Qualifying": active, not blocked for hosting, and IsServableAddress.
std::string ResolveServingIPForDomain(db::Executor& db, const Domain* domain);
// The qualifying addresses of the server of the domain's site, or of all
// servers when the domain has no site or that server has none.
std::vector<std::string> ResolveAcceptableIPsForDomain(db::Executor& db, const Domain* domain);
// The qualifying addresses of one server (0: of all servers) in id order,
// without repeats; those of all servers when that server has none.
std::vector<std::string> ResolveAcceptableIPsForServer(db::Executor& db, uint64_t server_id);

}  // namespace zorvik::models
