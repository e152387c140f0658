/*
 * Keeps one handler per pair of type and method name in a map, where bind and the lookups build
 * the key through the same pair_name.
 */
#include "handlers/common/bindings.h"

namespace zorvik::handlers {

std::string Bindings::pair_name(std::string_view type, std::string_view name) {
  return type.empty() ? std::string(name) : std::string(type) + "." + std::string(name);
}

Status Bindings::bind(std::string_view type, EntryName entry, http::HandlerFunc handler,
                      std::string_view gate) {
  const std::string_view name = entry.text;
  std::string key = pair_name(type, name);
  if (name.empty()) return fail("bind " + key + ": no method name");
  if (!handler) return fail("bind " + key + ": empty handler");
  // try_emplace leaves an entry that is already there untouched, so a second bind of a pair fails
  // and the first handler stays in place. The key is the joined text: type "A" with name "B" gives
  // "A.B".
  auto [it, inserted] =
      bindings_.try_emplace(key, Binding{std::string(type), std::string(name), std::move(handler), entry.where,
                                   std::string(gate)});
  if (!inserted) return fail("bind " + key + ": bound twice");
  return {};
}

const Bindings::Binding* Bindings::binding(std::string_view type, std::string_view name) const {
  auto it = bindings_.find(pair_name(type, name));
  return it == bindings_.end() ? nullptr : &it->second;
}

const http::HandlerFunc* Bindings::find(std::string_view type, std::string_view name) const {
  const Binding* b = binding(type, name);
  return b ? &b->handler : nullptr;
}

}  // namespace zorvik::handlers
