/*
 * Runs the repair steps of a registry against the panel's database and prints what each one found
 * or changed, in German. cmdRepair strips the apply flag, opens database and configuration, builds
 * the registry and then lists the steps, runs one step or runs the whole chain. Without the flag
 * each Run call is asked for a dry run, and both paths print through printReport. The helpers for
 * name matching and duration text hold no state.
 */
#include "ctl/repair_cmd.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ostream>

#include "agent/resolver.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "repair/build.h"
#include "services/net/outbound.h"
#include "services/settings/settings.h"

namespace zorvik::ctl {

namespace {

// A whole chain over a large fleet takes long; beyond this the steps see a
// cancelled context and report what they have.
constexpr std::chrono::minutes kRepairDeadline{30};

// The next code point of s at i, or U+FFFD for a byte that starts none.
UChar32 nextCodePoint(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  // Moves i past the bytes it read, so the loop in equalFold ends even on malformed UTF-8, which
  // gives a negative c.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, int32_t(s.size()), c);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

// Walks both strings one code point at a time, so byte lengths may differ: the three-byte Kelvin
// sign equals "k". Folding maps one code point to one, so "ß" does not equal "ss".
bool equalFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  while (i < int32_t(a.size()) && j < int32_t(b.size())) {
    const UChar32 x = nextCodePoint(a, i), y = nextCodePoint(b, j);
    if (x != y && u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both must be used up; otherwise a mere prefix would match.
  return i == int32_t(a.size()) && j == int32_t(b.size());
}

std::shared_ptr<const repair::Repairer> findRepairer(const repair::Registry& registry,
                                                     std::string_view name) {
  if (auto r = registry.Find(name)) return r;
  // Runs only after the exact lookup failed, so a step spelled exactly as asked wins over an
  // earlier one differing in case.
  for (auto& r : registry.List())
    if (equalFold(r->Name(), name)) return r;
  return nullptr;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // Half a millisecond and more rounds away from zero.
  int64_t ms = d.count() / 1'000'000;
  if (d.count() % 1'000'000 >= 500'000) ++ms;
  if (ms == 0) return "0s";
  // Tested after rounding, so 999.6 ms becomes 1000 and prints as "1s", not "1000ms".
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  // For 3,723,040 ms: h = 1, m = 62 % 60 = 2, s = 3723 % 60 = 3, frac = 40, giving "1h2m3.04s".
  const int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string f = std::to_string(frac);
    // Leading zeros keep the place value: 40 becomes "040", then "04" once trimmed. As frac is
    // above zero, a nonzero digit stops the trimming.
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

void printReport(const Console& con, const repair::Report& r) {
  std::string status;
  // Errors outrank changes. Diffs count as changes even with nothing written, so a preview that
  // found some is not shown as ok.
  if (r.error_count() > 0)
    status = con.paint(Color::kRed, "Fehler");
  else if (r.written > 0 || !r.diffs.empty())
    status = con.paint(Color::kYellow, "Änderungen");
  else
    status = con.paint(Color::kGreen, "ok");
  std::ostream& out = con.out();
  out << pad_right(r.name, 26) << ' ' << status << "  (geplant " << r.planned << ", geschrieben "
      << r.written << ", unverändert " << r.unchanged << ", "
      << formatDuration(std::chrono::nanoseconds(r.duration_ns)) << ")\n";
  for (const auto& d : r.diffs)
    out << "    " << con.paint(Color::kYellow, kMarkChange) << ' ' << d.entity << ": " << d.reason
        << '\n';
  if (r.errors)
    for (const auto& e : *r.errors)
      out << "    " << con.paint(Color::kRed, kMarkFail) << ' ' << e.entity << ": " << e.message
          << '\n';
}

void cmdRepair(const Args& args, const Console& con) {
  bool apply = false;
  Args rest;
  // The flag may stand anywhere; it is taken out here so that it cannot be mistaken for the step
  // name.
  for (const auto& a : args) {
    if (a == "--apply" || a == "-apply")
      apply = true;
    else
      rest.push_back(a);
  }
  auto opened = openDBAndConfig(rest, con);

  // The same key as zorvik-api: it opens the stored agent tokens and the
  // backup repositories' credentials.
  const crypto::Key key = crypto::DeriveKey(opened.cfg.JWTSecret);
  auto resolver = agent::NewResolver(opened.db, agent::NewPool(), key);
  auto registry = repair::BuildRepairRegistry({
      .db = opened.db,
      .resolver = resolver,
      .outbound = std::make_shared<services::Outbound>(),
      .enc_key = key,
      .jwt_secret = opened.cfg.JWTSecret,
      .settings = std::make_shared<services::Settings>(opened.db),
      .panel_base_url = config::process_getenv("PANEL_BASE_URL").value_or(""),
  });

  std::ostream& out = con.out();
  const std::string first = opened.rest.empty() ? "" : opened.rest.front();
  // Returns before the mode banner and before any step runs, but needs the database opened above,
  // since the registry is built on it.
  if (first == "list") {
    out << "Verfügbare Reparatur-Schritte:\n";
    for (auto& r : registry->List()) out << "  " << r->Name() << '\n';
    return;
  }

  if (apply)
    out << con.paint(Color::kRed, "APPLY-Modus")
        << " — Config wird aus der DB neu gerendert und angewendet.\n\n";
  else
    out << con.paint(Color::kYellow, "Vorschau (Dry-Run)")
        << " — es werden KEINE Änderungen vorgenommen. Mit --apply reparieren.\n\n";
  out.flush();

  // One deadline shared by the whole chain, not a fresh one per step.
  const CallContext ctx = CallContext::with_timeout(kRepairDeadline);
  if (!first.empty() && first != "all") {
    auto step = findRepairer(*registry, first);
    // step is dereferenced next, so this relies on con.die not returning; the same holds for
    // report below.
    if (!step)
      con.die("Unbekannter Reparatur-Schritt: " + first + " (── 'zorvikctl repair list' zeigt alle)");
    auto report = step->Run(ctx, !apply);
    if (!report) con.die(step->Name() + ": " + report.error().message());
    printReport(con, *report);
    return;
  }

  auto run = registry->RunAll(ctx, !apply);
  // Printed before the verdict and also when the chain broke off, since the closing message points
  // to the error above it.
  for (const auto& r : run.reports) printReport(con, r);
  out << '\n';
  if (run.completed)
    out << con.paint(Color::kGreen, kMarkOk) << " Repair-Kette vollständig durchlaufen.\n";
  else
    out << con.paint(Color::kRed, kMarkFail)
        << " Repair-Kette abgebrochen (infrastruktureller Fehler oben) — Ursache beheben und "
           "erneut ausführen.\n";
}

}  // namespace zorvik::ctl
