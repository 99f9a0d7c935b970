#!/bin/sh
# Runs dev/lib/valgrind-calls.R under valgrind's memcheck; any memory error, or
# a leak that nothing points to, fails the run.
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
LIB=${1:-.rlib}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
R_LIBS="$LIB:$(runtime_library)" R --vanilla --quiet \
    -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite" \
    -f dev/lib/valgrind-calls.R >"$log" 2>&1 || status=$?
grep -E "ERROR SUMMARY|definitely lost|valgrind calls" "$log" || true
if [ "$status" -ne 0 ] || ! grep -q "valgrind calls: done" "$log"; then
    cat "$log"
    echo "valgrind: failed" >&2
    exit 1
fi
