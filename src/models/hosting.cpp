#include "models/hosting.h"
