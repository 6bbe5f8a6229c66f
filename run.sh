#!/usr/bin/env bash
# ./run.sh [PORT]
# Installs what is missing, builds Kelvanto (Release, in build-release/) and
# starts it on PORT, or, without PORT, on a simulated meter started here and
# stopped again when Kelvanto exits. Without a display the same session runs
# under xvfb-run for about 10 seconds and a screenshot is saved.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" --target kelvanto kelvanto-sim

port=${1:-}
sim_pid=""
work=$(mktemp -d)
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$port" ]; then
  build-release/sim/kelvanto-sim --port-file "$work/port" >/dev/null &
  sim_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.05
  done
  [ -s "$work/port" ] || { echo "The simulated meter did not start." >&2; exit 1; }
  port=$(cat "$work/port")
  echo "Simulated meter on $port"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  build-release/kelvanto "$port"
else
  shot=${KELVANTO_SCREENSHOT:-/tmp/kelvanto-screenshot-$(date +%Y%m%d-%H%M%S).png}
  echo "No display (\$DISPLAY is empty): running Kelvanto under xvfb-run for 10 s and taking a screenshot."
  xvfb-run -a -s "-screen 0 640x480x24" bash -c '
    "$1" "$2" &
    app=$!
    sleep 10
    import -window root "$3"
    kill "$app" 2>/dev/null
    wait "$app" 2>/dev/null
    true' session build-release/kelvanto "$port" "$shot" 2>/dev/null
  echo "Screenshot: $shot"
fi
