#!/usr/bin/env bash
# The settings the service reads against the ones its deployment files name:
#   tests/deploy/settings-documented.sh SETTINGS_SOURCE ENV_EXAMPLE GUIDE
# Each variable read must appear in both; each one they name must be read,
# so a misspelt name in the example cannot sit there doing nothing.
set -euo pipefail

names() { grep -ao 'QUENBY_[A-Z][A-Z_]*' "$1" | sort -u; }

read_names=$(names "$1")
if [ -z "$read_names" ]; then
  echo "FAIL: no QUENBY_ variable found in $1"
  exit 1
fi

failed=0
for file in "$2" "$3"; do
  missing=$(comm -23 <(echo "$read_names") <(names "$file"))
  unknown=$(comm -13 <(echo "$read_names") <(names "$file"))
  if [ -n "$missing" ]; then
    echo "FAIL: $file does not mention:" $missing
    failed=1
  fi
  if [ -n "$unknown" ]; then
    echo "FAIL: $file names settings the service does not read:" $unknown
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "ok:" $read_names
exit "$failed"
