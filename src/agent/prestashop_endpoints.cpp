#include "agent/prestashop_endpoints.h"
