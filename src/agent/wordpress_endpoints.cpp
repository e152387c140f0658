#include "agent/wordpress_endpoints.h"
