#include "models/notify.h"
