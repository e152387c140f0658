/*
 * Opens the login to an import's source server. The address is checked under a guard that lets
 * private ranges pass, and the result of that check is what gets dialled, by key or password.
 */
#include "handlers/imports/ssh_analysis.h"

#include "services/net/url_guard.h"

namespace zorvik::handlers::imports {

Result<std::unique_ptr<SSHClient>> ConnectSource(const CallContext& ctx, const SourceAccess& a) {
  // A copy, so that the allowance set next does not reach the caller's guard.
  services::URLGuard guard = a.guard ? *a.guard : services::URLGuard{};
  guard.private_ok = true;
  const std::string host(a.host);
  const std::string port = a.port.empty() ? "22" : std::string(a.port);
  auto address = services::CheckedAddress(host, port, guard);
  if (!address) {
    if (address.error().is(ErrorKind::kForbidden)) return fail(address.error());
    return fail(address.error().wrap("SSH dial " + host + ":" + port + ": dial tcp " +
                                     SSHAddress(host, port)));
  }
  // Dialling the checked address leaves no second lookup that could give another one.
  const SSHOptions options{.dial_address = *address};
  if (!a.private_key.empty())
    return SSHClient::NewSSHClientKey(ctx, a.host, a.port, a.user, a.private_key,
                                      a.expected_fingerprint, options);
  return SSHClient::NewSSHClientPassword(ctx, a.host, a.port, a.user, a.password,
                                         a.expected_fingerprint, options);
}

}  // namespace zorvik::handlers::imports
