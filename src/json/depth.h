#pragma once
// How deep a text json::bind takes may nest.

#include <cstddef>

namespace zorvik::json {

// Parsing and copying a tree recurse per level, and bodies are bound on
// fibers with small stacks: a few hundred levels is far beyond anything the
// API or an agent sends, and far within every stack. A deeper text fails
// with Go's text for it ("invalid character '[' exceeded max depth").
inline constexpr size_t kMaxDepth = 512;

}  // namespace zorvik::json
