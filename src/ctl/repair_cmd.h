#pragma once
// The repair command: the registry of zorvik-api, built per run over this
// process's own agent client pool and resolver, run as a preview unless
// told to apply.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ctl/cli.h"
#include "repair/registry.h"

namespace zorvik::ctl {

void cmdRepair(const Args& args, const Console& con);

// Exact name first, then the first step whose name matches ignoring letter
// case (simple case folding); nullptr when none.
std::shared_ptr<const repair::Repairer> findRepairer(const repair::Registry& registry,
                                                     std::string_view name);

void printReport(const Console& con, const repair::Report& report);

// The duration rounded to whole milliseconds, in the notation "850ms",
// "1.234s", "2m3.5s", "1h0m0s"; zero is "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Whether a and b are equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace zorvik::ctl
