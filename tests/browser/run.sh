#!/usr/bin/env bash
# Runs the faucet page's tests in headless Chromium against the real service:
#   tests/browser/run.sh PATH/TO/quenby [SCREENSHOT_DIR]
# Installs playwright-core from package-lock.json first when node_modules
# does not match it. Chromium is Debian's, found on PATH (or $CHROMIUM).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
quenby="$(realpath "${1:?usage: run.sh PATH/TO/quenby [SCREENSHOT_DIR]}")"
shots="$(realpath -m "${2:-browser-screenshots}")"
chromium="${CHROMIUM:-$(command -v chromium || true)}"

missing=()
command -v node >/dev/null || missing+=("node (Debian package nodejs)")
command -v npm >/dev/null || missing+=("npm (Debian package npm, where Node.js does not bring its own)")
[ -n "$chromium" ] || missing+=("chromium (Debian package chromium)")
command -v openssl >/dev/null || missing+=("openssl")
if [ ${#missing[@]} -ne 0 ]; then
  printf 'browser tests: missing %s\n' "${missing[@]}" >&2
  exit 1
fi

cd "$here"
# One installer at a time, for build directories tested side by side.
exec 9<"$here"
flock 9
stamp=node_modules/.installed-package-lock.json
if ! cmp -s package-lock.json "$stamp"; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
  cp package-lock.json "$stamp"
fi
flock -u 9

mkdir -p "$shots"
rm -f "$shots"/*.png
export QUENBY_BINARY="$quenby" CHROMIUM="$chromium" QUENBY_SCREENSHOTS="$shots"
exec node --test faucet_page.test.mjs
