#include "models/packages.h"
