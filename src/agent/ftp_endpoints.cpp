#include "agent/ftp_endpoints.h"
