#include "models/servers.h"
