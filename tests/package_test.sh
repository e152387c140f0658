#!/usr/bin/env bash
# The Debian package of the test build's programs: its contents, lintian,
# the unit, and the maintainer scripts against a temporary root.
#   package_test.sh SOURCE_DIR ZORVIK_API ZORVIKCTL
set -euo pipefail
src=$1 api=$2 ctl=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

deb=$(bash "$src/scripts/package.sh" --api "$api" --ctl "$ctl" --out "$work")
[[ -f $deb ]] || { echo "FAIL: no package" >&2; exit 1; }
version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$src/src/base/process.h")
[[ $(basename "$deb") == "zorvik_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "package name $(basename "$deb")"

# --- fields and files ------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zorvik ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Recommends) == postgresql ]] || fail "Recommends: $(field Recommends)"
for lib in libc6 libpq5 libssl3 libstdc++6; do
  grep -q "\b$lib (" <<<"$(field Depends)" || fail "Depends lacks $lib: $(field Depends)"
done

listing=$(dpkg-deb -c "$deb")
has() { # mode-prefix path
  grep -qE "^$1 root/root .* \./${2#/}/?\$" <<<"$listing" || fail "no $2 ($1) in the package"
}
has -rwxr-xr-x /usr/bin/zorvik-api
has -rwxr-xr-x /usr/bin/zorvikctl
has -rw-r--r-- /lib/systemd/system/zorvik-api.service
has -rw-r--r-- /usr/share/zorvik/api.env.template
has -rw-r--r-- /usr/share/doc/zorvik/copyright
has drwxr-xr-x /etc/zorvik/extensions
has drwxr-xr-x /var/lib/zorvik/extensions
grep -q 'etc/zorvik/api.env$' <<<"$listing" && fail "the package ships /etc/zorvik/api.env"

control=$work/control
dpkg-deb -e "$deb" "$control"
for s in postinst prerm postrm; do
  [[ -x $control/$s ]] || fail "no maintainer script $s"
done
# The environment file is the installation's, never a conffile.
if [[ -e $control/conffiles ]] && grep -q api.env "$control/conffiles"; then
  fail "api.env is a conffile"
fi

# --- lintian: errors fail; the warnings left are known -----------------------
if command -v lintian >/dev/null; then
  tags=$(lintian --allow-root --tag-display-limit 0 "$deb" 2>&1 || true)
  echo "$tags"
  grep -q '^E: ' <<<"$tags" && fail "lintian errors"
  unknown=$(grep '^W: ' <<<"$tags" | grep -vE 'no-manual-page \[usr/bin/(zorvik-api|zorvikctl)\]' || true)
  [[ -z $unknown ]] || fail "lintian warnings not accounted for: $unknown"
else
  fail "lintian is not installed (scripts/setup.sh test)"
fi

# --- the unit -----------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/zorvik-api.service
for want in Type=notify EnvironmentFile=/etc/zorvik/api.env ExecStart=/usr/bin/zorvik-api \
  Restart=on-failure RestartSec=5 SyslogIdentifier=zorvik-api StandardOutput=journal \
  LimitNOFILE=65536 TimeoutStopSec=60 NoNewPrivileges=yes ProtectSystem=strict \
  "ReadWritePaths=/etc/zorvik/extensions /var/lib/zorvik" PrivateTmp=yes ProtectHome=yes \
  User=zorvik LogRateLimitIntervalSec=1s LogRateLimitBurst=50000; do
  grep -qxF "$want" "$unit" || fail "unit lacks $want"
done
# A start without its configuration ends with the status the unit does not
# restart; a start that may mend itself (here: no database) is retried.
prevented=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
[[ $prevented =~ ^[0-9]+$ ]] || fail "unit names no exit status a restart cannot mend: '$prevented'"
status=0
env -i DB_USER=x "$root/usr/bin/zorvik-api" >"$work/noconfig.log" 2>&1 || status=$?
[[ $status == "$prevented" ]] || fail "a start without DB_HOST exited $status, not $prevented"
grep -q '"msg":"failed to load configuration".*DB_HOST' "$work/noconfig.log" ||
  fail "no configuration error logged: $(cat "$work/noconfig.log")"
status=0
env -i DB_HOST=127.0.0.1 DB_PORT=1 DB_USER=x DB_PASSWORD=x DB_NAME=x JWT_SECRET=x \
  "$root/usr/bin/zorvik-api" >"$work/nodb.log" 2>&1 || status=$?
[[ $status == 1 ]] || fail "a start without a database exited $status, not 1"
# The stop budget of the program (10 s + 30 s + 5 s) fits in the unit's.
stop=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
((stop > 45)) || fail "TimeoutStopSec=$stop leaves no room for the stop"
if systemd-analyze --version >/dev/null 2>&1; then
  # The host's systemd reads the unit; its program is not installed here,
  # so a copy starts the one packaged.
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/bin/zorvik-api\$|ExecStart=$root/usr/bin/zorvik-api|" "$unit" \
    >"$work/unit/zorvik-api.service"
  verify=$(systemd-analyze verify --man=no "$work/unit/zorvik-api.service" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
else
  echo "systemd-analyze is not installed: the unit's options are checked above only"
fi

# --- the maintainer scripts against the temporary root -------------------------
env=$root/etc/zorvik/api.env
# As dpkg runs them; deb-systemd-helper refuses to run otherwise.
export DPKG_MAINTSCRIPT_PACKAGE=zorvik
DPKG_ROOT=$root sh "$control/postinst" configure "" || fail "postinst failed"
if [[ -f $env ]]; then
  [[ $(stat -c %a "$env") == 600 ]] || fail "api.env mode $(stat -c %a "$env")"
  grep -qE '^JWT_SECRET=[0-9a-f]{64}$' "$env" || fail "no 64-hex-digit JWT_SECRET"
  # Every other line is the template's.
  diff <(grep -v '^JWT_SECRET=' "$env") \
    <(grep -v '^#JWT_SECRET=$' "$root/usr/share/zorvik/api.env.template") >/dev/null ||
    fail "api.env differs from the template beyond its secret"
  # Lines both readers read alike: a comment, a blank, or NAME=value with
  # no quote, backslash or white space in the value.
  bad=$(grep -vE '^(#.*|[A-Z][A-Z0-9_]*=[^"'"'"'\\[:space:]]*)?$' "$env" || true)
  [[ -z $bad ]] || fail "lines the two readers may read differently: $bad"
  cp -p "$env" "$work/first"
  DPKG_ROOT=$root sh "$control/postinst" configure "$version" || fail "second postinst failed"
  cmp -s "$env" "$work/first" || fail "a second run changed api.env"
  echo "DB_HOST=db.internal" >>"$env"
  cp -p "$env" "$work/edited"
  DPKG_ROOT=$root sh "$control/postinst" configure "$version" || fail "third postinst failed"
  cmp -s "$env" "$work/edited" || fail "a run after an edit changed api.env"
  [[ $(stat -c %a "$env") == 600 ]] || fail "api.env mode after runs $(stat -c %a "$env")"
else
  fail "postinst made no api.env"
fi
# The enablement an operator makes (systemctl enable) and an installed
# extension: a remove keeps both, a purge takes both.
wants=$root/etc/systemd/system/multi-user.target.wants
grep -qxF /etc/systemd/system/multi-user.target.wants/zorvik-api.service \
  "$root/var/lib/systemd/deb-systemd-helper-enabled/zorvik-api.service.dsh-also" ||
  fail "postinst recorded no enablement link"
[[ ! -e $wants/zorvik-api.service ]] || fail "postinst enabled the unit"
mkdir -p "$wants" "$root/etc/zorvik/extensions/demo" "$root/var/lib/zorvik/extensions/demo"
ln -s /lib/systemd/system/zorvik-api.service "$wants/zorvik-api.service"
echo '{"name":"demo"}' >"$root/etc/zorvik/extensions/demo/manifest.json"
DPKG_ROOT=$root sh "$control/postrm" remove || fail "postrm remove failed"
[[ -f $env ]] || fail "remove took api.env"
[[ -L $wants/zorvik-api.service ]] || fail "remove took the enablement link"
[[ -f $root/etc/zorvik/extensions/demo/manifest.json ]] || fail "remove took an extension"
DPKG_ROOT=$root sh "$control/postrm" purge || fail "postrm purge failed"
[[ ! -e $env ]] || fail "purge left api.env"
[[ ! -e $root/var/lib/zorvik ]] || fail "purge left /var/lib/zorvik"
[[ ! -L $wants/zorvik-api.service ]] || fail "purge left the enablement link"
[[ ! -e $root/var/lib/systemd/deb-systemd-helper-enabled/zorvik-api.service.dsh-also ]] ||
  fail "purge left the enablement record"
if [[ -d $root/etc/zorvik/extensions ]]; then
  [[ -z $(ls -A "$root/etc/zorvik/extensions") ]] || fail "purge left installed extensions"
fi

((failures == 0)) || { echo "$failures failure(s)" >&2; exit 1; }
echo "package test passed"
