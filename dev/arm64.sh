#!/bin/sh
# Runs the whole test suite on arm64 under emulation: an arm64 Debian root
# made by debootstrap (kept in ~/.cache/trelmora/arm64-root, or under
# $TRELMORA_CACHE, and reused while the package list is unchanged), arm64 binaries run by qemu-user-static through the kernel's
# binfmt_misc, and the package built and tested inside that root with the
# root's own R and compilers.  Needs root.  The archive is the one this
# machine's own apt sources name.
set -eu
cd "$(dirname "$0")/.."
CACHE=${TRELMORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trelmora}
ROOT=$CACHE/arm64-root
. dev/lib/debian-packages.sh
PACKAGES="build-essential r-base-dev $(debian_names $(description_packages) | tr '\n' ' ')"

[ "$(id -u)" = 0 ] || { echo "arm64: needs root (debootstrap, chroot, binfmt_misc)" >&2; exit 1; }
need_debian_packages qemu-user-static debootstrap

# arm64 executables go to qemu through binfmt_misc; the "F" flag of Debian's
# entry keeps the interpreter usable inside the chroot.
binfmt=/proc/sys/fs/binfmt_misc
[ -f "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-aarch64" ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register"
fi

# The first archive of this machine's sources that serves its own release
# (one-line or deb822 format).
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(
    [ -f /etc/apt/sources.list ] && sed -e 's/\[[^]]*\]//' /etc/apt/sources.list |
        awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2; exit }'
    for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && cat "$f" && echo; done |
        awk -v suite="$codename" 'BEGIN { RS = "" } {
            uri = ""; found = 0
            n = split($0, lines, "\n")
            for (k = 1; k <= n; k++) {
                if (lines[k] ~ /^URIs:/) { split(lines[k], f, " "); uri = f[2] }
                if (lines[k] ~ /^Suites:/) { m = split(lines[k], s, " "); for (j = 2; j <= m; j++) if (s[j] == suite) found = 1 }
                if (lines[k] ~ /^Enabled: *no/) found = 0
            }
            if (found && uri != "") { print uri; exit } }'
)
mirror=$(echo "$mirror" | head -n 1)
[ -n "$mirror" ] || { echo "arm64: no archive for $codename in this machine's apt sources" >&2; exit 1; }

stamp="$codename $PACKAGES"
if [ ! -f "$ROOT/.trelmora-root" ] || [ "$(cat "$ROOT/.trelmora-root")" != "$stamp" ]; then
    echo "arm64: making an arm64 $codename root in $ROOT"
    rm -rf "$ROOT"
    mkdir -p "$CACHE"
    debootstrap --arch=arm64 --variant=minbase "$codename" "$ROOT" "$mirror" >"$ROOT.log" 2>&1 ||
        { tail -n 30 "$ROOT.log"; exit 1; }
    chroot "$ROOT" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $PACKAGES" \
        >>"$ROOT.log" 2>&1 || { tail -n 30 "$ROOT.log"; exit 1; }
    chroot "$ROOT" apt-get clean
    echo "$stamp" > "$ROOT/.trelmora-root"
fi

# The tracked sources as they stand in the work tree.
rm -rf "$ROOT/build"
mkdir -p "$ROOT/build/trelmora" "$ROOT/build/lib"
git ls-files -z | xargs -0 tar cf - | tar xf - -C "$ROOT/build/trelmora"

mount -t proc proc "$ROOT/proc"
trap 'umount "$ROOT/proc"' EXIT
echo "arm64: $(chroot "$ROOT" uname -m), $(chroot "$ROOT" g++ --version | head -n 1)"
# what Debian's arm64 archive has too old comes from CRAN, as on the host
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
chroot "$ROOT" sh -c 'cd /build/trelmora && sh dev/setup.sh /build/lib' >"$ROOT/build/setup.log" 2>&1 ||
    { tail -n 40 "$ROOT/build/setup.log"; exit 1; }
chroot "$ROOT" sh -c 'cd /build/trelmora && R_LIBS=/build/lib:/build/lib-runtime MAKE="make -j4" R CMD INSTALL --library=/build/lib . >/build/install.log 2>&1' ||
    { tail -n 40 "$ROOT/build/install.log"; exit 1; }
grep "^configure:" "$ROOT/build/install.log"
# emulation runs about ten times slower: a longer bound on each file
chroot "$ROOT" sh -c 'cd /build/trelmora && R_LIBS=/build/lib:/build/lib-runtime Rscript dev/run-tests.R --timeout=3600'
