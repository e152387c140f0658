#pragma once
// What every area's Register receives: the configuration, the shared
// services and the key for stored secrets. An area builds its handler
// objects from these, once, and binds their methods to its table entries.

#include "config/config.h"
#include "crypto/crypto.h"
#include "handlers/common/bindings.h"

namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

struct Area {
  const config::Config& cfg;
  const services::Services& services;
  const config::Getenv& getenv;  // the variables only handlers read
  const crypto::Key& enc_key;
};

}  // namespace zorvik::handlers
