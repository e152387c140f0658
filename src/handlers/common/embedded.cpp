#include "handlers/common/embedded.h"

// The files are linked in as they are (.incbin), so that the YAML served is
// the file byte for byte and no generator step is needed.
#define ZORVIK_EMBED(sym, path)                                   \
  __asm__(".section .rodata\n"                                    \
          ".global " #sym "_begin\n" #sym "_begin:\n"             \
          ".incbin \"" path "\"\n"                                \
          ".global " #sym "_end\n" #sym "_end:\n"                 \
          ".byte 0\n"                                             \
          ".previous\n");                                         \
  extern "C" const char sym##_begin[];                            \
  extern "C" const char sym##_end[];

ZORVIK_EMBED(zorvik_openapi_yaml, ZORVIK_DOCS_DIR "/openapi.yaml")
ZORVIK_EMBED(zorvik_swagger_html, ZORVIK_DOCS_DIR "/swagger.html")

namespace zorvik::handlers {

std::string_view OpenAPIYAML() {
  return {zorvik_openapi_yaml_begin, size_t(zorvik_openapi_yaml_end - zorvik_openapi_yaml_begin)};
}

std::string_view SwaggerPage() {
  return {zorvik_swagger_html_begin, size_t(zorvik_swagger_html_end - zorvik_swagger_html_begin)};
}

}  // namespace zorvik::handlers
