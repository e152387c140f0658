#pragma once
// A split mail setup: the gateway's routing tables (transport per domain,
// login proxy per mailbox, known recipients, aliases) and its reload; the
// mailboxes on a storage server; and the import steps that any mail server
// takes (Sieve filter, webmail user data, Courier maildir conversion).
// None of these reads an answer body.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "agent/mail_endpoints.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

struct WriteSieveScriptRequest {
  std::string email;
  std::string script;  // the complete Sieve script
};
BOOST_DESCRIBE_STRUCT(WriteSieveScriptRequest, (), (email, script))

struct CourierConvertRequest {
  std::string maildir_path;
  std::string owner_user;  // owner of the converted files
};
BOOST_DESCRIBE_STRUCT(CourierConvertRequest, (), (maildir_path, owner_user))

// --- gateway -------------------------------------------------------------------

Status GatewayAddTransport(const Client& c, const CallContext& ctx, std::string_view domain,
                           std::string_view backend_host, int64_t backend_port);
Status GatewayRemoveTransport(const Client& c, const CallContext& ctx, std::string_view domain);
Status GatewayAddProxyMap(const Client& c, const CallContext& ctx, std::string_view email,
                          std::string_view backend_host, int64_t backend_port);
Status GatewayRemoveProxyMap(const Client& c, const CallContext& ctx, std::string_view email);
Status GatewayAddVirtualUser(const Client& c, const CallContext& ctx, std::string_view email);
Status GatewayRemoveVirtualUser(const Client& c, const CallContext& ctx, std::string_view email);
// A catch-all goes in with the source "@" + domain.
Status GatewayAddVirtualAlias(const Client& c, const CallContext& ctx, std::string_view source,
                              std::string_view destination);
Status GatewayRemoveVirtualAlias(const Client& c, const CallContext& ctx, std::string_view source);
Status GatewayReload(const Client& c, const CallContext& ctx);

// --- storage -------------------------------------------------------------------

Status StorageCreateMailbox(const Client& c, const CallContext& ctx,
                            const CreateMailboxRequest& req);
Status StorageDeleteMailbox(const Client& c, const CallContext& ctx, std::string_view email);
Status StorageChangePassword(const Client& c, const CallContext& ctx, std::string_view email,
                             std::string_view password);
Status StorageUpdateQuota(const Client& c, const CallContext& ctx, std::string_view email,
                          int64_t quota_mb);

// --- imports -------------------------------------------------------------------

Status WriteSieveScript(const Client& c, const CallContext& ctx,
                        const WriteSieveScriptRequest& req);
// The dump travels as base64 under sql_dump; no dump at all goes out as null.
Status ImportRoundcubeData(const Client& c, const CallContext& ctx,
                           const std::optional<std::string>& sql_dump);
Status ConvertCourierToDovecot(const Client& c, const CallContext& ctx,
                               const CourierConvertRequest& req);

}  // namespace zorvik::agent
