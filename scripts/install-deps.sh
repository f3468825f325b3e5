#!/usr/bin/env bash
# Installs the Debian 12 packages that scripts/packages/*.list name, and
# nothing that is already there: a warm machine pays one dpkg query.
#   scripts/install-deps.sh            every list
#   scripts/install-deps.sh build web  only those lists
set -euo pipefail
cd "$(dirname "$0")/packages"

lists=()
if [ $# -eq 0 ]; then
  lists=(*.list)
else
  for name in "$@"; do lists+=("$name.list"); done
fi

mapfile -t packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${lists[@]}" | tr -d ' \t' | sort -u)

# Installed packages, and the names they provide (NodeSource's nodejs provides
# npm and conflicts with Debian's, say), count as present.
installed=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ { print $2; n = split($3, p, /, */); for (i = 1; i <= n; i++) { sub(/ .*/, "", p[i]); if (p[i] != "") print p[i] } }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# On a freshly booted machine the automatic upgrades hold apt's locks for
# minutes. apt waits for dpkg's lock itself (DPkg::Lock::Timeout) but fails at
# once on the lists and archive locks, so a run that found a lock held is
# repeated until the limit has passed.
lock_wait_secs=600
apt_waiting() {
  local give_up=$((SECONDS + lock_wait_secs)) wait=0 errors status
  errors=$(mktemp)
  while :; do
    status=0
    $sudo apt-get -o DPkg::Lock::Timeout="$wait" "$@" 2>"$errors" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q "Could not get lock" "$errors" || [ "$SECONDS" -ge "$give_up" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [ "$wait" -eq 0 ]; then
      echo "waiting up to ${lock_wait_secs}s for another apt or dpkg to finish ($(grep -m1 -o "Could not get lock [^ ]*" "$errors"))" >&2
    fi
    wait=$((give_up - SECONDS))
    [ "$wait" -gt 0 ] || wait=1
    sleep 2
  done
}
apt_waiting update -qq
apt_waiting install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
