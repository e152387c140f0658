#pragma once

namespace zorvik::agent {}  // namespace zorvik::agent
