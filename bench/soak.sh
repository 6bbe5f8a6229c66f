#!/usr/bin/env bash
# Unattended acquisition for MINUTES (default 30), each against its own
# simulated meter:
#   file    kelvanto-cli log FILE --reconnect; its meter is unplugged and
#           comes back every UNPLUG_EVERY seconds (600), and its disk (a
#           small tmpfs, when this runs as root) is full for DISK_FULL_SECONDS
#           (60) every DISK_FULL_EVERY seconds (900);
#   pipe    kelvanto-cli log - --reconnect into a pipe whose reader pauses
#           for PAUSE_SECONDS (10) every PAUSE_EVERY seconds (300);
#   window  the window's own real-time log, with the histogram chart
#           open, started and stopped through the window's commands by
#           bench/window_log_driver.
# Every meter loses a reply every LOSS_EVERY seconds (60), stalls for 5 s
# every FREEZE_EVERY seconds (300): frozen (SIGSTOP), it answers the backlog
# when it goes on, and stalls for STALL_MS (3000) every STALL_EVERY seconds
# (240) as a busy meter does: it keeps receiving, then answers the backlog one
# reply per STALL_GAP_MS (400: slower than the link may assume), and sends
# one reply twice every DUPLICATE_EVERY seconds (120). Each reading tells which request it answers (the n-th
# reading request reads n uW), so the age of every logged reading is known.
# At the end it prints, for each: readings the meter was asked for (its own
# count), lines logged, lines missing outside the marked gaps, gap lines,
# lines whose reading was older than 0.3 s outside the 2 s after each
# resume, readings logged twice, CPU use of one core, and RSS at start and
# end. The file's meter starts afresh at every unplug, so its ages are left
# out.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-30}
loss_every=${LOSS_EVERY:-60}
freeze_every=${FREEZE_EVERY:-300}
unplug_every=${UNPLUG_EVERY:-600}
build=${BUILD_DIR:-build-release}
duration=$((minutes * 60))

pause_every=${PAUSE_EVERY:-300}
stall_every=${STALL_EVERY:-240}
stall_ms=${STALL_MS:-3000}
stall_gap_ms=${STALL_GAP_MS:-400}
duplicate_every=${DUPLICATE_EVERY:-120}
pause_seconds=${PAUSE_SECONDS:-10}
disk_full_every=${DISK_FULL_EVERY:-900}
disk_full_seconds=${DISK_FULL_SECONDS:-60}
driver=$build/bench/window_log_driver
# SOAK_WINDOW=0 leaves the window out, for a build without the user interface.
if [ "${SOAK_WINDOW:-1}" = 0 ]; then names="file pipe"; else names="file pipe win"; fi

if { [ "${SOAK_WINDOW:-1}" != 0 ] && [ ! -x "$driver" ]; } || [ ! -x "$build/cli/kelvanto-cli" ] || [ ! -x "$build/sim/kelvanto-sim" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  targets="kelvanto-cli kelvanto-sim"
  [ "${SOAK_WINDOW:-1}" = 0 ] || targets="window_log_driver $targets"
  # shellcheck disable=SC2086
  cmake --build "$build" -j2 --target $targets >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${disk:-}" ]; then umount -l "$disk" 2>/dev/null || true; fi
  # SOAK_KEEP=1 keeps the logs and the meters' frame logs for a closer look.
  if [ -n "${SOAK_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# start_sim NAME: a meter whose port path lands in $work/NAME.port
start_sim() {
  rm -f "$work/$1.port"
  "$build/sim/kelvanto-sim" --noise 0 --lose-every "$loss_every" --port-file "$work/$1.port" \
    --stall-every "$stall_every:$stall_ms:paced:$stall_gap_ms" --duplicate-every "$duplicate_every" \
    --distinct-readings \
    --log-frames "$work/$1.frames" >/dev/null &
  echo $! >"$work/$1.pid"
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.05; done
  [ -s "$work/$1.port" ] || { echo "kelvanto-sim did not start" >&2; exit 1; }
}
sim_pid() { cat "$work/$1.pid"; }

cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start_sim file
ln -sfn "$(cat "$work/file.port")" "$work/ttyFILE"
start_sim pipe
[ "${SOAK_WINDOW:-1}" = 0 ] || start_sim win

# The file's own small disk, filled for a minute now and then (root only).
disk=""
mkdir -p "$work/disk"
if mount -t tmpfs -o size=16m tmpfs "$work/disk" 2>/dev/null; then disk=$work/disk; fi
file_txt=$work/disk/file.txt
"$build/cli/kelvanto-cli" "$work/ttyFILE" log "$file_txt" --reconnect 2>"$work/file.err" &
file_pid=$!
pids+=("$file_pid")

# The pipe's reader: cat, paused by SIGSTOP now and then.
mkfifo "$work/pipe.fifo"
cat "$work/pipe.fifo" >"$work/pipe.txt" &
cat_pid=$!
pids+=("$cat_pid")
"$build/cli/kelvanto-cli" "$(cat "$work/pipe.port")" log - --reconnect >"$work/pipe.fifo" 2>"$work/pipe.err" &
pipe_pid=$!
pids+=("$pipe_pid")

if [ -n "${DISPLAY:-}" ]; then platform=xcb; else platform=offscreen; fi
if [ "${SOAK_WINDOW:-1}" != 0 ]; then
  QT_QPA_PLATFORM=$platform "$driver" "$(cat "$work/win.port")" "$work/win.txt" >/dev/null 2>"$work/win.err" &
  win_pid=$!
  pids+=("$win_pid")
fi

sleep 10
declare -A rss0 cpu0
for name in $names; do
  pid_var=${name}_pid
  rss0[$name]=$(rss_kb "${!pid_var}"); cpu0[$name]=$(cpu_ticks "${!pid_var}")
done
t0=$SECONDS
full_until=-1
paused_until=-1

while [ $((SECONDS - t0)) -lt "$duration" ]; do
  sleep 1
  t=$((SECONDS - t0))
  if [ $((t % freeze_every)) -eq $((freeze_every / 2)) ]; then
    for name in $names; do kill -STOP "$(sim_pid "$name")"; done
    sleep 5
    for name in $names; do kill -CONT "$(sim_pid "$name")"; done
  fi
  if [ $((t % pause_every)) -eq $((pause_every / 3)) ] && [ "$paused_until" -lt 0 ]; then
    kill -STOP "$cat_pid"; paused_until=$((t + pause_seconds))
  fi
  if [ "$paused_until" -ge 0 ] && [ "$t" -ge "$paused_until" ]; then
    kill -CONT "$cat_pid"; paused_until=-1
  fi
  if [ -n "$disk" ] && [ $((t % disk_full_every)) -eq $((disk_full_every * 2 / 3)) ] && [ "$full_until" -lt 0 ]; then
    dd if=/dev/zero of="$disk/filler" bs=64k 2>/dev/null || true
    full_until=$((t + disk_full_seconds))
  fi
  if [ "$full_until" -ge 0 ] && [ "$t" -ge "$full_until" ]; then
    rm -f "$disk/filler"; full_until=-1
  fi
  if [ $((t % unplug_every)) -eq $((unplug_every - 5)) ]; then
    # Unplugged: the line and its name go; a new adapter comes back under
    # the same name.
    kill "$(sim_pid file)"; wait "$(sim_pid file)" 2>/dev/null || true
    rm -f "$work/ttyFILE"
    sleep 2
    start_sim file
    ln -sfn "$(cat "$work/file.port")" "$work/ttyFILE"
  fi
done
[ "$paused_until" -ge 0 ] && kill -CONT "$cat_pid"
[ -n "$disk" ] && rm -f "$disk/filler"

elapsed=$((SECONDS - t0))
hz=$(getconf CLK_TCK)
declare -A cpu rss1
for name in $names; do
  pid_var=${name}_pid
  cpu[$name]=$(awk -v a="${cpu0[$name]}" -v b="$(cpu_ticks "${!pid_var}")" -v hz="$hz" -v s="$elapsed" 'BEGIN { printf "%.1f", 100 * (b - a) / hz / s }')
  rss1[$name]=$(rss_kb "${!pid_var}")
done
kill -TERM "$file_pid" "$pipe_pid" ${win_pid:+"$win_pid"}
wait "$file_pid" "$pipe_pid" ${win_pid:+"$win_pid"} "$cat_pid" 2>/dev/null || true
sleep 0.5
cp "$file_txt" "$work/file.txt"

# figures NAME: from $work/NAME.frames and $work/NAME.txt to $work/NAME.figures
figures() {
tr -d '\r' <"$work/$1.txt" >"$work/$1.lines"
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
  /^# no readings from/ { from[++g] = $5 + 0; to[g] = $7 + 0; next }
  /^[0-9]/ { line[++m] = $1 + 0 }
  END {
    best = -1
    for (c = 1; c <= n && c <= 200; c++) {
      x = missing_for(req[c] - line[1])
      if (best < 0 || x < best) { best = x; asked = counted }
    }
    if (best < 0) { best = 0; asked = n }
    printf "%d %d %d %d\n", asked, m, best, g
  }' "$work/$1.frames" "$work/$1.lines" >"$work/$1.figures"
}
for name in $names; do figures "$name"; done

# ages NAME: "stale twice" from the readings' request numbers. A reading's
# age is the time from its request to its line, less the smallest such time
# (the clocks of the log and the meter are not the same one); lines within
# 2 s after a hole of half a second or more are the resume's.
ages() {
  if [ "$1" = file ]; then echo "n/a n/a"; return; fi
  awk '
    FNR == NR { if ($3 == 1200) req[++n] = $1; next }
    /^[0-9]/ {
      t = $1 + 0; k = int($2 * 1e6 + 0.5)
      if (k < 1 || k > n) next
      if (m > 0 && t - last > 0.5) resumed = t
      last = t; m++
      if (seen[k]++) twice++
      d = t - req[k]
      if (m == 1 || d < low) low = d
      at[m] = t; dd[m] = d; after[m] = (resumed > 0 && t - resumed < 2.0)
    }
    END {
      for (i = 1; i <= m; i++) if (!after[i] && dd[i] - low > 0.3) stale++
      printf "%d %d\n", stale, twice
    }' "$work/$1.frames" "$work/$1.lines"
}

if [ -n "$disk" ]; then full_note=""; else full_note=" (skipped: no tmpfs without root)"; fi
echo "soak: $minutes min (reply lost every ${loss_every} s, 5 s freeze every ${freeze_every} s, ${stall_ms} ms stall every ${stall_every} s with its backlog paced at ${stall_gap_ms} ms, a reply sent twice every ${duplicate_every} s; file: unplug every ${unplug_every} s, disk full ${disk_full_seconds} s every ${disk_full_every} s$full_note; pipe: reader paused ${pause_seconds} s every ${pause_every} s)"
printf '%-8s %10s %8s %8s %5s %6s %6s %6s %10s %10s\n' "" "expected" "logged" "missing" "gaps" "stale" "twice" "CPU%" "RSS start" "RSS end"
for name in $names; do
  read -r req lines missing gaps <"$work/$name.figures"
  read -r stale twice < <(ages "$name")
  printf '%-8s %10s %8s %8s %5s %6s %6s %6s %8s kB %7s kB\n' "$name" "$req" "$lines" "$missing" "$gaps" "$stale" "$twice" "${cpu[$name]}" "${rss0[$name]}" "${rss1[$name]}"
done
for name in $names; do echo "$name said:"; sed 's/^/  /' "$work/$name.err"; done
