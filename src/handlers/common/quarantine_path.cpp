#include "handlers/common/quarantine_path.h"

#include <algorithm>

#include "base/text.h"

namespace zorvik::handlers {

bool quarantinePathOK(std::string_view path) {
  if (path.empty() || path.size() > 4096 || text::has_control(path)) return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace zorvik::handlers
