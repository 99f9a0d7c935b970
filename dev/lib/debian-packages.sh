# Sourced by the scripts of the make targets.
#   description_packages   the R packages DESCRIPTION names (Imports,
#                          LinkingTo, Suggests), R's own left out: the one
#                          list of what the package depends on
#   debian_names PKG...    Debian's names for R packages (r-cran-<name>)
#   runtime_library        the library of what the set-up installed from CRAN
#   APT_GET                apt-get, waiting for another install to end
#   need_debian_packages PKG...
#                          installs those of the Debian packages that are
#                          missing (as root, with apt-get), or says which are
#                          wanted and fails
# (run from the top of the work tree, as every script that sources this is)
DESCRIPTION_FILE=DESCRIPTION
# apt-get waits for another install to end (CI runs a stage beside others)
APT_GET="apt-get -o DPkg::Lock::Timeout=900"

description_packages() {
    awk '
        /^[A-Za-z@\/]+:/ { field = $1; sub(/:.*/, "", field); sub(/^[^:]*:/, "") }
        field == "Imports" || field == "LinkingTo" || field == "Suggests" { print }
    ' "$DESCRIPTION_FILE" | tr ',' '\n' | sed 's/(.*//; s/[[:space:]]//g' | grep -v '^$' |
        grep -v -x -E 'R|base|compiler|datasets|graphics|grDevices|grid|methods|parallel|splines|stats|stats4|tcltk|tools|utils' |
        sort -u
}

debian_names() {
    for package in "$@"; do
        echo "r-cran-$(echo "$package" | tr 'A-Z' 'a-z')"
    done
}

need_debian_packages() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing="$missing $package"
    done
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing$missing"
        export DEBIAN_FRONTEND=noninteractive
        $APT_GET install -y -qq --no-install-recommends $missing >/dev/null 2>&1 || {
            $APT_GET update -qq && $APT_GET install -y -qq --no-install-recommends $missing >/dev/null
        }
    else
        echo "wants the Debian packages$missing (apt-get install$missing)" >&2
        return 1
    fi
}

# The library into which the default set-up (dev/setup.sh) installs from
# CRAN what the package needs at run time and Debian has too old (future
# 1.40 or later among them): every build variant's library path ends with
# it, so that only the build's own dependencies differ between variants.
runtime_library() { echo "$(pwd)/.rlib-runtime"; }
