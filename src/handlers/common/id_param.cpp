/*
 * Parses ids strictly, and answers the refusal itself when the id comes from the path.
 */
#include "handlers/common/id_param.h"

#include <charconv>

#include "handlers/common/answer.h"
#include "http/context.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kInvalidId{400, "invalid id", "ID must be a positive integer"};
}  // namespace

std::optional<uint64_t> unsignedID(std::string_view text) {
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, id);
  // from_chars stops at the first character that is no digit: "12a" yields 12 with p short of end,
  // so it is refused.
  if (text.empty() || ec != std::errc{} || p != end) return std::nullopt;
  return id;
}

std::optional<uint64_t> parseIDParam(http::Context& c, std::string_view name) {
  auto id = unsignedID(c.param(name));
  if (!id) answer(c, kInvalidId);
  return id;
}

}  // namespace zorvik::handlers
