#pragma once
// Behaviour that belongs to single records of the data model.

#include "db/record.h"

namespace zorvik::models {}  // namespace zorvik::models
