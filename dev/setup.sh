#!/bin/sh
# Installs what trelmora needs to build and test: R with its build tools,
# and the R packages that DESCRIPTION names (Imports, LinkingTo, Suggests)
# at the versions it asks for.  As root on Debian or Ubuntu it takes the
# distribution's packages first; whatever is still missing or older than
# DESCRIPTION asks is installed from your CRAN mirror: the build's own
# (LinkingTo: Debian 12's RcppEigen bundles Eigen 3.3, and the AVX-512 build
# needs the 3.4 of RcppEigen 0.3.4.0.2) into the project's library, LIB;
# the rest (future 1.40 or later, which can cancel futures on every plan,
# and what it needs) into LIB-runtime, which the build variants share while
# they build against other releases.  With "check" as second argument
# it also brings checkbashisms, which R CMD check --as-cran uses on the
# configure script.
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh

LIB=${1:-.rlib}
MODE=${2:-}
R_PACKAGES=$(description_packages | tr '\n' ' ')
DEBIAN_PACKAGES="r-base-dev $(debian_names $R_PACKAGES | tr '\n' ' ')"

RUNTIME=$LIB-runtime

# The packages of DESCRIPTION of one kind (build, runtime) that are missing,
# or older than it asks for, in the project's libraries and R's own.
unmet_r_packages() {
    command -v Rscript >/dev/null 2>&1 || { echo "$R_PACKAGES"; return; }
    R_LIBS="$LIB:$RUNTIME" Rscript dev/lib/unmet-packages.R "$1"
}
# Sets unmet_build, unmet_runtime and unmet (both), each asked for once.
find_unmet() {
    unmet_build=$(unmet_r_packages build)
    unmet_runtime=$(unmet_r_packages runtime)
    unmet=$(echo $unmet_build $unmet_runtime)
}

if [ "$MODE" = check ] && ! command -v checkbashisms >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        DEBIAN_PACKAGES="$DEBIAN_PACKAGES devscripts"
        need_apt=yes
    else
        echo "setup: R CMD check --as-cran wants checkbashisms (Debian: apt-get install devscripts)" >&2
    fi
fi

find_unmet
if command -v R >/dev/null 2>&1 && command -v g++ >/dev/null 2>&1 && [ -z "$unmet" ] \
    && [ -z "${need_apt:-}" ]; then
    exit 0
fi

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing $DEBIAN_PACKAGES with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    $APT_GET update -qq
    $APT_GET install -y -qq --no-install-recommends $DEBIAN_PACKAGES >/dev/null
    find_unmet
    [ -z "$unmet" ] && exit 0
fi

if ! command -v Rscript >/dev/null 2>&1; then
    cat >&2 <<MSG
setup: R is not installed.  Install it first, for example on Debian or Ubuntu:
    sudo apt-get install $DEBIAN_PACKAGES
or see https://cran.r-project.org for other systems, then run make again.
MSG
    exit 1
fi

mkdir -p "$LIB" "$RUNTIME"
install_from_cran() {
    [ -n "$2" ] || return 0
    echo "setup: installing the R packages $2 into $1 from your CRAN mirror"
    R_LIBS="$LIB:$RUNTIME" Rscript -e '
        repos <- getOption("repos")
        if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
            stop("no CRAN mirror is configured: set options(repos = c(CRAN = \"<mirror URL>\")) ",
                 "in your ~/.Rprofile, or install the packages yourself", call. = FALSE)
        args <- commandArgs(TRUE)
        install.packages(strsplit(args[2], " ")[[1]], lib = args[1], type = "source",
                         Ncpus = 4, quiet = TRUE)' "$1" "$2"
}
install_from_cran "$RUNTIME" "$unmet_runtime"
install_from_cran "$LIB" "$unmet_build"
find_unmet
[ -z "$unmet" ] || { echo "setup: still missing or too old: $unmet" >&2; exit 1; }
