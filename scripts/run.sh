#!/usr/bin/env bash
# Runs zorvik-api locally on a private PostgreSQL cluster under .local/,
# with a generated environment file (.local/api.env) kept between runs.
# Variables already set in the environment win over the file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/build.sh zorvik-api

mkdir -p .local
pgdir=$(bash scripts/pg-cluster.sh dir "$root/.local/pg")
bash scripts/pg-cluster.sh start "$pgdir" >/dev/null

envfile=.local/api.env
if [ ! -f "$envfile" ]; then
  (
    umask 077
    {
      echo "JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
      echo "APP_ENV=development"
      echo "ENABLE_API_DOCS=true"
    } >"$envfile"
  )
fi

load() {
  local key value
  while IFS='=' read -r key value; do
    case "$key" in '' | \#*) continue ;; esac
    if [ -z "${!key:-}" ]; then export "$key=$value"; fi
  done
}
# The cluster's port may change between runs, so DB_* is asked for anew.
load < <(bash scripts/pg-cluster.sh env "$pgdir")
load <"$envfile"

echo "zorvik-api on http://localhost:${SERVER_PORT:-3000} (database on port $DB_PORT)" >&2
exec "$root/build/src/cmd/server/zorvik-api"
