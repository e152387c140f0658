#include "handlers/imports/register.h"

namespace zorvik::handlers::imports {

// ImportHandler's routes stay unbound (501) until their handler methods
// exist; the plan, SSH access and password forms are what they build on.
Status Register(const Area&, Bindings&) { return {}; }

}  // namespace zorvik::handlers::imports
