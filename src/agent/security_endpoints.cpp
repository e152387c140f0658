#include "agent/security_endpoints.h"
