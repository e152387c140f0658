#pragma once
// Every record type of the data model, in the order in which the schema
// migration synchronises them.

#include <span>

#include "db/record.h"

namespace zorvik::models {

std::span<const db::Model* const> AllModels();

}  // namespace zorvik::models
