#include "agent/dns_endpoints.h"
