#!/usr/bin/env bash
# Source rules that no compiler checks. Each block below is independent:
# it prints what breaks its rule and marks the run failed. Run from
# anywhere; exits non-zero when any rule fails.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0

# rule <name> <message> <output of the search>: a non-empty search fails.
rule() {
  local name=$1 message=$2 found=$3
  [[ -z "$found" ]] && return 0
  echo "check-source: $name: $message" >&2
  echo "$found" >&2
  status=1
}

# --- no detached threads ------------------------------------------------------
# A detached thread outlives whatever stops its owner; every thread in src/
# is owned and joined.
rule no-detach "a thread is detached; own it and join it when its owner stops" \
  "$(grep -rnE '\.detach\(\)|\bdetach\(\)' src --include='*.cpp' --include='*.h' || true)"

# --- no borrowed Services -------------------------------------------------------
# A member that names Services by reference or by value either dangles once
# app::Run returns or misses what is published later; hold the shared_ptr.
# A reference that names what the object's own pointer holds
# (`= *hold_;`) is allowed.
rule services-held "Services kept by reference or copy; hold std::shared_ptr<const Services>" \
  "$(grep -rnE '^\s*(const\s+)?(services::)?Services\s*&?\s+\w+_\s*(;|\{)' src --include='*.h' --include='*.cpp' || true)"

exit "$status"
