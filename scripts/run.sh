#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
exec build/quenby
