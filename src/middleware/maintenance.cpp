#include "middleware/maintenance.h"
