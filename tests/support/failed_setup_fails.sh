#!/bin/sh
# A suite whose set-up fails (a service that did not start, say) must count
# as failed under ctest, never as skipped or passed.
#   failed_setup_fails.sh CTEST TEST_DIR
# TEST_DIR is below the top of the build tree, so that this inner run keeps
# its logs apart from the outer run's.
set -u
output=$(cd "$2" && QUENBY_PROBE_FAILED_SETUP=1 "$1" --timeout 60 -R '^FailedSetUp\.' 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -eq 0 ]; then
  echo "ctest counted the suite as passed"
  exit 1
fi
case "$output" in
  *"***Failed"*) exit 0 ;;
  *) echo "ctest did not report the test as failed"; exit 1 ;;
esac
