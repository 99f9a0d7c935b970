#!/bin/sh
# The wide numeric cores may run no code before the CPU has been checked:
# builds the wide objects (AVX2+FMA, and AVX-512 where configure makes it:
# with the current RcppEigen), with the build's own recipe and its own check
# for static initialisers, under gcc and clang, at -O0 and with the
# sanitizers (the wide objects' own -O2 comes after these flags; R's default
# -O2 is every install's, whose build checks it too), against Debian's
# RcppEigen and the current release; then
# makes sure that the check refuses each wide object that does have an
# initialiser: one of our own, and Eigen 3.4's at -O0 when the object takes
# the build's flags.
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
# before the parallel builds below, which would each try to install it
need_debian_packages clang
current=$(sh dev/lib/current-deps.sh)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
for libs in "" "$current"; do
    for compiler in gcc clang; do
        for flags in "-g -O0" "-g -O1 -fsanitize=address,undefined"; do
            i=$((i + 1))
            (if sh dev/compile-check.sh "$compiler" libs="$libs" flags="$flags" \
                    objects=wide jobs=1 >"$out/$i" 2>&1; then echo 0; else echo 1; fi \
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
    if sh dev/compile-check.sh "$@" >"$out/control" 2>&1; then
        echo "init-check: the build took a wide object with a static initialiser ($*)" >&2
        exit 1
    fi
    echo "refused ($*):"
    grep -A1 "has a static initialiser" "$out/control"
}
for compiler in gcc clang; do
    for object in numeric_cores_avx2.o numeric_cores_avx512.o; do
        refused "$compiler" libs="$current" initialiser=yes objects=$object
        refused "$compiler" libs="$current" flags="-O0" wide="-fno-sanitize=all" objects=$object
    done
done
echo "init-check: no static initialiser in any build of the wide object; a real one is refused"
