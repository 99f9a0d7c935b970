#!/bin/sh
# The wide numeric cores may run no code before the CPU has been checked:
# builds the wide object, with the build's own recipe and its own check for
# static initialisers, under gcc and clang, at -O0, -O2 and -O3 and with the
# sanitizers, against Debian's RcppEigen and the current release; then makes
# sure that the check refuses an object that does have an initialiser: one
# of our own, and Eigen 3.4's at -O0 when the wide object takes the build's
# flags.
set -eu
cd "$(dirname "$0")/.."
current=$(sh dev/lib/current-deps.sh)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
for libs in "" "$current"; do
    for compiler in gcc clang; do
        for flags in "-g -O0" "-O2" "-O3" "-g -O1 -fsanitize=address,undefined" "-g -O0 -fsanitize=address"; do
            i=$((i + 1))
            (if sh dev/compile-check.sh "$compiler" libs="$libs" flags="$flags" \
                    objects=numeric_cores_avx2.o >"$out/$i" 2>&1; then echo 0; else echo 1; fi \
                >"$out/$i.status") &
        done
    done
done
wait
status=0
for k in $(seq 1 "$i"); do
    grep -v '^configure:' "$out/$k"
    [ "$(cat "$out/$k.status")" = 0 ] || status=1
done
[ "$status" -eq 0 ] || { echo "init-check: a build of the wide object failed" >&2; exit 1; }
refused() {
    if sh dev/compile-check.sh "$@" objects=numeric_cores_avx2.o >"$out/control" 2>&1; then
        echo "init-check: the build took a wide object with a static initialiser ($*)" >&2
        exit 1
    fi
    echo "refused ($*):"
    grep -A1 "has a static initialiser" "$out/control"
}
for compiler in gcc clang; do
    refused "$compiler" initialiser=yes
    refused "$compiler" libs="$current" flags="-O0" wide="-mavx2 -mfma"
done
echo "init-check: no static initialiser in any build of the wide object; a real one is refused"
