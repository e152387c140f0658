#include "agent/mail_endpoints.h"
