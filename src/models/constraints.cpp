#include "models/constraints.h"
