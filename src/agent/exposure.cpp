#include "agent/exposure.h"
