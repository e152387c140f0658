/*
 * Links two documentation files into the program and hands them out as views that own nothing.
 */
#include "handlers/common/embedded.h"

#include "handlers/common/embed.h"

ZORVIK_EMBED(zorvik_openapi_yaml, ZORVIK_DOCS_DIR "/openapi.yaml")
ZORVIK_EMBED(zorvik_swagger_html, ZORVIK_DOCS_DIR "/swagger.html")

namespace zorvik::handlers {

std::string_view OpenAPIYAML() {
  // The length is the distance between the symbols, which leaves out the trailing NUL.
  return {zorvik_openapi_yaml_begin, size_t(zorvik_openapi_yaml_end - zorvik_openapi_yaml_begin)};
}

std::string_view SwaggerPage() {
  return {zorvik_swagger_html_begin, size_t(zorvik_swagger_html_end - zorvik_swagger_html_begin)};
}

}  // namespace zorvik::handlers
