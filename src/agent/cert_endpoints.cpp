#include "agent/cert_endpoints.h"
