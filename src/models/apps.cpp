#include "models/apps.h"
