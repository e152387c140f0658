#pragma once
// The administrator's repair routes over the registry built at start-up.
// Runs take the request's context: a client that goes away cancels the
// agent calls still to come.

#include <memory>

#include "http/context.h"
#include "repair/registry.h"

namespace zorvik::handlers {

class RepairHandler {
 public:
  explicit RepairHandler(std::shared_ptr<const zorvik::repair::Registry> registry)
      : registry_(std::move(registry)) {}

  void ListRepairers(http::Context& c);
  void RunAll(http::Context& c);
  void RunOne(http::Context& c);

 private:
  std::shared_ptr<const zorvik::repair::Registry> registry_;
};

}  // namespace zorvik::handlers
