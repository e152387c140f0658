#include "middleware/demo.h"
