#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest: the whole
# suite in a plain build and under AddressSanitizer with UndefinedBehavior-
# Sanitizer, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")

# The browser, benchmark, fuzzing and deployment suites run once, above.
skip_suites='browser|bench|fuzz|deploy'

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
scripts/build.sh build-asan -DQUENBY_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE "$skip_suites")

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
scripts/build.sh build-tsan -DQUENBY_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build-tsan && ctest --output-on-failure -j "$jobs" -LE "$skip_suites" -R 'Concurren|Http2Session')
