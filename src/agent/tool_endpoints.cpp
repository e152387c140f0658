#include "agent/tool_endpoints.h"
