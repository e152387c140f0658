#!/usr/bin/env bash
# Installs the Debian packages of a set. Idempotent: packages already
# present are skipped without touching apt.
#
#   setup.sh        building and a local run (scripts/build.sh, run.sh,
#                   package.sh)
#   setup.sh test   that and what the tests and benchmarks run against
#                   (scripts/test.sh)
set -euo pipefail

# Building and running. Configuring reads tests/ and bench/ as well, so
# their libraries are here: one configuration for every build folder.
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libpq-dev postgresql-15 postgresql-client-15
  libssl-dev libcurl4-openssl-dev libjwt-dev liboath-dev libcrypt-dev
  libicu-dev libldns-dev libssh-dev libarchive-dev zlib1g-dev
  libpugixml-dev libre2-dev uuid-dev
  libyaml-cpp-dev  # the API description test reads the document
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl procps iproute2
  python3  # the README's first steps read the token with it
)

# The tests and benchmarks: servers, linters and peers they start or call.
TEST_PACKAGES=(
  wrk  # the benchmarks' load
  shellcheck  # the install script test lints the served script
  lintian  # the package test lints the Debian package
  python3-cryptography  # independent AES-GCM for the crypto cross-check
  openssh-server libnss-wrapper  # the source server that the SSH import tests log in to
  php-cli php-zip php-mysql mariadb-server wordpress  # the WordPress source site of the migrator plugin's test
)

case ${1:-} in
  "") wanted=("${PACKAGES[@]}") ;;
  test) wanted=("${PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "setup: unknown set \"$1\" (none for building and running, or test)" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
