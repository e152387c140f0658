#include "middleware/auth.h"
