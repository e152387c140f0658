#pragma once
// The service manager's readiness message, without its library.

#include <string_view>

#include "base/error.h"

namespace zorvik::app {

// Sends "READY=1" as one datagram to the socket that NOTIFY_SOCKET names
// (a path, or "@name" for an abstract one). An empty value sends nothing.
Status NotifyReady(std::string_view notify_socket);

}  // namespace zorvik::app
