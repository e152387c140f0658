#include "middleware/brute_force.h"
