#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libpq-dev postgresql-15 postgresql-client-15
  libssl-dev libcurl4-openssl-dev libjwt-dev liboath-dev libcrypt-dev
  libicu-dev libldns-dev libssh-dev libarchive-dev zlib1g-dev
  libpugixml-dev libre2-dev uuid-dev
  libyaml-cpp-dev  # the API description test reads the document
  libgtest-dev libgmock-dev googletest libbenchmark-dev wrk
  curl procps iproute2
  shellcheck  # the install script test lints the served script
  lintian  # the package test lints the Debian package
  python3-cryptography  # independent AES-GCM for the crypto cross-check
  openssh-server libnss-wrapper  # the source server that the SSH import tests log in to
  php-cli php-zip php-mysql mariadb-server wordpress  # the WordPress source site of the migrator plugin's test
)

missing=()
for p in "${PACKAGES[@]}"; do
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
