#include "models/customers.h"
