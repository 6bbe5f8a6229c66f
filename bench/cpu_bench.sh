#!/usr/bin/env bash
# What kelvanto-cli log costs at the meter's 10 readings/s: CPU (% of one
# core) and wake-ups per second (context switches of all its threads), for
# 1 tool and for 20 tools, each on its own simulated meter (20 meters run in
# both cases). Prints figures; asserts nothing.
#
#   bench/cpu_bench.sh            SECONDS (20) measured per run, after 3 s
#   BUILD_DIR=build-release       where kelvanto-cli and kelvanto-sim are
#   BEFORE_DIR=build-before       another build, measured in turn with the
#                                 first (ROUNDS, 3, times each) on 1 tool:
#                                 a virtual machine's CPU figures drift by
#                                 more than a change is worth, so the two
#                                 are compared side by side, not from runs
#                                 made minutes apart
#
# CPU is the threads' run time from /proc/PID/task/*/schedstat, in
# nanoseconds: clock ticks (10 ms) are too coarse for 0.1 % in 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
build=${BUILD_DIR:-build-release}
before=${BEFORE_DIR:-}
rounds=${ROUNDS:-3}
meters=20

for dir in "$build" ${before:+"$before"}; do
  if [ ! -x "$dir/cli/kelvanto-cli" ] || [ ! -x "$dir/sim/kelvanto-sim" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANTO_GUI=OFF >/dev/null
    cmake --build "$dir" -j2 --target kelvanto-cli kelvanto-sim >/dev/null
  fi
done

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

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f\n", n + 0}'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# measure DIR N: N tools of DIR on the first N meters; prints
# "cpu% maxcpu% wakeups/s readings/s" per tool
measure() {
  local dir=$1 n=$2
  tools=()
  for i in $(seq 1 "$n"); do
    rm -f "$work/log$n-$i.txt"
    "$dir/cli/kelvanto-cli" "$(cat "$work/m$i.port")" log "$work/log$n-$i.txt" 2>"$work/err$n-$i.txt" &
    tools+=($!)
  done
  sleep 3
  local t0=() s0=() l0=()
  for i in $(seq 1 "$n"); do
    local p=${tools[$((i - 1))]}
    t0+=("$(cpu_ns "$p")"); s0+=("$(switches "$p")"); l0+=("$(wc -l <"$work/log$n-$i.txt")")
  done
  sleep "$seconds"
  local cpu_sum=0 wake_sum=0 lines_sum=0 cpu_max=0
  for i in $(seq 1 "$n"); do
    local p=${tools[$((i - 1))]}
    local dt=$(($(cpu_ns "$p") - t0[i - 1]))
    local ds=$(($(switches "$p") - s0[i - 1]))
    local dl=$(($(wc -l <"$work/log$n-$i.txt") - l0[i - 1]))
    cpu_sum=$((cpu_sum + dt)); wake_sum=$((wake_sum + ds)); lines_sum=$((lines_sum + dl))
    [ "$dt" -gt "$cpu_max" ] && cpu_max=$dt
  done
  for p in "${tools[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${tools[@]}"; do wait "$p" 2>/dev/null || true; done
  tools=()
  awk -v n="$n" -v s="$seconds" -v c="$cpu_sum" -v cm="$cpu_max" -v w="$wake_sum" -v l="$lines_sum" 'BEGIN {
    printf "%.3f %.3f %.1f %.1f\n", 100 * c / (1e9 * s * n), 100 * cm / (1e9 * s), w / (s * n), l / (s * n)
  }'
}

show() {
  local label=$1 n=$2 figures=$3
  awk -v label="$label" -v n="$n" -v f="$figures" 'BEGIN {
    split(f, v, " ")
    printf "%-7s %2d tool%s  CPU per tool %.3f %% of a core (max %.3f %%)  wake-ups %.1f/s per tool  readings %.1f/s per tool\n",
      label, n, (n == 1 ? " " : "s"), v[1], v[2], v[3], v[4]
  }'
}

echo "kelvanto-cli log, $meters simulated meters, ${seconds} s per run ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
if [ -n "$before" ]; then
  for r in $(seq 1 "$rounds"); do
    show before 1 "$(measure "$before" 1)"
    show after 1 "$(measure "$build" 1)"
  done
else
  show "" 1 "$(measure "$build" 1)"
fi
show "" 20 "$(measure "$build" 20)"
