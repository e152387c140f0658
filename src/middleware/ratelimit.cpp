#include "middleware/ratelimit.h"
