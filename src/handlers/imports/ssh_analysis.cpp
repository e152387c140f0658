#include "handlers/imports/ssh_analysis.h"

namespace zorvik::handlers::imports {

Result<std::unique_ptr<SSHClient>> ConnectSource(const CallContext& ctx, const SourceAccess& a) {
  if (!a.private_key.empty())
    return SSHClient::NewSSHClientKey(ctx, a.host, a.port, a.user, a.private_key,
                                      a.expected_fingerprint);
  return SSHClient::NewSSHClientPassword(ctx, a.host, a.port, a.user, a.password,
                                         a.expected_fingerprint);
}

}  // namespace zorvik::handlers::imports
