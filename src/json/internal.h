#pragma once
// Shared by the library's own .cpp files; not for users of json.h.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::json {

class Writer;

// Length of the valid UTF-8 sequence at p (as Go's decoder accepts it), or 0.
size_t valid_utf8_length(const char* p, const char* end);
void append_float(std::string& out, double v, bool single);
// sorted = false keeps the object keys in their order.
void write_tree(Writer& w, const boost::json::value& v, bool sorted);

}  // namespace zorvik::json
