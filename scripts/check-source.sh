#!/usr/bin/env bash
# Rules on the source that the compiler cannot check. Each rule is a block
# of its own: a name, the files it reads and the lines it refuses. Add a
# rule by adding a block; every rule runs, and the script fails when any
# rule found something.
#
#   scripts/check-source.sh [root]    (root defaults to the checkout)
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2
failed=0

# refuse NAME PATTERN PATHS... [-- EXCLUDED FILES...]
# Fails the run when a line under PATHS matches the extended regular
# expression PATTERN; comment lines (//) do not count. An excluded name
# ending in / is a directory.
refuse() {
  local name=$1 pattern=$2
  shift 2
  local paths=() excluded=()
  while (($#)); do
    if [[ $1 == -- ]]; then
      shift
      excluded=("$@")
      break
    fi
    paths+=("$1")
    shift
  done
  local args=(-rnE --include=*.cpp --include=*.h)
  local f
  for f in "${excluded[@]}"; do
    if [[ $f == */ ]]; then args+=(--exclude-dir="${f%/}"); else args+=(--exclude="$f"); fi
  done
  local hits
  hits=$(grep "${args[@]}" -e "$pattern" "${paths[@]}" 2>/dev/null |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
  if [[ -n $hits ]]; then
    echo "check-source: $name"
    echo "$hits" | sed 's/^/  /'
    failed=1
  fi
}

# Rule: a handler answers a failure through handlers/common/answer.h only.
refuse "c.fail( outside handlers/common/answer.cpp" \
  '\bc\.fail\(' src/handlers -- answer.cpp

# Rule: an error's text reaches a 5xx answer through shown()
# (handlers/common/answer.h), which keeps a database statement's own text on
# the log line.
refuse "an error's message() in a 5xx answer (pass it through shown())" \
  '\{ ?5[0-9][0-9], [^}]*\.message\(\)' src/handlers

# Rule: no result is dropped by a cast in a handler; a failure the route
# goes on after is logged through best_effort() (handlers/common/answer.h).
refuse "(void) drop of a result in src/handlers" \
  '\(void\)[[:space:]]*[A-Za-z_:*(]' src/handlers

# Rule: no detached threads. A detached thread outlives whatever stops its
# owner; every thread in src/ is owned and joined.
refuse "a detached thread in src/ (own it and join it when its owner stops)" \
  '\.detach\(\)' src

# Rule: no borrowed Services. A member that names Services by reference or
# by value dangles once app::Run returns or misses what is published later;
# hold the shared_ptr. A reference to what the object's own pointer holds
# (`= *hold_;`) is allowed.
refuse "Services kept by reference or copy (hold std::shared_ptr<const Services>)" \
  '^[[:space:]]*(const[[:space:]]+)?(services::)?Services[[:space:]]*&?[[:space:]]+[A-Za-z0-9_]+_[[:space:]]*(;|\{)' src

# Rule: a handler settles whose object it is, which plan applies and which
# agent serves it through handlers/common (customer_scope.h, object_scope.h):
# no caller-customer lookup of its own, no agent of a server taken from the
# resolver by hand.
refuse "a caller-customer lookup outside handlers/common (customerRowOfUser, callerCustomer)" \
  'Customer::user_id' src/handlers -- common/
refuse "ForServer( outside handlers/common (objectAgent, serverAgent)" \
  '(\.|->)ForServer\(' src/handlers -- common/

# Rule: the toolkits share one core. No run of 10 or more lines, equal once
# white space is ignored (blank lines left out), stands in a joomla_* and in
# a wordpress_* file of src/handlers/cms: a flow both do is written once.
twin_runs() {
  local dir=src/handlers/cms j w
  [[ -d $dir ]] || return 0
  local hits=""
  for j in "$dir"/joomla_*.cpp "$dir"/joomla_*.h; do
    [[ -f $j ]] || continue
    for w in "$dir"/wordpress_*.cpp "$dir"/wordpress_*.h; do
      [[ -f $w ]] || continue
      hits+=$(awk -v min=10 '
        { line = $0; gsub(/[[:space:]]+/, "", line) }
        line == "" { next }
        FILENAME == fa { a[++n] = line; an[n] = FNR; next }
        { b[++m] = line; bn[m] = FNR }
        END {
          for (i = 1; i + min - 1 <= n; i++) {
            key = a[i]; for (k = 1; k < min; k++) key = key "\n" a[i + k]
            at[key] = at[key] " " i
          }
          for (p = 1; p + min - 1 <= m; p++) {
            key = b[p]; for (k = 1; k < min; k++) key = key "\n" b[p + k]
            if (!(key in at)) continue
            c = split(substr(at[key], 2), starts, " ")
            for (s = 1; s <= c; s++) {
              i = starts[s] + 0
              if (i > 1 && p > 1 && a[i - 1] == b[p - 1]) continue
              len = min
              while (i + len <= n && p + len <= m && a[i + len] == b[p + len]) len++
              printf "%s:%d ~ %s:%d (%d lines)\n", fa, an[i], FILENAME, bn[p], len
            }
          }
        }' fa="$j" "$j" "$w")
      [[ -n $hits && ${hits: -1} != $'\n' ]] && hits+=$'\n'
    done
  done
  if [[ -n $hits ]]; then
    echo "check-source: a run of 10 or more lines shared by a joomla_* and a wordpress_* file of src/handlers/cms ($(printf '%s' "$hits" | grep -c .) runs)"
    printf '%s' "$hits" | sed 's/^/  /'
    failed=1
  fi
}
twin_runs
# refuse_reads NAME AWK PATHS... [-- EXCLUDED DIRECTORIES...]
# The same for a rule that reads across lines: the awk program sees every
# file under PATHS (but the excluded directories) and prints "file:line:
# text" for each hit.
refuse_reads() {
  local name=$1 program=$2
  shift 2
  local paths=() prune=()
  while (($#)); do
    if [[ $1 == -- ]]; then
      shift
      local d
      for d in "$@"; do prune+=(-path "${d%/}" -prune -o); done
      break
    fi
    [[ -e $1 ]] && paths+=("$1")
    shift
  done
  ((${#paths[@]})) || return 0
  local hits
  hits=$(find "${paths[@]}" "${prune[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 -r awk "$program" | sort)
  if [[ -n $hits ]]; then
    echo "check-source: $name"
    echo "$hits" | sed 's/^/  /'
    failed=1
  fi
}

# Rule: no silent 404. A db::find or db::first whose failure is answered goes through
# found() or answer_error() (handlers/common/answer.h), which tell a
# missing row from a failed read and log the latter. Refused: the test of
# the result followed by an answer with no is_not_found( in sight.
silent_404='
{ text[FILENAME, FNR] = $0; n[FILENAME] = FNR }
END {
  for (f in n) {
    for (i = 1; i <= n[f]; i++) {
      line = text[f, i]
      if (line ~ /^[[:space:]]*\/\// || line ~ /found\(/) continue
      if (line ~ /if \(!db::(find<|first\()/) { print f ":" i ":" line; continue }
      if (!match(line, /[A-Za-z_][A-Za-z0-9_]* *= *(.* \? *)?db::(find<|first\()/)) continue
      name = substr(line, RSTART, RLENGTH); sub(/ *=.*/, "", name)
      for (j = i; j <= i + 4 && j <= n[f]; j++) {
        if (!index(text[f, j], "if (!" name) && !index(text[f, j], "; !" name ")")) continue
        window = text[f, j] "\n" text[f, j + 1] "\n" text[f, j + 2]
        if (window !~ /is_not_found\(|answer_error\(/ && window ~ /answer|plain\(/) print f ":" j ":" text[f, j]
        break
      }
    }
  }
}'
refuse_reads "a db::find or db::first answered as missing without found() (a failed read is no 404)" \
  "$silent_404" src/handlers

# Rule: a failed count or list is never answered as success. A
# db::count or db::list read whose failure becomes a value (value_or(…), or
# "r ? *r : {}" on its result) would answer a zero or an empty list for a
# read that failed; the failure goes through answer_error() or found().
# Refused: .value_or( on the call itself (up to its semicolon), or on the
# name it was given within the next lines.
list_as_success='
{ text[FILENAME, FNR] = $0; n[FILENAME] = FNR }
END {
  for (f in n) {
    for (i = 1; i <= n[f]; i++) {
      line = text[f, i]
      if (line ~ /^[[:space:]]*\/\// || line !~ /db::(count|list)(<[^>]*>)?\(/) continue
      call = line
      for (j = i + 1; j <= i + 3 && j <= n[f] && call !~ /;[[:space:]]*$/; j++) call = call " " text[f, j]
      if (call ~ /db::(count|list)(<[^>]*>)?\(.*\)[[:space:]]*\.value_or\(/) { print f ":" i ":" line; continue }
      if (!match(line, /[A-Za-z_][A-Za-z0-9_]* *= *db::(count|list)/)) continue
      name = substr(line, RSTART, RLENGTH); sub(/ *=.*/, "", name)
      for (j = i + 1; j <= i + 8 && j <= n[f]; j++) {
        if (text[f, j] ~ /^[[:space:]]*\/\//) continue
        if (index(text[f, j], name ".value_or(") || index(text[f, j], name " ? *" name " :")) {
          print f ":" j ":" text[f, j]
          break
        }
      }
    }
  }
}'
refuse_reads "a failed db::count or db::list answered as a value (answer it through answer_error or found)" \
  "$list_as_success" src/handlers

# Rule: one binder of a request body, bindInto()/bodyAs() of
# handlers/common/answer.h, which takes the route's envelope and texts: no
# c.bind( and no json::bind of the body (c.body(), c.request().body or a
# name given c.body()) outside handlers/common, and no parse of the body.
request_bind='
{ text[FILENAME, FNR] = $0; n[FILENAME] = FNR }
END {
  for (f in n) {
    split("", names)
    for (i = 1; i <= n[f]; i++) {
      line = text[f, i]
      if (line ~ /^[[:space:]]*\/\//) continue
      if (match(line, /[A-Za-z_][A-Za-z0-9_]* *= *c\.body\(\)/)) {
        v = substr(line, RSTART, RLENGTH); sub(/ *=.*/, "", v); names[v] = 1
      }
      hit = line ~ /json::bind(_into)?(<.*>)?\(c\./ || line ~ /(^|[^A-Za-z0-9_])c\.bind[(<]/ ||
            line ~ /json::parse\(c\.(request\(\)\.body|body\(\))/
      if (!hit && match(line, /json::bind(_into)?(<.*>)?\(\*[A-Za-z_][A-Za-z0-9_]*/)) {
        a = substr(line, RSTART, RLENGTH); sub(/.*\(\*/, "", a); hit = (a in names)
      }
      if (hit) print f ":" i ":" line
    }
  }
}'
refuse_reads "a request body bound outside bindInto()/bodyAs() (handlers/common/answer.h)" \
  "$request_bind" src/handlers -- src/handlers/common/

# Rule: a 5xx names its cause. A handler gives a 5xx through
# answer_error(), found() or done() (with the failed call) or
# answer_failure() (with none), which log it once with method and path; an
# answer() or a local wrapper given a 5xx literal (an Answer or a bare
# status) or a 5xx constant of its file is refused.
named_5xx='
{ text[FILENAME, FNR] = $0; n[FILENAME] = FNR }
END {
  for (f in n) {
    split("", k5)
    k5["kInternalError"] = 1
    for (i = 1; i <= n[f]; i++) {
      line = text[f, i]
      if (match(line, /Answer +[A-Za-z_][A-Za-z0-9_]* *(= *(Answer *)?)?\{ *5[0-9][0-9] *,/)) {
        v = substr(line, RSTART, RLENGTH); sub(/^Answer +/, "", v); sub(/[ ={].*/, "", v); k5[v] = 1
      }
    }
    for (i = 1; i <= n[f]; i++) {
      line = text[f, i]
      if (line ~ /^[[:space:]]*\/\//) continue
      call = line
      if (line ~ /\($/ || line ~ /\( *c,$/) call = line " " text[f, i + 1]
      if (!match(call, /[A-Za-z_][A-Za-z0-9_:]*\( *c *, *[^,)]*/)) continue
      rest = call
      hit = 0
      while (match(rest, /[A-Za-z_][A-Za-z0-9_:]*\( *c *, *(Answer *)?(\{ *[0-9]+|[0-9]+ *,|[A-Za-z_][A-Za-z0-9_]*)/)) {
        m = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        fn = m; sub(/\(.*/, "", fn)
        if (fn ~ /(^|:)(answer_failure|answer_error|found|done|best_effort)$/) continue
        arg = m; sub(/^[^(]*\( *c *, */, "", arg); sub(/^Answer */, "", arg)
        if (arg ~ /^(\{ *)?5[0-9][0-9]/ || (arg in k5)) hit = 1
      }
      if (hit) print f ":" i ":" line
    }
  }
}
'
refuse_reads \
  "a 5xx answered without its cause logged (answer_error(), found(), done(), answer_failure())" \
  "$named_5xx" src/handlers


# Rule: a failure is logged once. answer_error(), found(), done() and
# answer_failure() write the error line themselves: no log::error( of its
# own in the lines just before one of them, in the same block.
logged_twice='
{ text[FILENAME, FNR] = $0; n[FILENAME] = FNR }
END {
  for (f in n) for (i = 1; i <= n[f]; i++) {
    line = text[f, i]
    if (line !~ /log::error\(/ || line ~ /^[[:space:]]*\/\//) continue
    match(line, /^[[:space:]]*/); indent = RLENGTH
    for (j = i; j <= i + 3 && j <= n[f]; j++) {
      t = text[f, j]
      if (j > i && t ~ /^[[:space:]]*}/) break
      match(t, /^[[:space:]]*/)
      if (RLENGTH != indent) continue
      if (t ~ /(answer_error|answer_failure)\(|(^|[^a-z_])(found|done)\(c,/) { print f ":" i ":" line; break }
    }
  }
}
'
refuse_reads "a failure logged twice (log::error( before the answer that logs it)" \
  "$logged_twice" src/handlers

# Rule: the plan gate takes the object's own subscription or the one the
# request names. A gate call given 0 (or the customer's first subscription
# by hand) charges whichever subscription comes first; only the routes
# below, which have no object and name no subscription, may do that.
gate_first_allowed=(
  # The runtime versions are the server's, not any object's.
  src/handlers/sites/site_apps.cpp
  # The spam filter follows the customer's first subscription, also for a
  # domain of another one.
  src/handlers/mail/spam_settings_handler.cpp
)
gate_first='
{ text[FILENAME, FNR] = $0; n[FILENAME] = FNR }
END {
  for (f in n) {
    skip = 0
    for (a in allowed) if (f == a) skip = 1
    if (skip) continue
    for (i = 1; i <= n[f]; i++) {
      line = text[f, i]
      if (line ~ /^[[:space:]]*\/\//) continue
      if (!match(line, /(quotaCheckSub|subscriptionGate|objectGate|objectRefusal|quotaRefusal|listGate|checkPackagePermission)\(/)) continue
      call = substr(line, RSTART)
      for (j = i + 1; j <= i + 3 && j <= n[f] && call !~ /;/; j++) call = call " " text[f, j]
      sub(/;.*/, "", call)
      if (call ~ /,[[:space:]]*0[[:space:]]*,/ || call ~ /getSubscriptionIDForCustomer\(/) print f ":" i ":" line
    }
  }
}'
gate_first_awk="BEGIN { $(for a in "${gate_first_allowed[@]}"; do printf 'allowed["%s"] = 1; ' "$a"; done) } $gate_first"
refuse_reads "a plan gate on subscription 0 or the customer's first (gate on the object's or the named one)" \
  "$gate_first_awk" src/handlers -- src/handlers/common/

exit "$failed"
