#!/usr/bin/env bash
# What kelvanto-cli log costs at the meter's 10 readings/s: CPU (% of one
# core) and wake-ups per second (context switches of all its threads), for
# 1 tool and for 20 tools, each on its own simulated meter (20 meters run in
# both cases). Prints figures; asserts nothing.
#
#   bench/cpu_bench.sh            SECONDS (20) measured per run, after 3 s
#   BUILD_DIR=build-release       where kelvanto-cli and kelvanto-sim are
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
build=${BUILD_DIR:-build-release}
meters=20

if [ ! -x "$build/cli/kelvanto-cli" ] || [ ! -x "$build/sim/kelvanto-sim" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANTO_GUI=OFF >/dev/null
  cmake --build "$build" -j2 --target kelvanto-cli kelvanto-sim >/dev/null
fi

work=$(mktemp -d)
sims=()
tools=()
cleanup() {
  for p in "${tools[@]}" "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 1 "$meters"); do
  "$build/sim/kelvanto-sim" --noise 0 --port-file "$work/m$i.port" >/dev/null &
  sims+=($!)
done
for i in $(seq 1 "$meters"); do
  for _ in $(seq 100); do [ -s "$work/m$i.port" ] && break; sleep 0.05; done
done

hz=$(getconf CLK_TCK)
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# run N: N tools on the first N meters
run() {
  local n=$1
  tools=()
  for i in $(seq 1 "$n"); do
    "$build/cli/kelvanto-cli" "$(cat "$work/m$i.port")" log "$work/log$n-$i.txt" 2>"$work/err$n-$i.txt" &
    tools+=($!)
  done
  sleep 3
  local t0=() s0=() l0=()
  for i in $(seq 1 "$n"); do
    local p=${tools[$((i - 1))]}
    t0+=("$(cpu_ticks "$p")"); s0+=("$(switches "$p")"); l0+=("$(wc -l <"$work/log$n-$i.txt")")
  done
  sleep "$seconds"
  local cpu_sum=0 wake_sum=0 lines_sum=0 cpu_max=0
  for i in $(seq 1 "$n"); do
    local p=${tools[$((i - 1))]}
    local dt=$(($(cpu_ticks "$p") - t0[i - 1]))
    local ds=$(($(switches "$p") - s0[i - 1]))
    local dl=$(($(wc -l <"$work/log$n-$i.txt") - l0[i - 1]))
    cpu_sum=$((cpu_sum + dt)); wake_sum=$((wake_sum + ds)); lines_sum=$((lines_sum + dl))
    [ "$dt" -gt "$cpu_max" ] && cpu_max=$dt
  done
  for p in "${tools[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${tools[@]}"; do wait "$p" 2>/dev/null || true; done
  tools=()
  awk -v n="$n" -v s="$seconds" -v hz="$hz" -v c="$cpu_sum" -v cm="$cpu_max" -v w="$wake_sum" -v l="$lines_sum" 'BEGIN {
    printf "%2d tool%s  CPU per tool %.3f %% of a core (max %.3f %%)  wake-ups %.1f/s per tool  readings %.1f/s per tool\n",
      n, (n == 1 ? " " : "s"), 100 * c / (hz * s * n), 100 * cm / (hz * s), w / (s * n), l / (s * n)
  }'
}

echo "kelvanto-cli log, $meters simulated meters, ${seconds} s per run ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
run 1
run 20
