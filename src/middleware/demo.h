#pragma once

namespace zorvik::middleware {}  // namespace zorvik::middleware
