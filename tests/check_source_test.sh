#!/usr/bin/env bash
# scripts/check-source.sh passes on the tree as it is and fails on each
# planted fault, naming the file.
set -uo pipefail
root=$1
check=$root/scripts/check-source.sh
bad=0

if ! out=$(bash "$check" "$root"); then
  echo "the tree breaks a source rule:"
  echo "$out"
  bad=1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# plant NAME WANT FILE LINE: a tree holding only FILE with LINE in it.
plant() {
  local name=$1 want=$2 file=$3 line=$4
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/$(dirname "$file")"
  printf 'void f(http::Context& c) {\n%s\n}\n' "$line" >"$tmp/tree/$file"
  local out rc=0
  out=$(bash "$check" "$tmp/tree") || rc=$?
  if [[ $want == fails && ($rc -ne 1 || $out != *"$file"*) ]]; then
    echo "$name: want a failure naming $file, got rc=$rc: $out"
    bad=1
  elif [[ $want == passes && $rc -ne 0 ]]; then
    echo "$name: want a pass, got rc=$rc: $out"
    bad=1
  fi
}

plant "planted c.fail" fails src/handlers/sites/planted.cpp '  c.fail(400, "x", "y");'
plant "c.fail in a header" fails src/handlers/mail/planted.h '  return c.fail(404, "x", "");'
plant "dropped Status" fails src/handlers/domains/planted.cpp '  (void)db::update_id<Site>(*db_, 1, {});'
plant "dropped agent call" fails src/handlers/plans/planted.cpp '    (void) agent::DeleteMailbox(a, ctx, e);'
plant "c.fail inside answer.cpp" passes src/handlers/common/answer.cpp '  c.fail(a.status, a.error, a.message);'
plant "comment" passes src/handlers/sites/planted.cpp '  // c.fail( is not called here, nor (void)x();'
plant "outside handlers" passes src/http/planted.cpp '  c.fail(400, "x", "y");'
plant "answer" passes src/handlers/sites/planted.cpp '  answer(c, {400, "x", "y"});'
plant "caller-customer lookup" fails src/handlers/cms/planted.cpp \
  '  auto cust = db::first(*db_, db::Query<models::Customer>().where_eq(&models::Customer::user_id, me->user_id));'
plant "caller-customer lookup in a header" fails src/handlers/databases/planted.h \
  '    .where_eq(&Customer::user_id, uid);'
plant "customer lookup in handlers/common" passes src/handlers/common/customer_scope.cpp \
  '  return db::first(db, db::Query<models::Customer>().where_eq(&models::Customer::user_id, id));'
plant "ForServer through a pointer" fails src/handlers/sites/planted.cpp \
  '  auto agent = resolver_->ForServer(site.server_id);'
plant "ForServer through a reference" fails src/handlers/servers/planted.cpp \
  '  if (auto a = resolver.ForServer(s.id)) use(*a);'
plant "ForServer in handlers/common" passes src/handlers/common/object_scope.cpp \
  '  return resolver->ForServer(server_id);'
plant "ForServer outside handlers" passes src/services/fleet/planted.cpp \
  '  auto agent = svc_->resolver->ForServer(s.id);'
plant "a function named ...ForServer" passes src/handlers/settings/planted.cpp \
  '  services::SyncSRSForServer(*db, *resolver, id);'

# plant_twins NAME WANT FILE_A FILE_B N [SPACED]: a tree holding only the
# two files, both with the same N lines amid lines of their own; SPACED
# writes FILE_B's copy with other indentation and blank lines between.
plant_twins() {
  local name=$1 want=$2 a=$3 b=$4 n=$5 spaced=${6:-}
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/$(dirname "$a")" "$tmp/tree/$(dirname "$b")"
  local i
  {
    echo 'int only_in_a() {'
    for ((i = 0; i < n; i++)); do echo "  int v$i = f($i);"; done
    echo 'return 1; }'
  } >"$tmp/tree/$a"
  {
    echo 'int only_in_b() {'
    for ((i = 0; i < n; i++)); do
      if [[ -n $spaced ]]; then printf '\tint   v%d =f( %d );\n\n' "$i" "$i"; else echo "  int v$i = f($i);"; fi
    done
    echo 'return 2; }'
  } >"$tmp/tree/$b"
  local out rc=0
  out=$(bash "$check" "$tmp/tree") || rc=$?
  if [[ $want == fails && ($rc -ne 1 || $out != *"$a"* || $out != *"$b"*) ]]; then
    echo "$name: want a failure naming $a and $b, got rc=$rc: $out"
    bad=1
  elif [[ $want == passes && $rc -ne 0 ]]; then
    echo "$name: want a pass, got rc=$rc: $out"
    bad=1
  fi
}

plant_twins "ten shared lines" fails src/handlers/cms/joomla_x.cpp src/handlers/cms/wordpress_x.cpp 10
plant_twins "shared lines in a header and a source" fails \
  src/handlers/cms/joomla_x.h src/handlers/cms/wordpress_y.cpp 12
plant_twins "shared lines apart in white space only" fails \
  src/handlers/cms/joomla_x.cpp src/handlers/cms/wordpress_x.cpp 10 spaced
plant_twins "nine shared lines" passes src/handlers/cms/joomla_x.cpp src/handlers/cms/wordpress_x.cpp 9
plant_twins "shared with another toolkit" passes \
  src/handlers/cms/joomla_x.cpp src/handlers/cms/prestashop_x.cpp 12
plant_twins "twins outside handlers/cms" passes \
  src/handlers/sites/joomla_x.cpp src/handlers/sites/wordpress_x.cpp 12

exit "$bad"
