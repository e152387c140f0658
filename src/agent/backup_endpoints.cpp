#include "agent/backup_endpoints.h"
