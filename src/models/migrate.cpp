#include "models/migrate.h"
