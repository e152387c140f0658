#include "handlers/servers/register.h"

#include "handlers/servers/whats_new.h"

namespace zorvik::handlers::servers {

// The release notes need no handler state; they move to a method of
// SystemHandler when that handler is built here.
Status Register(const Area&, Bindings& bindings) {
  return bindings.bind("SystemHandler", "GetWhatsNew", GetWhatsNew);
}

}  // namespace zorvik::handlers::servers
