#include "middleware/ipwhitelist.h"
