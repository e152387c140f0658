/*
 * Builds the agent requests for mail routing, mailboxes on a storage server and mail imports; each
 * function sends one through call and returns its Status. Adding a routing entry puts all of it
 * into the body, while removing one names it by its key in the path, so a caller must remove with
 * the same key it added. Only the webmail import transforms its input first: the database dump is
 * base64-encoded before it goes into the JSON body.
 */
#include "agent/gateway_endpoints.h"

#include <openssl/evp.h>

#include <algorithm>

namespace zorvik::agent {
namespace {

// Standard base64 with padding ("+", "/", "=").
std::string encodeBase64(std::string_view bytes) {
  // Every started group of three bytes becomes four characters: 5 bytes give 4 * ((5 + 2) / 3) =
  // 8, and no bytes give an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices that fit it.
  constexpr size_t kSlice = size_t{3} << 28;
  // A slice is a multiple of three bytes, so padding can appear only after the last one; another
  // size could put "=" in the middle of the text. The output of a full slice, 4 << 28 characters,
  // fits the int result as well.
  size_t at = 0;
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - off);
    // EVP_EncodeBlock also writes a terminating zero that its result does not count. The next
    // slice overwrites it, and after the last slice it lands on the string's own terminator.
    at +=
        size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                               reinterpret_cast<const unsigned char*>(bytes.data() + off), int(n)));
  }
  out.resize(at);
  return out;
}

}  // namespace

// --- gateway -------------------------------------------------------------------

Status GatewayAddTransport(const Client& c, const CallContext& ctx, std::string_view domain,
                           std::string_view backend_host, int64_t backend_port) {
  return call(c, ctx, {"POST", "/api/v1/mail-gateway/transport-map"}, {},
              object("domain", domain, "backend_host", backend_host, "backend_port", backend_port));
}

Status GatewayRemoveTransport(const Client& c, const CallContext& ctx, std::string_view domain) {
  return call(c, ctx, {"DELETE", "/api/v1/mail-gateway/transport-map/{domain}"}, {domain});
}

Status GatewayAddProxyMap(const Client& c, const CallContext& ctx, std::string_view email,
                          std::string_view backend_host, int64_t backend_port) {
  return call(c, ctx, {"POST", "/api/v1/mail-gateway/dovecot-proxy-map"}, {},
              object("email", email, "backend_host", backend_host, "backend_port", backend_port));
}

Status GatewayRemoveProxyMap(const Client& c, const CallContext& ctx, std::string_view email) {
  return call(c, ctx, {"DELETE", "/api/v1/mail-gateway/dovecot-proxy-map/{email}"}, {email});
}

Status GatewayAddVirtualUser(const Client& c, const CallContext& ctx, std::string_view email) {
  return call(c, ctx, {"POST", "/api/v1/mail-gateway/virtual-users"}, {}, object("email", email));
}

Status GatewayRemoveVirtualUser(const Client& c, const CallContext& ctx, std::string_view email) {
  return call(c, ctx, {"DELETE", "/api/v1/mail-gateway/virtual-users/{email}"}, {email});
}

Status GatewayAddVirtualAlias(const Client& c, const CallContext& ctx, std::string_view source,
                              std::string_view destination) {
  return call(c, ctx, {"POST", "/api/v1/mail-gateway/virtual-aliases"}, {},
              object("source", source, "destination", destination));
}

// The source alone is the key, so no destination is sent. A catch-all is removed by the same "@" +
// domain it was added with.
Status GatewayRemoveVirtualAlias(const Client& c, const CallContext& ctx, std::string_view source) {
  return call(c, ctx, {"DELETE", "/api/v1/mail-gateway/virtual-aliases/{source}"}, {source});
}

// None of the table changes above sends this request, so a caller that wants a reload has to ask
// for it separately.
Status GatewayReload(const Client& c, const CallContext& ctx) {
  return call(c, ctx, {"POST", "/api/v1/mail-gateway/reload"});
}

// --- storage -------------------------------------------------------------------

Status StorageCreateMailbox(const Client& c, const CallContext& ctx,
                            const CreateMailboxRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/mail-storage/mailbox"}, {}, jsonBody(req));
}

Status StorageDeleteMailbox(const Client& c, const CallContext& ctx, std::string_view email) {
  return call(c, ctx, {"DELETE", "/api/v1/mail-storage/mailbox/{email}"}, {email});
}

Status StorageChangePassword(const Client& c, const CallContext& ctx, std::string_view email,
                             std::string_view password) {
  return call(c, ctx, {"PUT", "/api/v1/mail-storage/mailbox/{email}/password"}, {email},
              object("password", password));
}

Status StorageUpdateQuota(const Client& c, const CallContext& ctx, std::string_view email,
                          int64_t quota_mb) {
  return call(c, ctx, {"PUT", "/api/v1/mail-storage/mailbox/{email}/quota"}, {email},
              object("quota_mb", quota_mb));
}

// --- imports -------------------------------------------------------------------

Status WriteSieveScript(const Client& c, const CallContext& ctx,
                        const WriteSieveScriptRequest& req) {
  // The mailbox is named inside the body here, not in the path as for the password and quota
  // changes.
  return call(c, ctx, {"PUT", "/api/v1/email/sieve"}, {}, jsonBody(req));
}

Status ImportRoundcubeData(const Client& c, const CallContext& ctx,
                           const std::optional<std::string>& sql_dump) {
  // Two cases are kept apart: without a dump encoded stays unset, while a dump of zero bytes makes
  // it an empty string. The dump and its encoded text, about a third larger, are in memory
  // together.
  std::optional<std::string> encoded;
  if (sql_dump) encoded = encodeBase64(*sql_dump);
  return call(c, ctx, {"POST", "/api/v1/email/roundcube-import"}, {}, object("sql_dump", encoded));
}

Status ConvertCourierToDovecot(const Client& c, const CallContext& ctx,
                               const CourierConvertRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/system/courier-to-dovecot"}, {}, jsonBody(req));
}

}  // namespace zorvik::agent
