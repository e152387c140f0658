#include "models/security.h"
