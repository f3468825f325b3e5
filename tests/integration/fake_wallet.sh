#!/bin/sh
# Stands in for grin-wallet. It records how it was called and then behaves as
# the files in $FAKE_WALLET_DIR say: sleep, stdout, stderr, exit_status, or a
# whole script of its own in exec.
dir="${FAKE_WALLET_DIR:?}"
printf '%s\n' "$@" > "$dir/args.$$"
cat > "$dir/stdin.$$"
mv "$dir/args.$$" "$dir/args"
mv "$dir/stdin.$$" "$dir/stdin"
echo x >> "$dir/runs"
# A test may script any other conduct.
[ -f "$dir/exec" ] && exec sh "$dir/exec"
[ -f "$dir/sleep" ] && sleep "$(cat "$dir/sleep")"
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
exit "$(cat "$dir/exit_status" 2>/dev/null || echo 0)"
