#pragma once
// Databases: DatabaseHandler, and PhpMyAdminHandler for the sign-on into
// phpMyAdmin, Adminer and the webmail with its three token clean-ups.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::databases {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::databases
