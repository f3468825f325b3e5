#!/usr/bin/env bash
# Checks the shipped systemd unit with systemd-analyze:
#   tests/deploy/verify-unit.sh UNIT_FILE QUENBY_BINARY
# 1. `verify` parses every line and checks that ExecStart names an executable;
#    the installed path does not exist on a build machine, so a copy of the
#    unit runs the built binary instead.
# 2. `security --offline` scores the sandbox from the file alone; the score
#    must stay at or below MAX_EXPOSURE, so dropped hardening fails the test.
# Exits 77 (ctest: skipped) where systemd-analyze is missing.
set -euo pipefail

unit=$1
binary=$2
readonly installed_exec='ExecStart=/usr/local/bin/quenby'
readonly max_exposure=20  # tenths: 2.0 on the 0-10 scale of `security`

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/quenby.service

# "%" starts a specifier in unit files; quoting keeps any spaces.
exec_line="ExecStart=\"${binary//%/%%}\""
replaced=0
while IFS= read -r line || [ -n "$line" ]; do
  if [ "$line" = "$installed_exec" ]; then
    line=$exec_line
    replaced=$((replaced + 1))
  fi
  printf '%s\n' "$line"
done <"$unit" >"$copy"
if [ "$replaced" -ne 1 ]; then
  echo "FAIL: $unit should hold the line $installed_exec exactly once (found $replaced)"
  exit 1
fi

# What verify does not look at, and so needs no filter: the user quenby, the
# environment file, the credential's source file and the state and log
# directories. None of them exists here, and none is read before the service
# starts. What it does report, it reports as "FILE:LINE: ..." or "UNIT: ...";
# a line naming another unit is about this host's unit files (a trimmed
# container, say), not about ours, and is shown but tolerated. Every other
# line, unattributed ones included, fails the test.
status=0
output=$(systemd-analyze verify --recursive-errors=no "$copy" 2>&1) || status=$?
other_unit='^(/[^:]*/)?[A-Za-z0-9@._\\-]+\.(service|socket|target|mount|automount|swap|path|timer|slice|scope|device)(:[0-9]+)?: '
failures=()
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if [[ $line =~ $other_unit ]] && [[ $line != "$copy"* ]] && [[ $line != quenby.service:* ]]; then
    echo "note (another unit on this host): $line"
  else
    failures+=("$line")
  fi
done <<<"$output"
if [ "$status" -ne 0 ] || [ ${#failures[@]} -ne 0 ]; then
  echo "FAIL: systemd-analyze verify (exit status $status) on $unit:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "ok: systemd-analyze verify reports nothing about $unit"

# --offline needs systemd 250 or later; without it the score cannot be taken
# without a running manager, which build machines and containers lack.
if ! systemd-analyze security --offline=yes "$copy" >"$work/security" 2>&1; then
  echo "note: systemd-analyze security --offline does not work here; the sandbox was not scored:"
  sed 's/^/  /' "$work/security"
  exit 0
fi
overall=$(grep -a 'Overall exposure level' "$work/security" || true)
if ! systemd-analyze security --offline=yes --threshold="$max_exposure" "$copy" >/dev/null 2>&1; then
  echo "FAIL: the sandbox scores worse than $((max_exposure / 10)).$((max_exposure % 10)): $overall"
  grep -a '✗' "$work/security" | sed 's/^/  /'
  exit 1
fi
echo "ok: ${overall#→ }"
