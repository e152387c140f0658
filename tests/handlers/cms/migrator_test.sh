#!/usr/bin/env bash
# The migrator plugin on a real WordPress (Debian's packages): a MariaDB of
# its own in a temporary folder, WordPress installed into it, the plugin
# activated and served by PHP's built-in server on loopback. Pairing stores
# the secret's hash; info and package answer only with the secret; the
# package holds a dump that restores with the same row counts and leaves
# out the excluded paths; unpairing locks the endpoint again.
#
#   migrator_test.sh <plugin folder>
set -euo pipefail

plugin_src=$1
work=$(mktemp -d /tmp/zorvik-migrator-test.XXXXXX)
db_pid=
web_pid=
cleanup() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null || true
  [ -n "$db_pid" ] && kill "$db_pid" 2>/dev/null || true
  [ -n "$db_pid" ] && wait "$db_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_eq() {  # what, got, want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

# --- the database ------------------------------------------------------------
sock=$work/mysql.sock
mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
  --datadir="$work/db" --user="$(id -un)" >"$work/install-db.log" 2>&1 ||
  { cat "$work/install-db.log"; fail "mariadb-install-db"; }
mariadbd --no-defaults --datadir="$work/db" --socket="$sock" --skip-networking \
  --user="$(id -un)" --pid-file="$work/mysqld.pid" --log-error="$work/mysqld.err" \
  >"$work/mysqld.out" 2>&1 &
db_pid=$!
sql() { mariadb --no-defaults --socket="$sock" -uroot -N -B "$@"; }
for _ in $(seq 1 300); do
  sql -e 'SELECT 1' >/dev/null 2>&1 && break
  kill -0 "$db_pid" 2>/dev/null || { cat "$work/mysqld.err"; fail "mariadbd ended"; }
  sleep 0.1
done
sql -e 'CREATE DATABASE wp; CREATE DATABASE restored' || fail "create databases"

# --- WordPress -----------------------------------------------------------------
root=$work/site
mkdir -p "$root"
cp -rL /usr/share/wordpress/. "$root/"
rm -f "$root/.htaccess" "$root/wp-config.php"
cat >"$root/wp-config.php" <<EOF
<?php
define('DB_NAME', 'wp');
define('DB_USER', 'root');
define('DB_PASSWORD', '');
define('DB_HOST', 'localhost:$sock');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
define('DISABLE_WP_CRON', true);
\$table_prefix = 'wp_';
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
EOF
mkdir -p "$root/wp-content/plugins/zorvik-migrator"
cp "$plugin_src/zorvik-migrator.php" "$plugin_src/readme.txt" "$root/wp-content/plugins/zorvik-migrator/"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
site=http://127.0.0.1:$port

# A PHP snippet run inside the installed WordPress.
wp_php() {
  local code=$1
  printf '<?php\n$_SERVER["HTTP_HOST"] = "127.0.0.1:%s";\nrequire "%s/wp-load.php";\n%s\n' \
    "$port" "$root" "$code" >"$work/snippet.php"
  php "$work/snippet.php"
}

printf '<?php\ndefine("WP_INSTALLING", true);\n$_SERVER["HTTP_HOST"] = "127.0.0.1:%s";\nrequire "%s/wp-load.php";\nrequire ABSPATH . "wp-admin/includes/upgrade.php";\nwp_install("Quelle", "admin", "admin@example.com", true, "", "pw-Quelle-1");\nupdate_option("siteurl", "%s"); update_option("home", "%s");\n' \
  "$port" "$root" "$site" "$site" >"$work/install.php"
# Its welcome mail finds no mailer here; that is all it complains about.
php "$work/install.php" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "wp_install"; }
out=$(wp_php 'require_once ABSPATH . "wp-admin/includes/plugin.php"; $r = activate_plugin("zorvik-migrator/zorvik-migrator.php"); echo is_wp_error($r) ? $r->get_error_message() : "active";')
expect_eq "activation" "$out" "active"

# Rows across several batches, NULLs, numbers, quotes and a generated column.
sql wp -e "CREATE TABLE extra (id INT PRIMARY KEY, note VARCHAR(50) NULL, n INT, twice INT AS (n * 2) VIRTUAL) ENGINE=InnoDB;
  CREATE TABLE nokey (a INT, b TEXT) ENGINE=InnoDB;
  CREATE VIEW extra_view AS SELECT id FROM extra;"
sql wp -e "INSERT INTO extra (id, note, n) SELECT seq, IF(seq % 7 = 0, NULL, CONCAT('it''s \\\\ row ', seq, '\n')), seq FROM seq_1_to_1234;
  INSERT INTO nokey SELECT seq % 3, 'x' FROM seq_1_to_1001;" || fail "fill tables"

# Paths that stay out of a package, and one that goes in.
mkdir -p "$root/wp-content/cache/page" "$root/wp-content/uploads/backwpup-abc123-backups" \
  "$root/wp-content/uploads/2024" "$root/.git"
echo cached >"$root/wp-content/cache/page/index.html"
echo archive >"$root/wp-content/uploads/backwpup-abc123-backups/site.zip"
echo head >"$root/.git/HEAD"
echo picture >"$root/wp-content/uploads/2024/photo.jpg"

# --- pairing ---------------------------------------------------------------------
secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
code() {  # panel, padded?
  local raw
  raw=$(printf '{"job":7,"panel":"%s","secret":"%s"}' "$1" "$secret" | base64 -w0 | tr '+/' '-_')
  [ "$2" = padded ] && echo "$raw" || echo "${raw%%=*}"
}
pair() { wp_php "\$n = zorvik_migrator_pair('$1'); echo \$n[0], ' ', \$n[1];"; }
out=$(pair "$(code http://panel.example padded)")
expect_eq "http panel" "$out" "error Pairing code does not contain a valid HTTPS panel address."
out=$(pair "not base64 !")
expect_eq "undecodable" "$out" "error Pairing code invalid (cannot be decoded)."
out=$(pair "$(printf '{"job":7}' | base64 -w0)")
expect_eq "incomplete" "$out" "error Pairing code incomplete."
expect_eq "nothing stored" "$(wp_php 'echo get_option("zorvik_migrator_secret", "none");')" "none"
# The panel is unreachable (nothing listens on port 9): the pairing stands.
for form in padded unpadded; do
  out=$(pair "$(code https://127.0.0.1:9 "$form")")
  case $out in "info Paired."*) ;; *) fail "pairing ($form): $out" ;; esac
done
expect_eq "stored hash" "$(wp_php 'echo get_option("zorvik_migrator_secret");')" \
  "$(printf '%s' "$secret" | sha256sum | cut -d' ' -f1)"
expect_eq "stored job" "$(wp_php 'echo get_option("zorvik_migrator_job_id"), " ", get_option("zorvik_migrator_panel_url");')" \
  "7 https://127.0.0.1:9"
expect_eq "not autoloaded" "$(sql wp -e "SELECT autoload FROM wp_options WHERE option_name = 'zorvik_migrator_secret'")" "no"

# --- the endpoint -------------------------------------------------------------------
mkdir -p "$work/tmp"
TMPDIR=$work/tmp php -S "127.0.0.1:$port" -t "$root" >"$work/web.log" 2>&1 &
web_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$site/wp-login.php" && break
  sleep 0.1
done
status() { curl -s -o "$work/body" -w '%{http_code}' --max-time 60 "$@"; }

expect_eq "no secret" "$(status "$site/?zorvik_migrate=info")" 401
expect_eq "401 body" "$(cat "$work/body")" '{"error":"unauthorized"}'
# The last digit changed, whatever it was.
wrong=${secret%?}$([ "${secret: -1}" = 0 ] && echo 1 || echo 0)
expect_eq "wrong secret" "$(status -H "Authorization: Bearer $wrong" "$site/?zorvik_migrate=info")" 401
expect_eq "unknown action" "$(status -H "Authorization: Bearer $secret" "$site/?zorvik_migrate=other")" 400
expect_eq "unknown body" "$(cat "$work/body")" '{"error":"unknown_action"}'
expect_eq "query token, capitals" "$(status "$site/?zorvik_migrate=INFO&token=$secret")" 200
expect_eq "lower-case bearer" "$(status -H "Authorization: bearer $secret" "$site/?zorvik_migrate=info")" 200
php -r '
  $i = json_decode(file_get_contents($argv[1]), true);
  $keys = implode(",", array_keys($i));
  if ($keys !== "plugin_version,site_url,home_url,wp_version,php_version,db_prefix,db_bytes,files_bytes,multisite,abspath") { fwrite(STDERR, "keys $keys\n"); exit(1); }
  if ($i["plugin_version"] !== "1.1.0" || $i["home_url"] !== $argv[2] || $i["db_prefix"] !== "wp_") { fwrite(STDERR, "values\n"); exit(1); }
  if (!is_int($i["db_bytes"]) || $i["db_bytes"] <= 0 || !is_int($i["files_bytes"]) || $i["files_bytes"] <= 0 || $i["multisite"] !== false) { fwrite(STDERR, "sizes\n"); exit(1); }
' "$work/body" "$site" || fail "info record: $(cat "$work/body")"

curl -s -D "$work/headers" -o "$work/package.zip" --max-time 120 \
  -H "Authorization: Bearer $secret" "$site/?zorvik_migrate=package" || fail "package request"
grep -qi '^X-Zorvik-Migrator: 1.1.0' "$work/headers" || fail "version header: $(cat "$work/headers") $(head -c 300 "$work/package.zip")"
grep -qi '^Content-Type: application/zip' "$work/headers" || fail "content type"
grep -qi 'filename="zorvik-package.zip"' "$work/headers" || fail "file name"

php -r '
  $z = new ZipArchive();
  if ($z->open($argv[1]) !== true) { fwrite(STDERR, "not a zip\n"); exit(1); }
  $names = array();
  for ($i = 0; $i < $z->numFiles; $i++) $names[$z->getNameIndex($i)] = true;
  $want = array("database.sql", "wp-load.php", "wp-content/cache/", ".git/", "wp-content/uploads/2024/photo.jpg",
                "wp-content/plugins/zorvik-migrator/zorvik-migrator.php");
  foreach ($want as $n) if (!isset($names[$n])) { fwrite(STDERR, "missing $n\n"); exit(1); }
  foreach (array_keys($names) as $n) {
    if (strpos($n, "wp-content/cache/page") === 0 || strpos($n, "backwpup") !== false || strpos($n, ".git/HEAD") !== false || strpos($n, "zorvik-db-") !== false) {
      fwrite(STDERR, "excluded path present: $n\n"); exit(1);
    }
  }
  if ($z->getNameIndex(0) !== "database.sql") { fwrite(STDERR, "dump not first\n"); exit(1); }
  file_put_contents($argv[2], $z->getFromName("database.sql"));
' "$work/package.zip" "$work/database.sql" || fail "package contents"

# The dump's form and its restore.
head -3 "$work/database.sql" | tr '\n' '|' | grep -qx -- '-- zorvik Migrator SQL-Dump|SET NAMES utf8mb4;|SET FOREIGN_KEY_CHECKS=0;|' ||
  fail "dump head: $(head -3 "$work/database.sql")"
expect_eq "dump tail" "$(tail -1 "$work/database.sql")" "SET FOREIGN_KEY_CHECKS=1;"
expect_eq "one insert a row" "$(grep -c '^INSERT INTO `extra` ' "$work/database.sql")" 1234
grep -q "^INSERT INTO \`extra\` (\`id\`,\`note\`,\`n\`) VALUES ('7',NULL,'7');$" "$work/database.sql" ||
  fail "NULL and number form"
grep -q 'extra_view' "$work/database.sql" && fail "a view was dumped"
sql restored <"$work/database.sql" || fail "restore"
for t in $(sql wp -e "SHOW FULL TABLES WHERE Table_type = 'BASE TABLE'" | cut -f1); do
  expect_eq "rows of $t" "$(sql restored -e "SELECT count(*) FROM \`$t\`")" "$(sql wp -e "SELECT count(*) FROM \`$t\`")"
done
expect_eq "restored text" "$(sql restored -e "SELECT concat(note, '|', twice) FROM extra WHERE id = 8")" \
  "$(sql wp -e "SELECT concat(note, '|', twice) FROM extra WHERE id = 8")"

# Nothing of the package stays behind, on the site or in the temporary folder.
expect_eq "left in the temporary folder" "$(ls -A "$work/tmp")" ""
[ -e "$root/wp-content/zorvik-migrator-tmp" ] && fail "a working folder below the site"

# --- unpairing ------------------------------------------------------------------------
out=$(wp_php '$n = zorvik_migrator_unpair(); echo $n[0], " ", $n[1];')
expect_eq "unpair" "$out" "success Pairing removed."
expect_eq "after unpairing" "$(status -H "Authorization: Bearer $secret" "$site/?zorvik_migrate=info")" 401
echo "migrator: ok"
