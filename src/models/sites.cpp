#include "models/sites.h"
