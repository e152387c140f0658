#pragma once
// Domains and DNS: so far DNSHandler (zones and their records).

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {
class DNSHandler;
}

namespace zorvik::handlers::domains {

// Builds the DNS handler and binds its entries; the handler is given back
// for the domain handler, which holds it.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<DNSHandler>* dns_out = nullptr);

}  // namespace zorvik::handlers::domains
