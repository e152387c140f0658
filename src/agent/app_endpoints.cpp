#include "agent/app_endpoints.h"
