#include "agent/system_endpoints.h"
