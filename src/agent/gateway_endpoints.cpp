#include "agent/gateway_endpoints.h"
