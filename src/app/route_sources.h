#pragma once
// Where the handler of each route is defined, read from the source tree.
// The route list needs neither configuration nor database this way, and
// it names the handler's own definition, not the table that binds it.
//
//   auto index = HandlerIndex::Read(SourceRoot());
//   if (index) std::fputs(ListRouteSources(*index).c_str(), stdout);
//
// A route's pair Type.Name leads to its definition through the bindings
// the areas write: a `Method`/`Thin` entry {"Name", &Class::Member}, a
// member of the same name, a free function (no type), an entry pasted by
// a macro (Admin##Name), or a toolkit's relay row ("handleX" binds AdminX
// and CustomerX).

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::app {

struct SourcePlace {
  std::string file;  // relative to the source root, e.g. "src/handlers/backup/runs.cpp"
  size_t line = 0;
  bool operator==(const SourcePlace&) const = default;
};

class HandlerIndex {
 public:
  // Reads every .cpp and .h below root/src; fails when there is none.
  static Result<HandlerIndex> Read(const std::filesystem::path& root);
  // Indexes one file's text (tests plant cases through it).
  void add(const std::string& file, std::string_view text);

  // The one definition of the handler the pair names; nullopt when there is
  // none or more than one.
  std::optional<SourcePlace> find(std::string_view type, std::string_view name) const;

 private:
  // Qualified name as written (or Class::name inside a class body) → places.
  std::map<std::string, std::vector<SourcePlace>, std::less<>> defs_;
  // (Class, entry name) → Class::Member, from the binding tables.
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  // (type, entry name) → the relay row that defines it.
  std::map<std::pair<std::string, std::string>, SourcePlace> relay_;
};

// The source tree this binary was built from.
std::filesystem::path SourceRoot();

// Every route, engine routes first, one line each, fields split by two
// spaces: method and full path, chain, and per target Type.Method with the
// file:line of its definition (or "not found").
std::string ListRouteSources(const HandlerIndex& index);

}  // namespace zorvik::app
