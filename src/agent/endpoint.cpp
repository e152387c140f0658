#include "agent/endpoint.h"
