#!/usr/bin/env bash
# The merged prometheus.yml that the operator's guide shows loads in
# Prometheus, with the shipped rule file in place of the installed one, and
# scrapes the job the alert rules expect.
#   check-prometheus-config.sh GUIDE RULES_FILE
# The block checked is the yaml one right after the guide's marker comment.
# Exit 77 (skipped) only when promtool is missing.
set -euo pipefail
guide=$1
rules=$2
if ! command -v promtool >/dev/null 2>&1; then
  echo "promtool is not installed (scripts/install-deps.sh metrics)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^<!-- prometheus.yml:/ { marked = 1; next }
     marked && /^```yaml$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }
     marked && !inside { exit }' "$guide" >"$work/prometheus.yml"
if ! grep -q '^  - job_name: quenby$' "$work/prometheus.yml"; then
  echo "FAIL: no yaml block with the job quenby after the marker in $guide"
  exit 1
fi
if ! grep -q '^  - /etc/prometheus/quenby-rules.yml$' "$work/prometheus.yml"; then
  echo "FAIL: the block in $guide does not load /etc/prometheus/quenby-rules.yml"
  exit 1
fi
cp "$rules" "$work/quenby-rules.yml"
sed -i "s|/etc/prometheus/quenby-rules.yml|$work/quenby-rules.yml|" "$work/prometheus.yml"
promtool check config "$work/prometheus.yml"
