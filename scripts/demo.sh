#!/usr/bin/env bash
# The local demo: the service on https://localhost:3031 with a wallet that
# sends nothing (scripts/demo-wallet) and a self-signed certificate, and the
# faucet page on http://localhost:8080. Ctrl-C stops both.
#   scripts/demo.sh [path/to/quenby]
# Everything it writes lies in local/, which git ignores.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
quenby="$(realpath -m "${1:-build/quenby}")"
local_dir="$root/local"
page_origin="http://localhost:8080"
service_url="https://localhost:3031"

say() { printf 'demo: %s\n' "$*"; }

if [ ! -x "$quenby" ]; then
  say "no service at $quenby: build it first (scripts/run.sh does)" >&2
  exit 1
fi

mkdir -p "$local_dir"

# Kept across runs, so the browser's exception for it lasts; renewed when it
# is about to expire.
cert="$local_dir/demo-cert.pem"
key="$local_dir/demo-key.pem"
if ! openssl x509 -checkend 86400 -noout -in "$cert" >/dev/null 2>&1 || [ ! -f "$key" ]; then
  say "making a self-signed certificate for localhost in local/"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -days 365 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$key" -out "$cert" 2>/dev/null
fi

# The page as in web/, but with a config.js of the demo's own, so no tracked
# file changes.
page="$local_dir/web"
rm -rf "$page"
mkdir -p "$page"
for entry in "$root"/web/*; do
  [ "$(basename "$entry")" = config.js ] || ln -s "$entry" "$page/"
done
cat > "$page/config.js" <<CONFIG
// Written by scripts/demo.sh for the local demo.
export const config = Object.freeze({ serviceUrl: "$service_url", demo: true });
CONFIG

children=()
# shellcheck disable=SC2317  # run by the traps
stop() {
  trap - INT TERM EXIT
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'echo; say "stopping"; exit 0' INT TERM

python3 -m http.server --bind 127.0.0.1 --directory "$page" 8080 >"$local_dir/page-server.log" 2>&1 &
page_pid=$!
children+=("$page_pid")

(
  cd "$local_dir"
  export QUENBY_ALLOWED_ORIGIN="$page_origin"
  export QUENBY_WALLET_PASSPHRASE="demo"
  export QUENBY_LISTEN_ADDR="127.0.0.1:3031"
  export QUENBY_TLS_CERT="$cert"
  export QUENBY_TLS_KEY="$key"
  export QUENBY_WALLET_PROGRAM="$root/scripts/demo-wallet"
  exec "$quenby"
) &
service_pid=$!
children+=("$service_pid")

# Either one failing at start (a port in use, say) ends the demo.
sleep 1
if ! kill -0 "$page_pid" 2>/dev/null; then
  say "the page server did not start on 127.0.0.1:8080:" >&2
  tail -n 3 "$local_dir/page-server.log" >&2
  exit 1
fi
if ! kill -0 "$service_pid" 2>/dev/null; then
  say "the service did not start on 127.0.0.1:3031 (its report is above)" >&2
  exit 1
fi

say "this is a DEMO: its wallet (scripts/demo-wallet) sends nothing"
say "faucet page: $page_origin/  (open exactly this address: the service allows only this origin)"
say "service:     $service_url/send"
say "first open $service_url/ once and accept its self-signed certificate (it then says 'HTTP method not allowed': that is fine)"
say "Ctrl-C stops both"

wait -n "${children[@]}" || true
say "a part of the demo stopped; stopping the rest" >&2
exit 1
