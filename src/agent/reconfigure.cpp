#include "agent/reconfigure.h"
