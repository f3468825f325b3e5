#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground.
# With no QUENBY_ setting in the environment at all it runs the local demo
# instead (scripts/demo.sh); with any, the service, which names what is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build demo  # the browser and benchmark tools are for the tests
scripts/build.sh build
if compgen -e QUENBY_ >/dev/null; then
  exec build/quenby
fi
exec scripts/demo.sh build/quenby
