#include "agent/joomla_endpoints.h"
