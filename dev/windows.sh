#!/bin/sh
# What an install from source on Windows does, checked here two ways:
# 1. a simulated install: a copy of the sources whose src/Makevars is what
#    configure.win writes to src/Makevars.win, installed with --no-configure
#    (so neither configure nor a Makevars of ours is used) into .rlib-windows,
#    with R's flags and -Wall -Wextra -pedantic (so that it is also the
#    compilers' check of gcc against Debian's RcppEigen: no warning from our
#    files),
#    and the suite run on it, but for the plans' tests (test-blocks.R,
#    test-store-plans.R and test-placement.R: R on futures, which the
#    default build's suite runs on the same native code);
# 2. every object compiled by MinGW-w64 with the flags and include paths of
#    that Makevars.win (dev/compile-check.sh mingw), against today's
#    RcppEigen, whose Eigen 3.4 adds the AVX-512 build: what CRAN's Windows
#    binary of RcppEigen, always its current release, gives users there
#    (Debian's Eigen 3.3 and this Makevars.win are the simulated install's).
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
. dev/lib/own-warnings.sh
LIB=$(pwd)/.rlib-windows
rm -rf "$LIB"
mkdir -p "$LIB"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git ls-files -z --cached --others --exclude-standard | xargs -0 tar cf - | tar xf - -C "$work"
rm -f "$work/src/Makevars"
(cd "$work" && sh ./configure.win && mv src/Makevars.win src/Makevars)
for std in CXX CXX11 CXX14 CXX17; do
    echo "${std}FLAGS = $(R CMD config "${std}FLAGS") $WARNING_FLAGS"
done >"$LIB/Makevars"
R_MAKEVARS_USER="$LIB/Makevars" R_LIBS="$LIB:$(runtime_library)" MAKE="make -j4" \
    R CMD INSTALL --no-configure --library="$LIB" "$work" >"$LIB/install.log" 2>&1 || { cat "$LIB/install.log"; exit 1; }
grep -q -- "$WARNING_FLAGS" "$LIB/install.log" || { cat "$LIB/install.log"; echo "windows: the flags were not applied" >&2; exit 1; }
ours=$(own_warnings "$LIB/install.log")
[ -z "$ours" ] || { echo "$ours" >&2; echo "windows: warnings in our files" >&2; exit 1; }
if grep -q "^configure:" "$LIB/install.log"; then
    echo "windows: configure ran, so the install was not a Windows one" >&2
    exit 1
fi
echo "windows: simulated install done; the suite on it:"
R_LIBS="$LIB:$(runtime_library)" Rscript dev/run-tests.R --fail-on-skip --exclude='^test-(blocks|store-plans|placement)[.]R$' \
    >"$LIB/test.log" 2>&1 ||
    { cat "$LIB/test.log"; echo "windows: the suite did not pass whole" >&2; exit 1; }
tail -n 1 "$LIB/test.log"
sh dev/compile-check.sh mingw libs="$(sh dev/lib/current-deps.sh)"
