#!/usr/bin/env bash
# Builds the Debian package zorvik_<version>_<arch>.deb: both programs, the
# service unit, the environment file's template and the folders the server
# writes. Without arguments it makes an optimised build of its own (in
# build/, JOBS caps the compilers); the test command hands it the test
# build's programs instead.
#
#   --api PATH --ctl PATH   package these programs, build nothing
#   --out DIR               where the package goes (default: the checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

api='' ctl='' out=$root
while (($#)); do
  case $1 in
    --api) api=$2; shift 2 ;;
    --ctl) ctl=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "package.sh: unknown argument \"$1\"" >&2; exit 2 ;;
  esac
done
if [[ -z $api && -z $ctl ]]; then
  bash scripts/build.sh zorvik-api zorvikctl
  api=$root/build/src/cmd/server/zorvik-api
  ctl=$root/build/src/cmd/zorvikctl/zorvikctl
elif [[ -z $api || -z $ctl ]]; then
  echo "package.sh: --api and --ctl go together" >&2
  exit 2
fi
for f in "$api" "$ctl"; do
  [[ -x $f ]] || { echo "package.sh: $f is no program" >&2; exit 1; }
done

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' src/base/process.h)
[[ -n $version ]] || { echo "package.sh: no version in src/base/process.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
pkg=$work/pkg
umask 022

install -d "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/usr/share/zorvik" \
  "$pkg/usr/share/doc/zorvik" "$pkg/etc/zorvik/extensions" "$pkg/var/lib/zorvik/extensions" \
  "$pkg/DEBIAN"
# As dh_strip does: no symbols, no notes of the compiler.
for f in "$api" "$ctl"; do
  strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    -o "$pkg/usr/bin/$(basename "$f")" "$f"
  chmod 0755 "$pkg/usr/bin/$(basename "$f")"
done
install -m 0644 packaging/zorvik-api.service "$pkg/lib/systemd/system/zorvik-api.service"
install -m 0644 packaging/api.env.template "$pkg/usr/share/zorvik/api.env.template"
install -m 0644 packaging/copyright "$pkg/usr/share/doc/zorvik/copyright"
install -m 0644 README.md "$pkg/usr/share/doc/zorvik/README.md"
{
  echo "zorvik ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- zorvik maintainers <maintainers@zorvik.example>  $(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$pkg/usr/share/doc/zorvik/changelog.gz"
chmod 0644 "$pkg/usr/share/doc/zorvik/changelog.gz"
for s in postinst prerm postrm; do install -m 0755 "packaging/$s" "$pkg/DEBIAN/$s"; done

# dpkg-shlibdeps reads the package's name from a debian/control.
mkdir -p "$work/src/debian"
printf 'Source: zorvik\n\nPackage: zorvik\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$pkg/usr/bin/zorvik-api" "$pkg/usr/bin/zorvikctl" |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: zorvik
Version: $version
Architecture: $arch
Maintainer: zorvik maintainers <maintainers@zorvik.example>
Installed-Size: $size
Depends: $shlibs, adduser
Recommends: postgresql
Section: admin
Priority: optional
Homepage: https://zorvik.example/
Description: web hosting control panel (management API and zorvikctl)
 zorvik-api keeps the panel's state in PostgreSQL, serves its JSON REST API
 and runs the background workers; it changes managed servers only through
 the agent on each. zorvikctl is the administrator's tool on the panel host.
 .
 The environment file /etc/zorvik/api.env is created on the first
 installation with a generated JWT_SECRET; set the database there.
CONTROL

mkdir -p "$out"
deb=$out/zorvik_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
