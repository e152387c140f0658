#include "models/domains.h"
