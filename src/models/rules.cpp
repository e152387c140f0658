#include "models/rules.h"
