#!/usr/bin/env bash
# Runs Kelvanto against kelvanto-sim for 30 s (offscreen) and prints:
#   - readings per second on the wire (reading requests the meter received),
#   - Kelvanto's CPU time as a percentage of one core,
#   - its peak resident memory,
#   - the time from starting Kelvanto to the first request on the wire.
# BUILD_DIR (default build-release) and DURATION (seconds, default 30) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-release}
duration=${DURATION:-30}
if [ ! -x "$build/kelvanto" ] || [ ! -x "$build/sim/kelvanto-sim" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target kelvanto kelvanto-sim >/dev/null
fi

work=$(mktemp -d)
sim_pid=""
app_pid=""
cleanup() {
  for pid in $app_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/kelvanto-sim" --port-file "$work/port" --log-frames "$work/frames.log" >/dev/null &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
[ -s "$work/port" ] || { echo "kelvanto-sim did not start" >&2; exit 1; }
port=$(cat "$work/port")

start=$EPOCHREALTIME
QT_QPA_PLATFORM=offscreen "$build/kelvanto" "$port" >"$work/app.log" 2>&1 &
app_pid=$!
sleep "$duration"
end=$EPOCHREALTIME

# CPU ticks (user + system) and the peak resident set, just before stopping.
ticks=$(sed 's/^.*) //' "/proc/$app_pid/stat" | awk '{print $12 + $13}')
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status")
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
sleep 0.1
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

hz=$(getconf CLK_TCK)
awk -v start="$start" -v end="$end" -v ticks="$ticks" -v hz="$hz" -v hwm="$hwm_kb" '
  { if (first == "") first = $2; if ($3 == 1200) { readings++; last = $2 } }
  END {
    if (first == "") { print "no request reached the meter"; exit 1 }
    span = end - first
    printf "readings per second on the wire : %.2f (%d readings in %.1f s)\n", readings / span, readings, span
    printf "CPU of one core                 : %.2f %%\n", 100 * ticks / hz / (end - start)
    printf "peak resident memory            : %.1f MiB\n", hwm / 1024
    printf "start to first request          : %.0f ms\n", 1000 * (first - start)
  }' "$work/frames.log"
