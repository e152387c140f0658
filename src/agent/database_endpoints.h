#pragma once
// Customer databases on a managed server: MySQL-family databases, PostgreSQL
// databases, extra database users with grants and limits, the short-lived
// phpMyAdmin sign-on user, and whole dumps (export as a stream, import as a
// gzip-compressed multipart upload, import pulled by the agent over SSH).

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "base/time.h"
#include "json/json.h"

namespace zorvik::agent {

// Body of CreateDatabase and CreatePGDatabase. The password travels in clear
// inside TLS; the panel stores it only encrypted.
struct CreateDatabaseRequest {
  std::string db_name;
  std::string db_user;
  std::string db_password;
};
BOOST_DESCRIBE_STRUCT(CreateDatabaseRequest, (), (db_name, db_user, db_password))

struct DeleteDatabaseRequest {
  std::string db_user;
};
BOOST_DESCRIBE_STRUCT(DeleteDatabaseRequest, (), (db_user))

// A temporary database user for the phpMyAdmin sign-on.
struct PhpMyAdminSSOUser {
  std::string username;
  std::string password;
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(PhpMyAdminSSOUser, (), (username, password, expires_at))

// Zero limits are sent as 0.
struct SetDBUserLimitsRequest {
  std::string engine;  // "mysql" or "postgres"
  std::string username;
  std::string host;
  int64_t max_connections = 0;
  int64_t max_queries_per_hour = 0;
  int64_t statement_timeout_ms = 0;
};
BOOST_DESCRIBE_STRUCT(SetDBUserLimitsRequest, (),
                      (engine, username, host, max_connections, max_queries_per_hour,
                       statement_timeout_ms))

struct DBUser {
  std::string username;
  std::string host;
  std::vector<std::string> grants;
};
BOOST_DESCRIBE_STRUCT(DBUser, (), (username, host, grants))

struct CreateDBUserRequest {
  std::string username;
  std::string password;
  std::string host;
  List<std::string> grants;  // null when the caller gives none
};
BOOST_DESCRIBE_STRUCT(CreateDBUserRequest, (), (username, password, host, grants))

struct UpdateDBUserGrantsRequest {
  std::string host;
  List<std::string> grants;
};
BOOST_DESCRIBE_STRUCT(UpdateDBUserGrantsRequest, (), (host, grants))

struct ResetDBUserPasswordRequest {
  std::string host;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(ResetDBUserPasswordRequest, (), (host, password))

// The agent pulls a dump from a foreign host over SSH.
struct ImportDatabaseViaSSHRequest {
  std::string db_name;
  std::string source_host;
  int64_t source_port = 0;  // omitted when 0
  std::string source_user;
  std::string ssh_password;  // omitted when empty
  std::string ssh_key_b64;   // omitted when empty: a private key in base64
};
BOOST_DESCRIBE_STRUCT(ImportDatabaseViaSSHRequest, (),
                      (db_name, source_host, source_port, source_user, ssh_password, ssh_key_b64))
inline constexpr json::Field kImportDatabaseViaSSHRequestFields[] = {
    {"source_port", "", json::kOmitEmpty},
    {"ssh_password", "", json::kOmitEmpty},
    {"ssh_key_b64", "", json::kOmitEmpty},
};
constexpr std::span<const json::Field> zorvik_json_fields(const ImportDatabaseViaSSHRequest*) {
  return kImportDatabaseViaSSHRequestFields;
}

// Database names on the server.
Result<std::vector<std::string>> ListDatabases(const Client& c, const CallContext& ctx);
Status CreateDatabase(const Client& c, const CallContext& ctx, const CreateDatabaseRequest& req);
Status DeleteDatabase(const Client& c, const CallContext& ctx, std::string_view db,
                      std::string_view user);
Status ChangeDatabasePassword(const Client& c, const CallContext& ctx, std::string_view db,
                              std::string_view user, std::string_view password);

Status CreatePGDatabase(const Client& c, const CallContext& ctx, const CreateDatabaseRequest& req);
Status DeletePGDatabase(const Client& c, const CallContext& ctx, std::string_view db,
                        std::string_view user);
// A PostgreSQL user is named alone; no database takes part.
Status ChangePGDatabasePassword(const Client& c, const CallContext& ctx, std::string_view user,
                                std::string_view password);

Status SetDBUserLimits(const Client& c, const CallContext& ctx, const SetDBUserLimitsRequest& req);
// The logins of db as the agent lists them; none (null) when it sent no list.
Result<std::optional<std::vector<DBUser>>> ListDBUsers(const Client& c, const CallContext& ctx,
                                                       std::string_view db);
Status CreateDBUser(const Client& c, const CallContext& ctx, std::string_view db,
                    const CreateDBUserRequest& req);
Status UpdateDBUserGrants(const Client& c, const CallContext& ctx, std::string_view db,
                          std::string_view user, const UpdateDBUserGrantsRequest& req);
// host goes into the query ("%" as %25; an empty host as "host=").
Status DeleteDBUser(const Client& c, const CallContext& ctx, std::string_view db,
                    std::string_view user, std::string_view host);
Status ResetDBUserPassword(const Client& c, const CallContext& ctx, std::string_view db,
                           std::string_view user, const ResetDBUserPasswordRequest& req);

Result<PhpMyAdminSSOUser> CreatePhpMyAdminSSOUser(const Client& c, const CallContext& ctx,
                                                  std::string_view db);
// Hands the agent an opaque token and the text kept under it for the
// phpMyAdmin sign-on page.
Status WriteSignonToken(const Client& c, const CallContext& ctx, std::string_view token,
                        std::string_view data);
Status DeletePhpMyAdminSSOUser(const Client& c, const CallContext& ctx, std::string_view name);

Status ImportDatabaseViaSSH(const Client& c, const CallContext& ctx,
                            const ImportDatabaseViaSSHRequest& req);

// The dump as the agent sends it, as an open stream (also for an empty
// body); the caller reads and closes it. Errors: "agent: build export
// request: %w", "agent: database export request: %w", "agent: database
// export returned HTTP %d: %s".
Result<std::unique_ptr<BodyStream>> ExportDatabaseDump(const Client& c, const CallContext& ctx,
                                                       std::string_view db);
// The dump gzip-compressed (default level) into the part "file" named
// db + ".sql.gz", compressed while it is sent: no compressed copy is held.
// dump must stay unchanged until the call returns. Errors: "agent: build
// import request: %w", "agent: database import request: %w", "agent:
// database import returned HTTP %d: %s".
Status ImportDatabaseDump(const Client& c, const CallContext& ctx, std::string_view db,
                          std::string_view dump);

// The same with the body already gzip-compressed, pulled as it is sent (a
// dump streamed from another server through gzipSource).
Status ImportDatabaseDump(const Client& c, const CallContext& ctx, std::string_view db,
                          BodySource gzipped);

// gzip of bytes at the default level, produced as it is pulled.
BodySource gzipSource(std::string_view bytes);
// gzip of what input gives, pulled piece by piece (64 KiB at a time); an
// error of input ends the stream with that error.
BodySource gzipSource(BodySource input);
// input passed on; once more than limit bytes came through, the read fails
// with too_long (which must outlive the source), so a transfer fed by it
// ends before its last piece.
BodySource limitedSource(BodySource input, uint64_t limit, const ErrorValue& too_long);
// input passed on; its failure is kept in *failure as well, so that the
// caller tells a failed read apart from the receiver's refusal (the
// transfer's own error wraps the read's).
BodySource watchedSource(BodySource input, std::shared_ptr<std::optional<Error>> failure);

}  // namespace zorvik::agent
