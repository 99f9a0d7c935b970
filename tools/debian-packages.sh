# Sourced by the scripts of the make targets: need_debian_packages PKG...
# installs those of the Debian packages that are missing (as root, with
# apt-get), or says which are wanted and fails.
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
        apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1 || {
            apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null
        }
    else
        echo "wants the Debian packages$missing (apt-get install$missing)" >&2
        return 1
    fi
}
