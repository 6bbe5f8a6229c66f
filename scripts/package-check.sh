#!/usr/bin/env bash
# Builds the three .deb packages from a build folder (configured with the user
# interface) and checks them: the exact list of files each installs, their
# dependencies found by dpkg-shlibdeps, the maintainer given at configure
# time, lintian, an install of both into a private root, and that the
# installed programs, man pages, completion, desktop entry and metainfo
# work there without a display. Needs no network.
#   scripts/package-check.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANTO_GUI=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target kelvanto kelvanto-cli kelvanto-sim kelvanto_python kelvanto_dist_files

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "package-check: $*" >&2; exit 1; }

app_id=org.kelvanto.kelvanto

# What each package holds. A file added to a package's install rules is
# added here too.
files_kelvanto="./usr/bin/kelvanto
./usr/share/applications/$app_id.desktop
./usr/share/doc/kelvanto/changelog.Debian.gz
./usr/share/doc/kelvanto/copyright
./usr/share/doc/kelvanto/install.md
./usr/share/doc/kelvanto/window.md
./usr/share/icons/hicolor/scalable/apps/$app_id.svg
./usr/share/man/man1/kelvanto.1.gz
./usr/share/metainfo/$app_id.metainfo.xml"
files_kelvanto_cli="./usr/bin/kelvanto-cli
./usr/bin/kelvanto-sim
./usr/lib/systemd/system/kelvanto-log@.service
./usr/lib/systemd/system/kelvanto-publish@.service
./usr/lib/systemd/system/kelvanto-serve@.service
./usr/lib/sysusers.d/kelvanto.conf
./usr/share/bash-completion/completions/kelvanto-cli
./usr/share/doc/kelvanto-cli/api.md
./usr/share/doc/kelvanto-cli/changelog.Debian.gz
./usr/share/doc/kelvanto-cli/cli.md
./usr/share/doc/kelvanto-cli/copyright
./usr/share/doc/kelvanto-cli/examples/kelvanto.default
./usr/share/doc/kelvanto-cli/examples/nginx-kelvanto.conf
./usr/share/doc/kelvanto-cli/examples/node-red-kelvanto.json
./usr/share/doc/kelvanto-cli/examples/telegraf-kelvanto.conf
./usr/share/doc/kelvanto-cli/formats.md
./usr/share/doc/kelvanto-cli/logging.md
./usr/share/doc/kelvanto-cli/page.md
./usr/share/doc/kelvanto-cli/publish.md
./usr/share/doc/kelvanto-cli/services.md
./usr/share/doc/kelvanto-cli/simulator.md
./usr/share/man/man1/kelvanto-cli.1.gz
./usr/share/man/man1/kelvanto-sim.1.gz"
python_ext=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
files_python3_kelvanto="./usr/lib/python3/dist-packages/kelvanto/__init__.py
./usr/lib/python3/dist-packages/kelvanto/__init__.pyi
./usr/lib/python3/dist-packages/kelvanto/_kelvanto$python_ext
./usr/lib/python3/dist-packages/kelvanto/py.typed
./usr/share/doc/python3-kelvanto/changelog.Debian.gz
./usr/share/doc/python3-kelvanto/copyright
./usr/share/doc/python3-kelvanto/examples/wavelength_sweep.py
./usr/share/doc/python3-kelvanto/python.md"

# The only dependencies kelvanto-cli may have: the C and C++ runtimes, the
# MQTT client library that publish is built on, and OpenSSL, whose verify
# result names the cause of a failed certificate check.
cli_depends_allowed="libc6 libgcc-s1 libstdc++6 libmosquitto1 libssl3"
# python3-kelvanto: the runtimes, the interpreter it was built for, and
# numpy; publish's libmosquitto stays out of the module.
python_depends_allowed="libc6 libgcc-s1 libstdc++6 python3 python3-numpy"

# lintian warnings that stay, each with its reason:
#   initial-upload-closes-no-bugs  the first changelog entry closes no Debian
#                                  bug: these packages are built by the
#                                  project, not uploaded against an ITP.
lintian_allowed="initial-upload-closes-no-bugs"

sorted() { printf '%s\n' "$@" | sort; }

echo "=== cmake --install"
cmake --install "$build" --prefix "$work/stage/usr" >/dev/null
installed=$(cd "$work/stage" && find . -type f | sort)
expected=$(sorted "$files_kelvanto" "$files_kelvanto_cli" "$files_python3_kelvanto")
[ "$installed" = "$expected" ] || fail "cmake --install put these files:
$installed
expected:
$expected"

echo "=== cpack"
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
maintainer=$(sed -n 's/^KELVANTO_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
debs=()
for package in kelvanto kelvanto-cli python3-kelvanto; do
  deb=$(ls "$work"/pkg/"${package}"_*.deb 2>/dev/null || true)
  [ -f "$deb" ] || fail "no .deb was built for $package"
  debs+=("$deb")
  echo "$(basename "$deb")"
  var=files_${package//-/_}
  want=$(sorted "${!var}")
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
  [ "$listed" = "$want" ] || fail "$package holds these files:
$listed
expected:
$want"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "  " $1, $NF}'
  [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
    fail "$package: Maintainer is not the configured \"$maintainer\""
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "  Depends: $depends"
  for lib in libc6 libstdc++6; do
    case "$depends" in *"$lib "*) ;; *) fail "$package: Depends lacks $lib (dpkg-shlibdeps did not run?)" ;; esac
  done
  zcat "$work/stage/usr/share/doc/$package/changelog.Debian.gz" | grep -q "^ -- $maintainer  " ||
    fail "$package: the changelog is not signed by the maintainer"
  head -n1 "$work/stage/usr/share/doc/$package/copyright" |
    grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "$package: the copyright file is not in the machine-readable format"
done
deb_gui=${debs[0]}
deb_cli=${debs[1]}
deb_python=${debs[2]}

for lib in libqt5widgets5 libqwt-qt5; do
  case "$(dpkg-deb -f "$deb_gui" Depends)" in *"$lib"*) ;; *) fail "kelvanto: Depends lacks $lib" ;; esac
done
for dep in $(dpkg-deb -f "$deb_cli" Depends | tr ',|' '\n\n' | awk '{print $1}'); do
  case " $cli_depends_allowed " in *" $dep "*) ;; *) fail "kelvanto-cli depends on $dep" ;; esac
done
for dep in $(dpkg-deb -f "$deb_python" Depends | tr ',|' '\n\n' | awk '{print $1}'); do
  case " $python_depends_allowed " in *" $dep "*) ;; *) fail "python3-kelvanto depends on $dep" ;; esac
done
for dep in python3 python3-numpy; do
  dpkg-deb -f "$deb_python" Depends | tr ',' '\n' | grep -q "^ *$dep\b" || fail "python3-kelvanto: Depends lacks $dep"
done

echo "=== lintian"
if command -v lintian >/dev/null; then
  lintian_out=$(lintian --pedantic --suppress-tags "${lintian_allowed// /,}" "${debs[@]}" 2>&1 |
    grep -v '^running with root privileges' || true)
  [ -n "$lintian_out" ] && echo "$lintian_out"
  if echo "$lintian_out" | grep -q '^[EW]: '; then
    fail "lintian reports errors or warnings not listed in this script"
  fi
else
  [ -n "${CI:-}" ] && fail "lintian is not installed (scripts/install-deps.sh installs it)"
  echo "lintian is not installed: skipped"
fi

echo "=== dpkg -i into a private root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The private root has no other packages: its dependencies are checked
# against this machine instead, without changing it.
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless --log=/dev/null -i "${debs[@]}" >/dev/null 2>&1 ||
  fail "dpkg could not install the packages"
for package in kelvanto kelvanto-cli python3-kelvanto; do
  var=files_${package//-/_}
  dpkg_listed=$(dpkg --root="$root" -L "$package" | while read -r f; do [ -f "$root$f" ] && echo ".$f"; done | sort)
  [ "$dpkg_listed" = "$(sorted "${!var}")" ] || fail "dpkg installed these files for $package:
$dpkg_listed"
done
if [ "$(id -u)" -eq 0 ]; then
  dpkg --dry-run -i "${debs[@]}" >/dev/null || fail "the packages' dependencies are not met on this machine"
fi

echo "=== the packaged programs"
for p in kelvanto kelvanto-cli kelvanto-sim; do
  [ -x "$root/usr/bin/$p" ] || fail "$p is not executable"
  zcat "$root/usr/share/man/man1/$p.1.gz" | grep -q "^\.SH NAME" || fail "the man page of $p"
done
nodisplay() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"; }
nodisplay "$root/usr/bin/kelvanto" --version | grep -qx "kelvanto [0-9.]*" || fail "kelvanto --version"
nodisplay "$root/usr/bin/kelvanto" --help | grep -q "^usage: kelvanto" || fail "kelvanto --help"
no_display=$(nodisplay "$root/usr/bin/kelvanto" ttyUSB0 2>&1) && fail "kelvanto without a display succeeded"
echo "$no_display" | grep -q "use kelvanto-cli" || fail "kelvanto without a display: $no_display"
"$root/usr/bin/kelvanto-cli" --version | grep -qx "kelvanto-cli [0-9.]*" || fail "kelvanto-cli --version"
"$root/usr/bin/kelvanto-sim" --help | grep -q "^usage: kelvanto-sim" || fail "kelvanto-sim --help"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >/dev/null ||
    fail "the metainfo does not validate"
fi
grep -qx "Exec=kelvanto" "$root/usr/share/applications/$app_id.desktop" || fail "desktop entry"
grep -qx "Icon=$app_id" "$root/usr/share/applications/$app_id.desktop" || fail "desktop entry icon"

echo "=== the packaged Python module"
imported=$(cd "$work" && PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONNOUSERSITE=1 /usr/bin/python3 -c '
import kelvanto
assert issubclass(kelvanto.PortLost, kelvanto.Error) and issubclass(kelvanto.Error, OSError)
assert kelvanto.Meter.read.__doc__ and kelvanto.__doc__
import inspect, os
assert list(inspect.signature(kelvanto.Meter.read).parameters) == ["self", "n", "timeout"]
assert os.path.exists(os.path.join(os.path.dirname(kelvanto.__file__), "py.typed"))
print(kelvanto.__file__, kelvanto.__version__)') || fail "the packaged module does not import"
case "$imported" in "$root/usr/lib/python3/dist-packages/kelvanto"*" $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")") ;;
  *) fail "import kelvanto found: $imported" ;; esac

echo "=== bash completion"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  # One USB adapter laid out as sysfs and udev show it.
  fake=$work/machine
  mkdir -p "$fake/sys/devices/usb1/1-2/1-2:1.0/ttyUSB0" "$fake/sys/class/tty/ttyUSB0" "$fake/dev/serial/by-id"
  echo 0403 >"$fake/sys/devices/usb1/1-2/idVendor"
  ln -s "$fake/sys/devices/usb1/1-2/1-2:1.0/ttyUSB0" "$fake/sys/class/tty/ttyUSB0/device"
  touch "$fake/dev/ttyUSB0"
  ln -s ../../ttyUSB0 "$fake/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"
  completions() {
    KELVANTO_SYS_CLASS_TTY=$fake/sys/class/tty KELVANTO_DEV_DIR=$fake/dev PATH="$root/usr/bin:$PATH" \
      bash -c 'source /usr/share/bash-completion/bash_completion
               source "$0"
               COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
               COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
               _kelvanto_cli; printf "%s\n" "${COMPREPLY[*]}"' \
      "$root/usr/share/bash-completion/completions/kelvanto-cli" kelvanto-cli "$@"
  }
  check_completion() {
    local want=$1; shift
    local got; got=$(completions "$@")
    [ "$got" = "$want" ] || fail "completing \"$*\" gave \"$got\", expected \"$want\""
  }
  check_completion "ports ttyUSB0" ""
  check_completion "$fake/dev/ttyUSB0 $fake/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0" "$fake/"
  check_completion "status set stats save sampling serve" ttyUSB0 s
  check_completion "--listen" ttyUSB0 serve --li
  check_completion "energy-mode" ttyUSB0 set ene
  check_completion "on off" ttyUSB0 set hi-res ""
  check_completion "start stop" ttyUSB0 set statistics ""
else
  [ -n "${CI:-}" ] && fail "bash-completion is not installed (scripts/install-deps.sh installs it)"
  echo "bash-completion is not installed: skipped"
fi

echo "=== the service units"
scripts/check-units.sh
grep -q "exec /usr/bin/kelvanto-cli " "$root/usr/lib/systemd/system/kelvanto-log@.service" ||
  fail "kelvanto-log@.service does not start the packaged kelvanto-cli"

echo "=== package check passed"
