#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them.
#   tests/fuzz/run.sh --smoke                    replay every seed corpus, then fuzz each target 20 s
#   tests/fuzz/run.sh --long SECONDS [NAME...]   fuzz each (or each named) target SECONDS long,
#                                                growing build-fuzz/corpus/NAME from the seeds
#   tests/fuzz/run.sh --coverage [NAME...]       replay build-fuzz/corpus/NAME and the seeds of each
#                                                (or each named) target in a coverage build,
#                                                build-fuzz-coverage/, and report the lines of src/ reached
# Target fuzz_NAME has its seeds in tests/fuzz/corpus/NAME, or when the build
# writes them, in build-fuzz/seeds/NAME. Inputs that crash are kept in
# build-fuzz/crashes/NAME/. Exits non-zero if any target crashed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build-fuzz"
names=(send_request_decoder content_type cors_request_headers address_validation proxy_header
       tls_key tls_certificate tls_handshake http1 http2)

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
mode="${1:-}"
case "$mode" in
  --smoke) [ $# -eq 1 ] || usage ;;
  --long)
    [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || usage
    seconds="$2"
    shift 2
    [ $# -gt 0 ] && names=("$@")
    ;;
  --coverage)
    shift
    [ $# -gt 0 ] && names=("$@")
    ;;
  *) usage ;;
esac

seeds_of() {
  if [ -d "$here/corpus/$1" ]; then echo "$here/corpus/$1"; else echo "$build/seeds/$1"; fi
}

# Under ctest the smoke run shares the machine with other tests: it yields.
nice=()
[ "$mode" = --smoke ] && nice=(nice -n 10)

if [ "$mode" = --coverage ]; then
  # Clang's source-based coverage, without the sanitizers.
  coverage="$root/build-fuzz-coverage"
  CC=clang CXX=clang++ cmake -S "$root" -B "$coverage" -G Ninja \
    -DQUENBY_FUZZ=ON -DQUENBY_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
  cmake --build "$coverage" --target fuzz_targets
  build="$coverage"
  scratch="$(mktemp -d "$coverage/run.XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
  export TMPDIR="$scratch"
  objects=()
  for name in "${names[@]}"; do
    inputs=("$(seeds_of "$name")")
    [ -d "$root/build-fuzz/corpus/$name" ] && inputs+=("$root/build-fuzz/corpus/$name")
    LLVM_PROFILE_FILE="$scratch/$name-%p.profraw" "$coverage/fuzz/fuzz_$name" -runs=0 "${inputs[@]}" \
      >"$scratch/$name.log" 2>&1 || { tail -n 20 "$scratch/$name.log" >&2; exit 1; }
    objects+=(-object "$coverage/fuzz/fuzz_$name")
  done
  llvm-profdata-14 merge -sparse "$scratch"/*.profraw -o "$scratch/merged.profdata"
  # Sources are named through the build folder (build-fuzz-coverage/../src), so
  # the report leaves out the tests and the system headers rather than naming src/.
  llvm-cov-14 report "${objects[@]:1}" -instr-profile="$scratch/merged.profdata" \
    -ignore-filename-regex='/tests/|^/usr/'
  exit 0
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DQUENBY_FUZZ=ON -DQUENBY_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENBY_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
"${nice[@]}" cmake --build "$build" --target fuzz_targets

scratch="$(mktemp -d "$build/run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# The TLS targets keep their files under TMPDIR.
export TMPDIR="$scratch"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

common=(-rss_limit_mb=2048 -timeout=10 -print_final_stats=1)
failed=()

# run NAME LOG ARGS...: one libFuzzer run; on failure its log's end is shown.
run() {
  local name="$1" log="$2"
  shift 2
  mkdir -p "$build/crashes/$name"
  if "${nice[@]}" "$build/fuzz/fuzz_$name" "${common[@]}" -artifact_prefix="$build/crashes/$name/" "$@" >"$log" 2>&1; then
    return 0
  fi
  echo "fuzz_$name FAILED; inputs kept in $build/crashes/$name/" >&2
  tail -n 60 "$log" >&2
  failed+=("$name")
  return 1
}

# The speed of the run just logged.
speed() {
  awk '/stat::number_of_executed_units/ {runs=$2} /stat::average_exec_per_sec/ {speed=$2}
       END {printf "%s runs, %s exec/s", runs, speed}' "$1"
}

for name in "${names[@]}"; do
  seeds="$(seeds_of "$name")"
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "no target fuzz_$name" >&2; failed+=("$name"); continue; }
  if [ "$mode" = --smoke ]; then
    run "$name" "$scratch/$name.replay.log" -runs=0 "$seeds" || continue
    work="$scratch/corpus-$name"
    mkdir -p "$work"
    cp "$seeds"/* "$work"/
    run "$name" "$scratch/$name.log" -max_total_time=20 "$work" || continue
    echo "fuzz_$name: seeds replayed; $(speed "$scratch/$name.log")"
  else
    work="$build/corpus/$name"
    mkdir -p "$work"
    run "$name" "$scratch/$name.log" -max_total_time="$seconds" "$work" "$seeds" || continue
    echo "fuzz_$name: $(speed "$scratch/$name.log"); corpus $(ls "$work" | wc -l) inputs in $work"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "crashed: ${failed[*]}" >&2
  exit 1
fi
echo "every fuzz target ran clean"
