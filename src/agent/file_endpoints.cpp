#include "agent/file_endpoints.h"
