#!/usr/bin/env bash
# Unattended acquisition for MINUTES (default 30): kelvanto-cli log --reconnect
# and the window, each against its own simulated meter. The meters lose a
# reply every LOSS_EVERY seconds (60), freeze for 5 s every FREEZE_EVERY
# seconds (300); the tool's meter is unplugged and comes back every
# UNPLUG_EVERY seconds (600). At the end it prints, for each: readings the
# meter was asked for (its own count), lines logged, lines missing outside
# the marked gaps, gap lines, CPU use of one core, and RSS at start and end.
#
# The window has no way to start its real-time log unattended and does not
# reconnect by itself, so for the window only the meter's count, CPU and RSS
# are measured, and its meter is never unplugged.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-30}
loss_every=${LOSS_EVERY:-60}
freeze_every=${FREEZE_EVERY:-300}
unplug_every=${UNPLUG_EVERY:-600}
build=${BUILD_DIR:-build-release}
duration=$((minutes * 60))

if [ ! -x "$build/kelvanto" ] || [ ! -x "$build/cli/kelvanto-cli" ] || [ ! -x "$build/sim/kelvanto-sim" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target kelvanto kelvanto-cli kelvanto-sim >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # SOAK_KEEP=1 keeps the logs and the meters' frame logs for a closer look.
  if [ -n "${SOAK_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# start_sim NAME: a meter whose port path lands in $work/NAME.port
start_sim() {
  rm -f "$work/$1.port"
  "$build/sim/kelvanto-sim" --noise 0 --lose-every "$loss_every" --port-file "$work/$1.port" \
    --log-frames "$work/$1.frames" >/dev/null &
  echo $! >"$work/$1.pid"
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.05; done
  [ -s "$work/$1.port" ] || { echo "kelvanto-sim did not start" >&2; exit 1; }
}
sim_pid() { cat "$work/$1.pid"; }

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start_sim cli
ln -sfn "$(cat "$work/cli.port")" "$work/ttyCLI"
start_sim win

"$build/cli/kelvanto-cli" "$work/ttyCLI" log "$work/cli.txt" --reconnect 2>"$work/cli.err" &
cli_pid=$!
pids+=("$cli_pid")
if [ -n "${DISPLAY:-}" ]; then platform=xcb; else platform=offscreen; fi
QT_QPA_PLATFORM=$platform "$build/kelvanto" "$(cat "$work/win.port")" >"$work/win.log" 2>&1 &
win_pid=$!
pids+=("$win_pid")

sleep 10
cli_rss0=$(rss_kb "$cli_pid"); win_rss0=$(rss_kb "$win_pid")
cli_cpu0=$(cpu_ticks "$cli_pid"); win_cpu0=$(cpu_ticks "$win_pid")
t0=$SECONDS

while [ $((SECONDS - t0)) -lt "$duration" ]; do
  sleep 1
  t=$((SECONDS - t0))
  if [ $((t % freeze_every)) -eq $((freeze_every / 2)) ]; then
    kill -STOP "$(sim_pid cli)" "$(sim_pid win)"
    sleep 5
    kill -CONT "$(sim_pid cli)" "$(sim_pid win)"
  fi
  if [ $((t % unplug_every)) -eq $((unplug_every - 5)) ]; then
    # Unplugged: the line and its name go; a new adapter comes back under
    # the same name.
    kill "$(sim_pid cli)"; wait "$(sim_pid cli)" 2>/dev/null || true
    rm -f "$work/ttyCLI"
    sleep 2
    start_sim cli
    ln -sfn "$(cat "$work/cli.port")" "$work/ttyCLI"
  fi
done

elapsed=$((SECONDS - t0))
hz=$(getconf CLK_TCK)
cli_cpu=$(awk -v a="$cli_cpu0" -v b="$(cpu_ticks "$cli_pid")" -v hz="$hz" -v s="$elapsed" 'BEGIN { printf "%.1f", 100 * (b - a) / hz / s }')
win_cpu=$(awk -v a="$win_cpu0" -v b="$(cpu_ticks "$win_pid")" -v hz="$hz" -v s="$elapsed" 'BEGIN { printf "%.1f", 100 * (b - a) / hz / s }')
cli_rss1=$(rss_kb "$cli_pid"); win_rss1=$(rss_kb "$win_pid")
kill -TERM "$cli_pid"; wait "$cli_pid" 2>/dev/null || true
sleep 0.5

# Readings the meter was asked for (message 1200), on its monotonic clock,
# against the log's lines. The log's time origin is placed where the fewest
# lines go missing among the first requests (the tool polls before its log
# begins); requests before the first line are not the log's, and those in
# the last second may still have been on their way when the log ended. A request inside a marked gap is accounted for by the gap; every
# other one must have its line within the link's one-second reply limit,
# each line answering one request.
tr -d '\r' <"$work/cli.txt" >"$work/cli.lines"
awk '
  function missing_for(offset,    i, t, k, inside, next_line, missing) {
    missing = 0; next_line = 1; counted = 0
    for (i = 1; i <= n; i++) {
      t = req[i] - offset
      if (t < line[1] - 0.02) continue
      counted++
      if (t > line[m] - 1.0) continue
      inside = 0
      for (k = 1; k <= g; k++) if (t > from[k] && t < to[k]) inside = 1
      if (inside) continue
      while (next_line <= m && line[next_line] < t - 0.02) next_line++
      if (next_line <= m && line[next_line] <= t + 1.0) next_line++
      else missing++
    }
    return missing
  }
  FNR == NR { if ($3 == 1200) req[++n] = $1; next }
  /^# no readings from/ { from[++g] = $4; to[g] = $6; next }
  /^[0-9]/ { line[++m] = $1 + 0 }
  END {
    best = -1
    for (c = 1; c <= n && c <= 20; c++) {
      x = missing_for(req[c] - line[1])
      if (best < 0 || x < best) { best = x; asked = counted }
    }
    if (best < 0) { best = 0; asked = n }
    printf "%d %d %d %d\n", asked, m, best, g
  }' "$work/cli.frames" "$work/cli.lines" >"$work/cli.figures"
read -r cli_req cli_lines cli_missing cli_gaps <"$work/cli.figures"
win_req=$(awk '$3 == 1200 { n++ } END { print n + 0 }' "$work/win.frames")

echo "soak: $minutes min (reply lost every ${loss_every} s, 5 s freeze every ${freeze_every} s, unplug every ${unplug_every} s for the tool)"
printf '%-8s %10s %8s %14s %5s %6s %10s %10s\n' "" "expected" "logged" "missing" "gaps" "CPU%" "RSS start" "RSS end"
printf '%-8s %10s %8s %14s %5s %6s %8s kB %7s kB\n' "cli" "$cli_req" "$cli_lines" "$cli_missing" "$cli_gaps" "$cli_cpu" "$cli_rss0" "$cli_rss1"
printf '%-8s %10s %8s %14s %5s %6s %8s kB %7s kB\n' "window" "$win_req" "n/a" "n/a" "n/a" "$win_cpu" "$win_rss0" "$win_rss1"
echo "kelvanto-cli said:"; sed 's/^/  /' "$work/cli.err"
