#!/bin/sh
# The wide numeric cores may run no code before the CPU has been checked,
# and every install's build refuses a wide object with a static initialiser
# (tools/no-static-initialiser.sh); the wide objects are built optimised and
# uninstrumented whatever the build's flags.  This checks that where no
# install in CI does: clang against today's RcppEigen (Eigen 3.4, whose
# index placeholders are initialisers until optimised; Debian's Eigen 3.3
# has none), with -O0 and the sanitizers at once, every object (so that it
# is also the compilers' check of clang against today's RcppEigen).  gcc's
# builds against Eigen 3.4 are installs' own (make test at -O2, make current
# with the sanitizers), as is clang's against Eigen 3.3 (make clang).  Then
# it makes sure that the check refuses a wide object that does have an
# initialiser: one of our own, and Eigen 3.4's at -O0 when the object takes
# the build's flags, under each compiler.
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
# before the parallel builds below, which would each try to install it
need_debian_packages clang
current=$(sh dev/lib/current-deps.sh)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Runs compile-check.sh with these arguments in the background, its output
# in $out/N and its status in $out/N.status; one object a job unless the
# arguments say otherwise.
i=0
build() {
    i=$((i + 1))
    target=$1
    shift
    (if sh dev/compile-check.sh "$target" jobs=1 "$@" >"$out/$i" 2>&1; then echo 0; else echo 1; fi \
        >"$out/$i.status") &
    echo "$target $*" >"$out/$i.args"
}
build clang libs="$current" flags="-g -O0 -fsanitize=address,undefined" jobs=2
builds=$i
# the controls: per compiler, each wide object refused for one of the two
# initialisers (the check reads every wide object alike)
for compiler in gcc clang; do
    build "$compiler" libs="$current" initialiser=yes objects=numeric_cores_avx2.o
    build "$compiler" libs="$current" flags="-O0" wide="-fno-sanitize=all" objects=numeric_cores_avx512.o
done
wait
status=0
for k in $(seq 1 "$builds"); do
    grep -v '^configure:' "$out/$k"
    [ "$(cat "$out/$k.status")" = 0 ] || status=1
done
[ "$status" -eq 0 ] || { echo "init-check: a build of the wide object failed" >&2; exit 1; }
for k in $(seq $((builds + 1)) "$i"); do
    if [ "$(cat "$out/$k.status")" = 0 ]; then
        echo "init-check: the build took a wide object with a static initialiser ($(cat "$out/$k.args"))" >&2
        exit 1
    fi
    if ! grep -q "has a static initialiser" "$out/$k"; then
        cat "$out/$k"
        echo "init-check: a control failed for another reason than its initialiser ($(cat "$out/$k.args"))" >&2
        exit 1
    fi
    echo "refused ($(cat "$out/$k.args")):"
    grep -A1 "has a static initialiser" "$out/$k"
done
echo "init-check: no static initialiser in the wide objects where no install checks them; a real one is refused"
