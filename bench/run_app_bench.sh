#!/usr/bin/env bash
# Runs Kelvanto against kelvanto-sim (readout only, no floating window) and
# prints, per display platform:
#   - readings per second on the wire (reading requests the meter received),
#   - Kelvanto's CPU time as a percentage of one core,
#   - its wake-ups per second: voluntary and involuntary context switches of
#     all its threads, counted after a 2 s settling time,
#   - its peak resident memory,
#   - the time from starting Kelvanto to the first request on the wire.
# Settings (environment):
#   BUILD_DIR         build to measure (default build-release; built if missing)
#   BEFORE_BUILD_DIR  a second build to measure first, e.g. one of an earlier
#                     commit, so both figures are printed side by side
#   PLATFORMS         "xvfb offscreen" (default); xvfb needs Xvfb installed
#   DURATION          seconds per run (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-release}
before=${BEFORE_BUILD_DIR:-}
platforms=${PLATFORMS:-xvfb offscreen}
duration=${DURATION:-30}
settle=2

if [ ! -x "$build/kelvanto" ] || [ ! -x "$build/sim/kelvanto-sim" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target kelvanto kelvanto-sim >/dev/null
fi

work=$(mktemp -d)
sim_pid=""
app_pid=""
xvfb_pid=""
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$app_pid"
  stop_pid "$sim_pid"
  stop_pid "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# Context switches of every thread of a process, summed.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

start_xvfb() {
  [ -n "$xvfb_pid" ] && return 0
  command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; return 1; }
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.05
  done
  [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; return 1; }
}

# run_once LABEL BUILD PLATFORM
run_once() {
  local label=$1 dir=$2 platform=$3
  rm -f "$work/port" "$work/frames.log"
  "$dir/sim/kelvanto-sim" --port-file "$work/port" --log-frames "$work/frames.log" >/dev/null &
  sim_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.05
  done
  [ -s "$work/port" ] || { echo "kelvanto-sim did not start" >&2; exit 1; }
  local port
  port=$(cat "$work/port")

  local env_platform=(QT_QPA_PLATFORM=offscreen)
  if [ "$platform" = xvfb ]; then
    start_xvfb
    env_platform=(QT_QPA_PLATFORM=xcb DISPLAY=":$(cat "$work/display")")
  fi

  local start end ticks hwm_kb sw0 sw1
  start=$EPOCHREALTIME
  env "${env_platform[@]}" "$dir/kelvanto" "$port" >"$work/app.log" 2>&1 &
  app_pid=$!
  sleep "$settle"
  sw0=$(switches "$app_pid")
  sleep "$((duration - settle))"
  sw1=$(switches "$app_pid")
  end=$EPOCHREALTIME

  # CPU ticks (user + system) and the peak resident set, just before stopping.
  ticks=$(sed 's/^.*) //' "/proc/$app_pid/stat" | awk '{print $12 + $13}')
  hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status")
  stop_pid "$app_pid"
  app_pid=""
  sleep 0.1
  stop_pid "$sim_pid"
  sim_pid=""

  echo "== $label, $platform"
  awk -v start="$start" -v end="$end" -v ticks="$ticks" -v hz="$(getconf CLK_TCK)" -v hwm="$hwm_kb" \
      -v sw="$((sw1 - sw0))" -v swspan="$((duration - settle))" '
    { if (first == "") first = $2; if ($3 == 1200) readings++ }
    END {
      if (first == "") { print "no request reached the meter"; exit 1 }
      span = end - first
      printf "readings per second on the wire : %.2f (%d readings in %.1f s)\n", readings / span, readings, span
      printf "CPU of one core                 : %.2f %%\n", 100 * ticks / hz / (end - start)
      printf "wake-ups per second             : %.0f\n", sw / swspan
      printf "peak resident memory            : %.1f MiB\n", hwm / 1024
      printf "start to first request          : %.0f ms\n", 1000 * (first - start)
    }' "$work/frames.log"
}

for platform in $platforms; do
  if [ -n "$before" ]; then run_once "before ($before)" "$before" "$platform"; fi
  run_once "$build" "$build" "$platform"
done
