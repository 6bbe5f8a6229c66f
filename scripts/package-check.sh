#!/usr/bin/env bash
# Builds the .deb from a build folder (configured with the user interface)
# and checks it: the exact list of files it installs, dependencies found by
# dpkg-shlibdeps, and that the installed programs answer --version and
# --help without a display. Needs no network.
#   scripts/package-check.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANTO_GUI=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target kelvanto kelvanto-cli kelvanto-sim

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "package-check: $*" >&2; exit 1; }

expected="./usr/bin/kelvanto
./usr/bin/kelvanto-cli
./usr/bin/kelvanto-sim
./usr/share/applications/org.kelvanto.Kelvanto.desktop
./usr/share/icons/hicolor/scalable/apps/org.kelvanto.Kelvanto.svg
./usr/share/metainfo/org.kelvanto.Kelvanto.metainfo.xml"

echo "=== cmake --install"
cmake --install "$build" --prefix "$work/stage/usr" >/dev/null
installed=$(cd "$work/stage" && find . -type f | sort)
[ "$installed" = "$expected" ] || fail "cmake --install put these files:
$installed
expected:
$expected"

echo "=== cpack"
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
[ -f "$deb" ] || fail "no .deb was built"
echo "$(basename "$deb")"

listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
[ "$listed" = "$expected" ] || fail "the .deb holds these files:
$listed
expected:
$expected"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "  " $1, $NF}'

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libqt5widgets5; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib (dpkg-shlibdeps did not run?)" ;; esac
done

echo "=== dpkg -i into a private root"
mkdir -p "$work/root/var/lib/dpkg/info" "$work/root/var/lib/dpkg/updates"
touch "$work/root/var/lib/dpkg/status"
# The private root has no other packages: its dependencies are checked
# against this machine instead, without changing it.
dpkg --root="$work/root" --force-depends --force-not-root --log=/dev/null -i "$deb" >/dev/null 2>&1 ||
  fail "dpkg could not install the package"
dpkg_listed=$(dpkg --root="$work/root" -L kelvanto | while read -r f; do [ -f "$work/root$f" ] && echo ".$f"; done | sort)
[ "$dpkg_listed" = "$expected" ] || fail "dpkg installed these files:
$dpkg_listed"
if [ "$(id -u)" -eq 0 ]; then
  dpkg --dry-run -i "$deb" >/dev/null || fail "the package's dependencies are not met on this machine"
fi

echo "=== the packaged programs"
for p in kelvanto kelvanto-cli kelvanto-sim; do
  [ -x "$work/root/usr/bin/$p" ] || fail "$p is not executable"
done
env -u DISPLAY -u WAYLAND_DISPLAY "$work/root/usr/bin/kelvanto" --version | grep -qx "kelvanto [0-9.]*" ||
  fail "kelvanto --version"
env -u DISPLAY -u WAYLAND_DISPLAY "$work/root/usr/bin/kelvanto" --help | grep -q "^usage: kelvanto" ||
  fail "kelvanto --help"
"$work/root/usr/bin/kelvanto-cli" --version | grep -qx "kelvanto-cli [0-9.]*" || fail "kelvanto-cli --version"
"$work/root/usr/bin/kelvanto-sim" --help | grep -q "^usage: kelvanto-sim" || fail "kelvanto-sim --help"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.kelvanto.Kelvanto.metainfo.xml" >/dev/null ||
    fail "the metainfo does not validate"
fi
grep -qx "Exec=kelvanto" "$work/root/usr/share/applications/org.kelvanto.Kelvanto.desktop" || fail "desktop entry"

echo "=== package check passed"
