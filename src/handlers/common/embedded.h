#pragma once
// Documents compiled into the program; nothing is read from disk.

#include <string_view>

namespace zorvik::handlers {

std::string_view OpenAPIYAML();   // the API description, served byte for byte
std::string_view SwaggerPage();   // the documentation page

}  // namespace zorvik::handlers
