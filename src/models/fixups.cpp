#include "models/fixups.h"
