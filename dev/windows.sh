#!/bin/sh
# What an install from source on Windows does, checked here two ways:
# 1. a simulated install: a copy of the sources whose src/Makevars is what
#    configure.win writes to src/Makevars.win, installed with --no-configure
#    (so neither configure nor a Makevars of ours is used) into .rlib-windows,
#    and the suite run on it, but for test-blocks.R (the plans and
#    interrupts: R on futures, which the default build's suite runs on the
#    same native code);
# 2. every object compiled by MinGW-w64 with the flags and include paths of
#    that Makevars.win (dev/compile-check.sh mingw), against Debian's
#    RcppEigen and today's (whose Eigen 3.4 adds the AVX-512 build).
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
LIB=$(pwd)/.rlib-windows
rm -rf "$LIB"
mkdir -p "$LIB"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git ls-files -z --cached --others --exclude-standard | xargs -0 tar cf - | tar xf - -C "$work"
rm -f "$work/src/Makevars"
(cd "$work" && sh ./configure.win && mv src/Makevars.win src/Makevars)
R_LIBS="$LIB:$(runtime_library)" MAKE="make -j4" R CMD INSTALL --no-configure --library="$LIB" "$work" \
    >"$LIB/install.log" 2>&1 || { cat "$LIB/install.log"; exit 1; }
if grep -q "^configure:" "$LIB/install.log"; then
    echo "windows: configure ran, so the install was not a Windows one" >&2
    exit 1
fi
echo "windows: simulated install done; the suite on it:"
R_LIBS="$LIB:$(runtime_library)" Rscript dev/run-tests.R --fail-on-skip --exclude='^test-blocks[.]R$' \
    >"$LIB/test.log" 2>&1 ||
    { cat "$LIB/test.log"; echo "windows: the suite did not pass whole" >&2; exit 1; }
tail -n 1 "$LIB/test.log"
sh dev/compile-check.sh mingw
# with Eigen 3.4, which adds the AVX-512 build
sh dev/compile-check.sh mingw libs="$(sh dev/lib/current-deps.sh)"
