#pragma once
// Domains and DNS: DomainHandler (domain lists and reads) and DNSHandler
// (zones and their records).

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {
class DNSHandler;
class DomainHandler;
}

namespace zorvik::handlers::domains {

// Builds the DNS handler and the domain handler, which holds it, and binds
// their entries; both are given back to callers that ask (the router
// starts the domain handler's worker at its step).
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<DNSHandler>* dns_out = nullptr,
                std::shared_ptr<DomainHandler>* domains_out = nullptr);

}  // namespace zorvik::handlers::domains
