#include "agent/site_endpoints.h"
