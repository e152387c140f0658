/*
 * Keeps one FirstLoss pointer per thread; exchanging hands back the old one for later restoring.
 */
#include "base/first_loss.h"

#include <utility>

namespace zorvik {

namespace {
thread_local FirstLoss* t_loss = nullptr;
}  // namespace

FirstLoss* current_loss() { return t_loss; }

FirstLoss* exchange_loss(FirstLoss* l) { return std::exchange(t_loss, l); }

}  // namespace zorvik
