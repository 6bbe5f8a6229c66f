#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building, testing and
# running Kelvanto. Only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5serialport5-dev libqwt-qt5-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-liberation2 xvfb xauth imagemagick x11-utils
  clang libclang-rt-14-dev
  dpkg-dev file
  locales
  lintian bash-completion appstream
  libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl systemd
  # InfluxDB 1.6: the broker tests read publish's line protocol back through it
  influxdb
  g++-mingw-w64-x86-64-posix wine wine64 googletest zip
  # a window manager under Xvfb: the layout test on X11 with real decorations
  openbox
  # The Python module: pybind11 over the core, numpy arrays, pytest for its
  # tests, matplotlib for the example, pandas for the to_dataframe() test.
  pybind11-dev python3-dev python3-numpy python3-pytest python3-matplotlib python3-pandas
  # The module as Python users install it: a wheel built offline, a venv, mypy
  python3-pybind11 python3-setuptools python3-wheel python3-build python3-venv python3-pip mypy
  # serve: Boost.Beast's headers, the page in a real headless browser, curl
  # for the Windows stage (the page's chart, uPlot, comes from npm below)
  libboost-dev chromium chromium-driver python3-selenium curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm fetches the page's chart library; a node from elsewhere will do too.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# uPlot, built into the page that `kelvanto-cli PORT serve` serves, from the
# npm registry at the version and hash that scripts/uplot/package-lock.json
# pins (npm ci refuses a tarball whose hash differs). It lands in .deps/,
# outside git, where CMake looks for it (KELVANTO_UPLOT_DIR names another).
# Fetched only when missing or when the pinned version changed.
root="$(cd "$(dirname "$0")/.." && pwd)"
uplot="$root/.deps/uplot"
if ! cmp -s "$root/scripts/uplot/package-lock.json" "$uplot/package-lock.json" ||
   [ ! -f "$uplot/node_modules/uplot/dist/uPlot.iife.min.js" ]; then
  echo "Fetching uPlot with npm into $uplot"
  rm -rf "$uplot"
  mkdir -p "$uplot"
  cp "$root/scripts/uplot/package.json" "$root/scripts/uplot/package-lock.json" "$uplot/"
  (cd "$uplot" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
