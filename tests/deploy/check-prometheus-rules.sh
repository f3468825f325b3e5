#!/usr/bin/env bash
# The shipped alert rules load in Prometheus, and each alert fires exactly on
# the series of its cases in the rule tests beside this script.
#   check-prometheus-rules.sh RULES_FILE RULE_TESTS_FILE
# Exit 77 (skipped) only when promtool is missing.
set -euo pipefail
rules=$1
tests=$2
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool is not installed (scripts/install-deps.sh metrics)"
  exit 77
fi
promtool check rules "$rules"
# The rule tests name the rules file relative to themselves: run them on a
# copy laid out that way, so the file checked is the one given.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tests/deploy" "$work/deploy"
cp "$rules" "$work/deploy/prometheus-rules.yml"
cp "$tests" "$work/tests/deploy/prometheus-rules.test.yml"
promtool test rules "$work/tests/deploy/prometheus-rules.test.yml"
