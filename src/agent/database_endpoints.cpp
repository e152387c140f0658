#include "agent/database_endpoints.h"
