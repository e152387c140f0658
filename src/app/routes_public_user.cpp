#include "app/route_table.h"
