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
plant "error text in a 500" fails src/handlers/plans/planted.cpp \
  '    return answer_error(c, st.error(), {.log = "x", .internal = {500, st.error().message(), ""}});'
plant "error text in a 502" fails src/handlers/sites/planted.h \
  '  answer(c, {502, "agent: " + e.message(), "Agent-Aufruf fehlgeschlagen"});'
plant "shown error text in a 500" passes src/handlers/plans/planted.cpp \
  '    return answer_error(c, st.error(), {.log = "x", .internal = {500, shown(st.error()), ""}});'
plant "binder text in a 400" passes src/handlers/plans/planted.cpp \
  '  answer(c, {400, st.error().message(), ""});'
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
# A failed read answered as missing: every form by hand, and the ones that
# tell a missing row from a failure.
silent=$'  auto sub = db::find<S>(*db_, id);\n  if (!sub) return answer(c, kNotFound);'
plant "silent 404" fails src/handlers/plans/planted.cpp "$silent"
plant "silent 404 in a block" fails src/handlers/customers/planted.h \
  $'  auto p = db::find<models::Package>(db, id);\n  if (!p) {\n    answer(c, kPackageNotFound);\n    return false;\n  }'
plant "silent 404 on a later line" fails src/handlers/mail/planted.cpp \
  $'  auto box = db::find<Mailbox>(*db_, *id);\n  const auto raw = c.body();\n  if (!box || box->customer_id != cid)\n    return answer(c, kMailboxNotFound);'
plant "silent 404 of the read itself" fails src/handlers/plans/planted.cpp \
  '  if (!db::find<models::Package>(*db_, in.package_id)) return answer(c, kPackageNotFound);'
plant "silent 404 in an if with initialiser" fails src/handlers/sites/planted.cpp \
  $'  if (auto s = db::find<Site>(*db_, id); !s)\n    return answer(c, kSiteNotFound);'
plant "read through found()" passes src/handlers/plans/planted.cpp \
  $'  auto sub = found(c, db::find<S>(*db_, id), kLookup, {{"id", id}});\n  if (!sub) return;'
plant "missing told from failed" passes src/handlers/backup/planted.cpp \
  $'  auto s = db::find<S>(*db_, id);\n  if (!s) {\n    if (!db::is_not_found(s.error())) return answer_error(c, s.error(), kOn);\n    return answer(c, kNotFound);\n  }'
plant "answer_error tells them apart" passes src/handlers/plans/planted.cpp \
  $'  auto sub = db::find<S>(*db_, id);\n  if (!sub) return answer_error(c, sub.error(), lookup(sub.error(), kNotFound));'
plant "a read whose failure is no answer" passes src/handlers/sites/planted.cpp \
  $'  auto pkg = db::find<models::Package>(db, id);\n  if (!pkg) return wanted;'
plant "silent 404 in src/handlers/cms/" fails src/handlers/cms/planted.cpp "$silent"
plant "silent 404 of a db::first" fails src/handlers/plans/planted.cpp \
  $'  auto r = db::first(db, db::Query<R>().where_eq(&R::user_id, uid));\n  if (!r) return answer(c, kNoReseller);'
plant "db::first through found()" passes src/handlers/plans/planted.cpp \
  $'  auto r = found(c, db::first(db, q), kResellerLookup);\n  if (!r) return;'
plant "silent 404 outside handlers" passes src/services/planted.cpp "$silent"

# Each of the old ways to bind a request body, and the one binder.
plant "c.bind" fails src/handlers/servers/planted.cpp '  if (!c.bind(in, "Ungültige Anfrage")) return;'
plant "c.bind<T>" fails src/handlers/settings/planted.h '  auto in = c.bind<maintenanceRequest>("");'
plant "c.body() and json::bind" fails src/handlers/mail/planted.cpp \
  $'  const auto raw = c.body();\n  if (!raw) return;\n  auto req = json::bind<mailboxCreateRequest>(*raw);'
plant "json::bind_into of c.body()" fails src/handlers/settings/planted.cpp \
  $'  const auto raw = c.body();\n  if (auto st = json::bind_into(*raw, in); !st) return;'
plant "load_body() and value_or" fails src/handlers/backup/planted.cpp \
  $'  if (!c.load_body()) return;\n  auto in = json::bind<restoreReq>(c.body().value_or(""));'
plant "a local binder template" fails src/handlers/files/planted.h \
  $'template <class T>\nstd::optional<T> bindBody(http::Context& c) {\n  auto r = json::bind<T>(c.request().body);\n  return r ? std::optional<T>(*r) : std::nullopt;'
plant "the one binder" passes src/handlers/domains/planted.cpp \
  $'  auto in = bodyAs<dnsPatchReq>(c, kPlainBody);\n  if (!bindInto(c, req, {.message = kBadRequest, .envelope = Envelope::kPlain})) return;'
plant "json::bind of stored text" passes src/handlers/sites/planted.cpp \
  '  auto dbs = json::bind<std::vector<stagingDBInfo>>(s.staging_dbs);'
plant "json::bind of an agent reply" passes src/handlers/security/planted.cpp \
  $'  auto body = fetch(url);\n  auto v = json::bind<osvVulnDetail>(*body);'
plant "the binder in handlers/common" passes src/handlers/common/answer.h \
  '  auto r = json::bind<T>(c.request().body, on.present);'
plant "c.bind in src/handlers/cms/" fails src/handlers/cms/planted.cpp \
  '  if (!c.bind(in, "")) return;'


# A failed count or list is answered as a failure, never as a value.
for tc in \
  "a count read as 0|fails|  const int64_t total = db::count(*svc_.db, q).value_or(0);" \
  "a list read as empty|fails|  auto rows = db::list(*svc_.db, q);
  c.ok(rows ? *rows : std::vector<C>{});" \
  "a list logged, then read as empty|fails|  auto rows = db::list(db, q);
  best_effort(c, rows, \"failed to list backup jobs\");
  c.ok(toJobItems(rows.value_or(std::vector<BackupJob>{})));" \
  "a chain over lines read as empty|fails|  std::vector<models::Site> sites =
      db::list(*db_, db::Query<models::Site>().where_eq(&models::Site::subscription_id,
                                                        subscription_id))
          .value_or(std::vector<models::Site>{});" \
  "a typed count compared as 0|fails|  auto all = db::count<SecurityIncident>(db);
  if (all.value_or(0) > 0) return answer(c, kInUse);" \
  "a list answered through answer_error|passes|  auto rows = db::list(*db_, q);
  if (!rows) return answer_error(c, rows.error(), kListFailed);
  c.ok(*rows);" \
  "value_or on a query parameter|passes|  int64_t limit = text::parse_int(c.query(\"limit\")).value_or(30);" \
  "a comment|passes|  // db::count(*db_, q).value_or(0) is what this replaced"; do
  IFS="|" read -r name want _ <<<"$tc" || true
  line=${tc#*|*|}
  plant "$name" "$want" src/handlers/customers/planted.cpp "$line"
done
plant "a count read as 0 outside src/handlers" passes src/services/planted.cpp \
  '  const int64_t n = db::count(db, q).value_or(0);'


# A 5xx names its cause: answer_error()/found()/done() or answer_failure().
for tc in \
  "a 5xx literal|fails|  if (!st) return answer(c, {500, \"db error\", \"Internal Server Error\"});" \
  "a 5xx Answer literal in a plain envelope|fails|  answer(c, Answer{502, st.error().message(), \"x\"}, Envelope::kPlain);" \
  "a 5xx constant of the file|fails|constexpr Answer kDb{500, \"db error\", \"\"};
  if (!row) return answer(c, kDb);" \
  "a local wrapper given a 5xx constant|fails|constexpr Answer kInternal{500, \"internal server error\", \"\"};
  return plain(c, kInternal);" \
  "a call split over two lines|fails|  return answer(
      c, {503, \"no agent\", \"Kein Agent\"});" \
  "the common internal answer|fails|  answer(c, kInternalError);" \
  "a wrapper given a bare 5xx status|fails|  return sso::plain(c, 500, kNoAgent);" \
  "a wrapper given a bare 4xx status|passes|  return sso::plain(c, 410, kTokenGone);" \
  "a 4xx literal|passes|  return answer(c, {404, \"not found\", \"\"});" \
  "a 4xx constant|passes|constexpr Answer kGone{410, \"gone\", \"\"};
  return answer(c, kGone);" \
  "answer_error with its 5xx|passes|  if (!st) return answer_error(c, st.error(), {.log = \"x\", .internal = {500, \"db error\", \"\"}});" \
  "answer_failure|passes|  return answer_failure(c, \"no agent for the server\", {503, \"no agent\", \"x\"});" \
  "a comment|passes|  // answer(c, {500, \"x\", \"\"}) is what this replaced"; do
  IFS="|" read -r name want _ <<<"$tc" || true
  line=${tc#*|*|}
  plant "$name" "$want" src/handlers/mail/planted.cpp "$line"
done
plant "a 5xx outside src/handlers" passes src/services/planted.cpp '  answer(c, {500, "x", ""});'

plant "a body parsed outside the binder" fails src/handlers/extensions/planted.cpp \
  '  auto v = boost::json::parse(c.request().body, ec);'
plant "a failure logged twice" fails src/handlers/sites/planted.cpp \
  $'  if (!st) {\n    log::error("failed to save site", {{"error", st.error()}});\n    return answer_error(c, st.error(), kSave);\n  }'
plant "the log line of another failure (a rollback)" passes src/handlers/files/planted.cpp \
  $'  if (!st) {\n    if (auto undo = drop(); !undo)\n      log::error("agent rollback failed", {{"error", undo.error()}});\n    return answer_error(c, st.error(), kSave);\n  }'
plant "a log line of another block" passes src/handlers/sites/planted.cpp \
  $'  if (!a) {\n    log::error("first failed");\n  }\n  if (!done(c, st, kSave)) return;'

# The plan gate takes the object's or the named subscription.
for tc in \
  "a gate on subscription 0|fails|  if (!quotaCheckSub(c, *db_, *customer_id, 0, \"perm_catch_all\", \"\")) return;" \
  "a refusal on subscription 0|fails|  if (auto refusal = quotaRefusal(*db_, cust->id, 0, kPermManageDNS, \"\")) {" \
  "a gate split over lines|fails|  if (!objectGate(c, *db_, customer_id,
                  0, \"perm_uptime_monitor\", \"uptime\"))" \
  "a gate on the first subscription by hand|fails|  return checkPackagePermission(db, getSubscriptionIDForCustomer(db, id), key);" \
  "a list gate on subscription 0|fails|  auto subs = listGate(c, *db_, *customer_id, 0, \"mail_enabled\");" \
  "a gate on the object's subscription|passes|  if (!objectGate(c, *db_, *me, site->subscription_id, \"perm_uptime_monitor\", \"uptime\")) return;" \
  "a gate with a limit of 0 elsewhere|passes|  if (!quotaCheckSub(c, db, owner->template get<uint64_t>(0, 0),
                       site.subscription_id, \"\", T::every_limit))" \
  "a comment|passes|  // quotaCheckSub(c, *db_, id, 0, \"x\", \"\") is what this replaced"; do
  IFS="|" read -r name want _ <<<"$tc" || true
  line=${tc#*|*|}
  plant "$name" "$want" src/handlers/mail/planted.cpp "$line"
done
plant "a gate on subscription 0 on an allowed route" passes src/handlers/sites/site_apps.cpp \
  '  if (!quotaCheckSub(c, *db_, cust->id, 0, "perm_nodejs_python", "")) return;'
plant "a gate on subscription 0 in handlers/common" passes src/handlers/common/planted.cpp \
  '  return quotaCheckSub(c, db, customer_id, 0, perm_key, resource_key);'

exit "$bad"
