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
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
