#include "agent/mailserver_endpoints.h"
