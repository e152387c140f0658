#pragma once

#include "db/record.h"

namespace zorvik::models {}  // namespace zorvik::models
