// A domain's certificate on the servers that serve its mail: copied there
// from its web agent after issuance, removed when switched off.

#include <chrono>

#include "agent/cert_endpoints.h"
#include "agent/mailserver_endpoints.h"
#include "crypto/x509.h"
#include "db/pool.h"
#include "handlers/common/jobs.h"
#include "handlers/domains/domain_handler.h"
#include "log/log.h"
#include "services/tls/tls_reconciler.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

// Looks only at the first certificate in the text, in a chain normally the leaf. Text that does
// not parse gives nullopt.
std::optional<Time> parseCertExpiry(std::string_view pem) {
  auto cert = crypto::ParseFirstPEMCert(pem);
  if (!cert) return std::nullopt;
  return cert->not_after;
}

std::shared_ptr<agent::Client> DomainHandler::mailAgentForDomain(const models::Domain& d) const {
  return services::mailAgentForDomain(resolver_.get(), d);
}

std::vector<std::shared_ptr<agent::Client>> DomainHandler::mailSNIAgents(
    const models::Domain& d) const {
  return services::mailSNIAgents(resolver_.get(), d);
}

// Reads the certificate stored under d.name on the web agent and sets it on each mail target.
// d.name may be a host such as mail.example.com, as setDomainMailHost passes it.
void DomainHandler::pushMailSNI(const CallContext& ctx, const models::Domain& d) const {
  const auto targets = mailSNIAgents(d);
  if (targets.empty()) return;
  const auto web = agentForDomain(d);
  if (!web) return;
  // One limited context is shared by the read and all pushes.
  const CallContext limited = ctx.limited(30s);
  auto pem = agent::GetSSLCert(*web, limited, d.name);
  // An empty certificate counts as a failed read, so a target's present copy is not overwritten
  // with nothing.
  if (!pem || pem->cert_pem.empty()) {
    log::warn("mail SNI: could not read cert from web agent",
              {{"domain", d.name}, {"error", pem ? std::string() : pem.error().message()}});
    return;
  }
  // A target that fails is logged and the others still get their copy. The closing info line
  // counts the targets tried.
  for (const auto& target : targets)
    if (auto st = agent::SetMailSNI(*target, limited, d.name, pem->cert_pem, pem->key_pem); !st)
      log::warn("mail SNI: push failed", {{"domain", d.name}, {"error", st.error()}});
  log::info("mail SNI: certificate pushed",
            {{"domain", d.name}, {"targets", static_cast<int64_t>(targets.size())}});
}

void DomainHandler::removeMailSNI(const CallContext& ctx, const models::Domain& d) const {
  const CallContext limited = ctx.limited(10s);
  for (const auto& target : mailSNIAgents(d))
    if (auto st = agent::DeleteMailSNI(*target, limited, d.name); !st)
      log::warn("mail SNI: remove failed", {{"domain", d.name}, {"error", st.error()}});
}

void DomainHandler::reconcileTLSLater() const {
  if (!resolver_) return;
  // Shared, so the job's lambda keeps the reconciler alive after this method has returned.
  auto reconciler = std::make_shared<services::TLSReconciler>(db_, resolver_, services_.settings,
                                                              panel_base_url_);
  StartJob(lifecycle_, "tls reconcile",
           [reconciler](const CallContext& bg) { reconciler->ReconcileAll(bg); });
}

}  // namespace zorvik::handlers
