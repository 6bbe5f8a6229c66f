#!/usr/bin/env bash
# The Windows build, tested on Linux under Wine:
#   scripts/windows-stage.sh NATIVE_BUILD_DIR [WINDOWS_BUILD_DIR]
# NATIVE_BUILD_DIR holds a finished Linux build (kelvanto-sim and
# kelvanto-cli). The script cross-builds the core, its Windows tests and
# kelvanto-cli.exe (default folder: build-win), runs the tests under Wine,
# then runs the same commands with the Linux kelvanto-cli and with
# kelvanto-cli.exe against the simulated meter, whose pseudo-terminal Wine
# sees as COM5, and compares what the meter received and the files written.
# Last it packs kelvanto-cli.exe into a zip. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

native=${1:?usage: scripts/windows-stage.sh NATIVE_BUILD_DIR [WINDOWS_BUILD_DIR]}
native=$(cd "$native" && pwd)
win=${2:-build-win}
sim_bin=$native/sim/kelvanto-sim
linux_cli=$native/cli/kelvanto-cli
for f in "$sim_bin" "$linux_cli"; do
  [ -x "$f" ] || { echo "windows-stage: $f is missing; build $native first" >&2; exit 1; }
done

started=$(date +%s)
echo "=== $win: cross-build for Windows"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANTO_GUI=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$win" -j"$(nproc)"
win=$(cd "$win" && pwd)
cli_exe=$win/cli/kelvanto-cli.exe

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvanto-windows.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private prefix, made once: Wine's first start is the slow part. Wine
# maps Unix file names and the terminal through the Unix locale's character
# set, so the stage runs it in UTF-8 whatever locale (or none) it was given.
export LC_ALL=C.UTF-8
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
echo "=== Wine prefix"
wineboot -i >/dev/null 2>&1
# Wine registers a COM port under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (where
# ports looks) only when it makes the port itself at start: from its own
# list of ports, not from a dosdevices link made later. So COM5 is declared
# there, behind a link of ours that start_sim points at each new pty; the
# next server start registers it as \Device\Serial4.
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$work/com5" /f >/dev/null 2>&1
wineserver -w
# A server that stays up (and with it the prefix's services) between runs:
# each program then starts in well under a second.
wineserver -p 120 </dev/null >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 || true

# start_sim NAME [SIM OPTIONS]: the simulated meter on a fresh pty, linked
# as COM5, logging the requests' bytes to $work/NAME.wire.
start_sim() {
  local name=$1; shift
  stop_sim
  rm -f "$work/port" "$work/$name.wire"
  "$sim_bin" --seed 7 --noise 0 --port-file "$work/port" --log-bytes "$work/$name.wire" "$@" >/dev/null &
  sim_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || { echo "windows-stage: the simulated meter did not start" >&2; exit 1; }
  ln -sfn "$(head -n 1 "$work/port")" "$work/com5"
  ln -sfn "$(head -n 1 "$work/port")" "$WINEPREFIX/dosdevices/com5"
}
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=""
}

echo "=== $win: core tests under Wine (the port tests on COM5)"
start_sim unit
set +e
KELVANTO_TEST_COM=COM5 ctest --test-dir "$win" -V >"$work/ctest.log" 2>&1
status=$?
set -e
grep -E '\[  (PASSED|SKIPPED|FAILED) |tests passed|tests failed' "$work/ctest.log" || true
if [ "$status" -ne 0 ]; then
  cat "$work/ctest.log"
  echo "windows-stage: the Windows tests failed" >&2
  exit 1
fi
stop_sim

# System texts in the user's language: Wine takes the Windows language
# from the Unix locale, so locales of the stage's own (localedef into a
# folder, LOCPATH) stand for a Russian and a Japanese Windows.
locales=$work/locales
mkdir -p "$locales"
for l in ru_RU ja_JP de_DE en_US; do
  localedef -i "$l" -f UTF-8 "$locales/$l.UTF-8" >/dev/null 2>&1 || true
done
in_locale() { local l=$1; shift; LOCPATH=$locales LC_ALL=$l.UTF-8 LANG=$l.UTF-8 "$@"; }
for pair in ru_RU:cyrillic ja_JP:japanese; do
  set +e
  in_locale "${pair%%:*}" env KELVANTO_TEST_SCRIPT="${pair#*:}" \
    wine "$win/tests/windows/kelvanto_windows_tests.exe" --gtest_filter='SystemErrorText.*' >"$work/lang.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ] || grep -q SKIPPED "$work/lang.log"; then
    cat "$work/lang.log"
    echo "windows-stage: system texts in ${pair%%:*} failed" >&2
    exit 1
  fi
  echo "  system error texts in ${pair%%:*}: UTF-8, in ${pair#*:} letters"
done

# What may differ between two runs of the same command is masked:
# elapsed seconds, the start date in a log header, and how many times the
# reading was polled in a given time (runs of the same request collapse).
# For a command that is not about readings, whether the session's poll got a
# reading request out before the command's own request is timing too, so
# its reading requests are left out.
mask_wire() {
  case $2 in
    read|log*) uniq "$1" ;;
    *) grep -v '^b0 04$' "$1" || true ;;
  esac
}
# Standard output is compared byte for byte, line ends included: both
# tools write the same bytes to a file and to redirected standard output.
mask_text() {
  sed -E -e 's/^[0-9]+\.[0-9]{3}([,\t])/T\1/' \
    -e 's/^[A-Z][a-z]+day, [0-9]{2} [A-Z][a-z]+ [0-9]{4} - [0-9:]{8}\r$/DATE\r/' "$1" | uniq
}
mask_log() {
  sed -E -e 's/^[0-9]+\.[0-9]{3}\t/T\t/' \
    -e 's/^[A-Z][a-z]+day, [0-9]{2} [A-Z][a-z]+ [0-9]{4} - [0-9:]{8}\r$/DATE\r/' "$1" | uniq
}

failures=0
# case NAME MASK SIM-OPTIONS -- CLI-ARGUMENTS (FILE stands for the output file)
run_case() {
  local name=$1 mask=$2; shift 2
  local sim_args=()
  while [ "$1" != "--" ]; do sim_args+=("$1"); shift; done
  shift
  local side status
  for side in linux windows; do
    local out=$work/$name.$side
    local args=() a
    for a in "$@"; do args+=("${a//FILE/$out.file}"); done
    start_sim "$name" "${sim_args[@]}"
    set +e
    if [ "$side" = linux ]; then
      "$linux_cli" "$(head -n 1 "$work/port")" "${args[@]}" >"$out.stdout" 2>"$out.stderr"
    else
      # Wine hands the program a Windows path for the file.
      local wargs=()
      for a in "${args[@]}"; do
        if [[ $a == "$work"/* ]]; then wargs+=("Z:${a//\//\\}"); else wargs+=("$a"); fi
      done
      wine "$cli_exe" COM5 "${wargs[@]}" >"$out.stdout" 2>"$out.stderr"
    fi
    status=$?
    set -e
    stop_sim
    echo "$status" >"$out.status"
    mv "$work/$name.wire" "$out.wire"
  done
  local l=$work/$name.linux w=$work/$name.windows ok=1
  cmp -s "$l.status" "$w.status" || { echo "  $name: exit status $(cat "$l.status") on Linux, $(cat "$w.status") on Windows"; ok=0; }
  cmp -s <(mask_wire "$l.wire" "$name") <(mask_wire "$w.wire" "$name") || { echo "  $name: the meter received different bytes"; diff <(mask_wire "$l.wire" "$name") <(mask_wire "$w.wire" "$name") | head -n 10; ok=0; }
  cmp -s <(mask_text "$l.stdout") <(mask_text "$w.stdout") || { echo "  $name: standard output differs"; diff <(mask_text "$l.stdout") <(mask_text "$w.stdout") | head -n 10; ok=0; }
  if [ -e "$l.file" ] || [ -e "$w.file" ]; then
    if [ "$mask" = exact ]; then
      cmp -s "$l.file" "$w.file" || { echo "  $name: the files differ"; ok=0; }
    else
      cmp -s <(mask_log "$l.file") <(mask_log "$w.file") || { echo "  $name: the files differ"; diff <(mask_log "$l.file") <(mask_log "$w.file") | head -n 10; ok=0; }
    fi
  fi
  if [ "$(cat "$l.status")" != 0 ]; then echo "  $name: failed on Linux: $(cat "$l.stderr")"; ok=0; fi
  if [ $ok = 1 ]; then
    local file_note=""
    [ -e "$w.file" ] && file_note=", a file of $(wc -c <"$w.file") bytes"
    echo "  $name: same exit status, requests ($(wc -l <"$w.wire") on the wire) and output$file_note"
  else
    echo "  $name (Windows stderr): $(cat "$w.stderr")"
    failures=$((failures + 1))
  fi
}

echo "=== kelvanto-cli on Linux and kelvanto-cli.exe under Wine, against the simulated meter"
run_case status exact -- status
run_case status-json exact -- status --json
run_case read exact -- read -n 20 --csv
run_case log masked -- log FILE --seconds 3
run_case transfer exact --transfer-bytes 3000 -- transfer FILE
run_case set-range exact -- set range 3W
# The window's format on standard output: CRLF, never CR CR LF.
run_case log-stdout exact -- log - --seconds 3

echo "=== kelvanto-cli.exe ports and publish"
# check NAME CONDITION-STATUS: counts a failure when the status is not 0.
# Take the condition's status into a variable first (ok=$?): a command
# substitution in NAME would otherwise reset $? before it is passed.
check() {
  if [ "$2" = 0 ]; then echo "  $1: yes"; else echo "  $1: NO"; failures=$((failures + 1)); fi
}
start_sim ports
set +e
wine "$cli_exe" ports >"$work/ports.free" 2>&1
status=$?
grep -qxF 'COM5' "$work/ports.free"
check "ports lists COM5 as free (exit $status)" $((status + $?))
# Another kelvanto-cli.exe holds the port: the meter seeing its first
# request means it is open.
wine "$cli_exe" COM5 log - --seconds 60 >/dev/null 2>&1 &
holder=$!
for _ in $(seq 200); do [ -s "$work/ports.wire" ] && break; sleep 0.05; done
wine "$cli_exe" ports >"$work/ports.held" 2>&1
status=$?
grep -qxF 'COM5  (in use by another program)' "$work/ports.held"
check "ports marks COM5 in use while another kelvanto-cli.exe has it (exit $status)" $((status + $?))
wine "$cli_exe" com5 status >/dev/null 2>"$work/ports.busy"
status=$?
[ "$status" = 1 ] && [ "$(cat "$work/ports.busy")" = "kelvanto-cli: COM5 is in use by another program" ]
ok=$?; check "a second kelvanto-cli.exe is told \"COM5 is in use by another program\" (exit $status: $(cat "$work/ports.busy"))" "$ok"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
wine "$cli_exe" ports --dev 'C:\' >/dev/null 2>"$work/ports.dev"
status=$?
[ "$status" = 2 ] && grep -q -- '--dev and --by-id are for Linux' "$work/ports.dev"
ok=$?; check "ports refuses the Linux folder options (exit $status)" "$ok"
stop_sim
# publish needs libmosquitto, which this build leaves out: refused before
# the port is opened, so the meter hears nothing.
start_sim publish
wine "$cli_exe" COM5 publish mqtt://localhost >/dev/null 2>"$work/publish.stderr"
status=$?
stop_sim
said=$(cat "$work/publish.stderr")
[ "$status" = 2 ] && [ ! -s "$work/publish.wire" ] &&
  [ "$said" = "kelvanto-cli: this kelvanto-cli was built without MQTT support (libmosquitto)" ]
ok=$?; check "publish is refused with exit 2 and one line, the port untouched (exit $status: $said)" "$ok"
wine "$cli_exe" --help >"$work/help" 2>&1
# (The help is wrapped within 79 columns: the words may span two lines.)
tr -d '\r' <"$work/help" | tr '\n' ' ' | tr -s ' ' | grep -q 'MQTT broker (not in this build: no libmosquitto)'
ok=$?; check "--help says publish is not in this build" "$ok"

echo "=== kelvanto-cli.exe serve, read by curl on Linux"
start_sim serve
wine "$cli_exe" COM5 status --json >"$work/serve.expected" 2>/dev/null
wine "$cli_exe" COM5 serve --listen 127.0.0.1:0 --seconds 60 >/dev/null 2>"$work/serve.stderr" &
server=$!
url=""
for _ in $(seq 600); do
  url=$(tr -d '\r' <"$work/serve.stderr" | sed -n 's|^Serving COM5 at \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p')
  [ -n "$url" ] && break
  sleep 0.05
done
curl -s --max-time 10 "${url}api/v1/status" >"$work/serve.status"
status=$?
[ -n "$url" ] && [ "$status" = 0 ] && [ -s "$work/serve.status" ] && cmp -s "$work/serve.status" "$work/serve.expected"
ok=$?; check "GET /api/v1/status is status --json's document (${url:-no URL}; curl exit $status)" "$ok"
# Three stream events: the state, the status and a reading.
curl -sN --max-time 20 "${url}api/v1/stream" 2>/dev/null | head -c 4096 >"$work/serve.stream" &
reader=$!
for _ in $(seq 200); do grep -q '^event: reading$' "$work/serve.stream" 2>/dev/null && break; sleep 0.1; done
kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null
events=$(grep -c '^event: ' "$work/serve.stream")
grep -q '^event: state$' "$work/serve.stream" && grep -q '^event: status$' "$work/serve.stream" &&
  grep -q '^event: reading$' "$work/serve.stream" && grep -q '^data: {"time":.*"port":"COM5"' "$work/serve.stream" &&
  [ "$events" -ge 3 ]
ok=$?; check "GET /api/v1/stream gives the state, the status and readings ($events events)" "$ok"
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
stop_sim
set -e

echo "=== kelvanto-cli.exe as a Windows user meets it"
wdir="Z:${work//\//\\}"
exe_w="Z:${cli_exe//\//\\}"
set +e
# Line ends: the window's format is CRLF, rows end in LF, through a pipe as
# in a file.
start_sim lineends
wine "$cli_exe" COM5 log - --seconds 2 >"$work/lineends.log" 2>/dev/null
wine "$cli_exe" COM5 read -n 3 --format csv >"$work/lineends.csv" 2>/dev/null
stop_sim
[ -s "$work/lineends.log" ] && ! grep -q $'\r\r' "$work/lineends.log" &&
  [ "$(grep -c $'\r$' "$work/lineends.log")" = "$(wc -l <"$work/lineends.log")" ] &&
  [ -s "$work/lineends.csv" ] && ! grep -q $'\r' "$work/lineends.csv"
ok=$?; check "log - ends its lines in CRLF (no CR CR LF), read --format csv in LF" "$ok"
# Names outside the ANSI code page: a transfer into a Cyrillic name, a log
# into a CJK name with a blank, and a message that names one.
start_sim unicode --transfer-bytes 3000
wine "$cli_exe" COM5 transfer "$wdir\\Измерение.txt" >/dev/null 2>"$work/unicode.err1"
status1=$?
wine "$cli_exe" COM5 log "$wdir\\測定 1.csv" --format csv --seconds 1 >/dev/null 2>"$work/unicode.err2"
status2=$?
wine "$cli_exe" COM5 transfer "$wdir\\no\\Müller 測定.txt" >/dev/null 2>"$work/unicode.err3"
status3=$?
stop_sim
cmp -s "$work/Измерение.txt" "$work/transfer.linux.file" && [ "$status1" = 0 ] &&
  [ "$status2" = 0 ] && [ "$(head -n 1 "$work/測定 1.csv")" = "time,seconds,value,unit,range,counter" ] &&
  [ "$status3" = 1 ] &&
  [ "$(cat "$work/unicode.err3")" = "kelvanto-cli: cannot write $wdir\\no\\Müller 測定.txt: No such file or directory" ]
ok=$?; check "Cyrillic and CJK file names: transfer, log and the message (exits $status1 $status2 $status3: $(cat "$work/unicode.err1" "$work/unicode.err2" "$work/unicode.err3"))" "$ok"
# The console: text goes through WriteConsoleW, so "µW" shows as µW in the
# console's code page 437 (not as "┬╡W"). script gives Wine a terminal,
# which Wine makes the program's console.
start_sim console --head photodiode
wine "$cli_exe" COM5 set range 30uW >/dev/null 2>&1
script -qc "wine '$cli_exe' COM5 status" /dev/null </dev/null >"$work/console.out" 2>&1
grep -aq 'Scale: 30.0 µW' "$work/console.out"
ok=$?; check "the console shows 30.0 µW" "$ok"
# diode-zero with NUL for input goes on without asking.
wine cmd /c "$exe_w COM5 diode-zero < NUL" >"$work/diode.out" 2>&1
status=$?
[ "$status" = 0 ] && grep -q 'Set Diode Zero Done.' "$work/diode.out"
ok=$?; check "diode-zero < NUL goes on (exit $status: $(cat "$work/diode.out"))" "$ok"
# A closed pipe ends read and log - quietly, with exit code 141.
wine "$cli_exe" COM5 read -n 100 2>"$work/pipe.err1" | head -n 2 >/dev/null
status1=${PIPESTATUS[0]}
wine "$cli_exe" COM5 log - 2>"$work/pipe.err2" | head -n 3 >/dev/null
status2=${PIPESTATUS[0]}
[ "$status1" = 141 ] && [ "$status2" = 141 ] && [ ! -s "$work/pipe.err1" ] && [ ! -s "$work/pipe.err2" ]
ok=$?; check "a closed pipe ends read and log - quietly with 141 (exits $status1 $status2: $(cat "$work/pipe.err1" "$work/pipe.err2"))" "$ok"
# One spelling per port: COM5 in rows and messages, whatever was typed.
wine "$cli_exe" com5 read -n 1 --format json >"$work/spelling.json" 2>&1
status1=$?
stop_sim
wine "$cli_exe" '\\.\com5' status >/dev/null 2>"$work/spelling.err"
status2=$?
[ "$status1" = 0 ] && grep -q '"port":"COM5"' "$work/spelling.json" && [ "$status2" = 1 ] &&
  grep -q '^kelvanto-cli: cannot open COM5: ' "$work/spelling.err"
ok=$?; check "the port is COM5 in rows and messages, typed com5 or \\\\.\\com5 ($(cat "$work/spelling.json" "$work/spelling.err"))" "$ok"
# Ctrl+C: script gives Wine a terminal, whose ^C Wine turns into the
# console's Ctrl+C event. The program ends cleanly with 130, which a batch
# file's "if errorlevel 1" sees. ctrl_c NAME WIRE-LINES ARGS... (no
# blanks or backslashes: they pass through a shell; Z:/ paths do): sends
# ^C once the meter has received WIRE-LINES requests, then waits for the end.
# The ^C may reach Wine as the terminal's SIGINT, which goes to the whole
# foreground group: the shell that records the exit status traps it, or
# (as dash does) it would die with its child before writing the status.
ctrl_c() {
  local name=$1 lines=$2; shift 2
  rm -f "$work/$name.status"
  {
    for _ in $(seq 400); do [ "$(wc -l <"$work/$name.wire" 2>/dev/null || echo 0)" -ge "$lines" ] && break; sleep 0.05; done
    sleep 0.5
    printf '\003'
    for _ in $(seq 600); do [ -e "$work/$name.status" ] && break; sleep 0.05; done
  } | SHELL=/bin/sh script -qc "trap : INT; wine '$cli_exe' COM5 $* 2>'$work/$name.err'; echo \$? >'$work/$name.status'" /dev/null >/dev/null 2>&1
  cat "$work/$name.status" 2>/dev/null || echo none
}
start_sim ctrlc-log
status=$(ctrl_c ctrlc-log 5 log "Z:$work/ctrlc.txt")
stop_sim
[ "$status" = 130 ] && [ "$(tail -c 2 "$work/ctrlc.txt" | od -An -c | tr -d ' ')" = '\r\n' ]
ok=$?; check "Ctrl+C ends log with 130 ($status), its last line whole" "$ok"
start_sim ctrlc-transfer --transfer-bytes 60000 --transfer-paced
status=$(ctrl_c ctrlc-transfer 2 transfer "Z:$work/ctrlc.dat")
wine "$cli_exe" COM5 status >/dev/null 2>"$work/ctrlc-next.err"
next=$?
stop_sim
[ "$status" = 130 ] && grep -q 'the transfer was interrupted after' "$work/ctrlc-transfer.err" && [ "$next" = 0 ]
ok=$?; check "Ctrl+C ends transfer with 130 ($status), and the next command is answered in step (exit $next: $(cat "$work/ctrlc-next.err"))" "$ok"
# The help speaks Windows.
wine "$cli_exe" --help >"$work/help.win" 2>&1
wine "$cli_exe" read --help >>"$work/help.win" 2>&1
grep -q 'kelvanto-cli COM5 read' "$work/help.win" && grep -q 'Ctrl+Break' "$work/help.win" &&
  ! grep -qE 'SIG|ttyUSB|/dev/' "$work/help.win"
ok=$?; check "the help has COM5 examples and Ctrl+Break, nothing POSIX-only" "$ok"
set -e

echo "=== an unplugged adapter ends log with exit 1, on Linux and on Windows"
for side in linux windows; do
  start_sim unplug --unplug-after 3
  set +e
  if [ "$side" = linux ]; then
    "$linux_cli" "$(head -n 1 "$work/port")" log "$work/unplug.$side.log" --seconds 30 >/dev/null 2>"$work/unplug.$side.stderr"
  else
    wine "$cli_exe" COM5 log "Z:${work//\//\\}\\unplug.$side.log" --seconds 30 >/dev/null 2>"$work/unplug.$side.stderr"
  fi
  status=$?
  set -e
  stop_sim
  if [ "$status" = 1 ] && [ -s "$work/unplug.$side.log" ]; then
    echo "  unplug ($side): exit 1, $(grep -c $'\t' "$work/unplug.$side.log") readings kept: $(cat "$work/unplug.$side.stderr")"
  else
    echo "  unplug ($side): exit $status (expected 1): $(cat "$work/unplug.$side.stderr")"
    failures=$((failures + 1))
  fi
done

echo "=== kelvanto-cli.exe in the words of Windows"
set +e
# Under a Russian Windows the same words as on Linux, never mis-decoded.
in_locale ru_RU wine "$cli_exe" COM7 status >/dev/null 2>"$work/ru.err"
status=$?
[ "$status" = 1 ] && [ "$(cat "$work/ru.err")" = "kelvanto-cli: cannot open COM7: No such file or directory" ]
ok=$?; check "a Russian Windows: \"cannot open COM7: No such file or directory\" (exit $status: $(cat "$work/ru.err"))" "$ok"
start_sim ru-files
in_locale ru_RU wine "$cli_exe" COM5 log "$wdir\\no\\here.txt" >/dev/null 2>"$work/ru-log.err"
in_locale ru_RU wine "$cli_exe" COM5 transfer "$wdir\\no\\here.txt" >/dev/null 2>"$work/ru-transfer.err"
stop_sim
[ "$(cat "$work/ru-log.err")" = "kelvanto-cli: cannot write $wdir\\no\\here.txt: No such file or directory" ] &&
  [ "$(cat "$work/ru-transfer.err")" = "kelvanto-cli: cannot write $wdir\\no\\here.txt: No such file or directory" ]
ok=$?; check "log and transfer give one text for a missing folder ($(cat "$work/ru-log.err" "$work/ru-transfer.err"))" "$ok"
# /? and -? are --help, globally and after a command; COM5: is COM5.
wine "$cli_exe" '/?' >"$work/slash.out" 2>&1
status1=$?
wine "$cli_exe" read '/?' >"$work/slash-read.out" 2>&1
status2=$?
wine "$cli_exe" COM5 log '-?' >"$work/dash-log.out" 2>&1
status3=$?
[ "$status1$status2$status3" = 000 ] && grep -q '^usage: kelvanto-cli PORT COMMAND' "$work/slash.out" &&
  grep -q '^usage: kelvanto-cli PORT read' "$work/slash-read.out" && grep -q '^usage: kelvanto-cli PORT log' "$work/dash-log.out"
ok=$?; check "/? and -? show the help (exits $status1 $status2 $status3)" "$ok"
start_sim colon
wine "$cli_exe" COM5: read -n 1 --format json >"$work/colon.json" 2>&1
status=$?
stop_sim
[ "$status" = 0 ] && grep -q '"port":"COM5"' "$work/colon.json"
ok=$?; check "COM5: is COM5 (exit $status: $(cat "$work/colon.json"))" "$ok"
# Devices are no files: an argument error before the port is opened; NUL
# writes nowhere.
start_sim devices
dev_ok=0
for f in CON com1 "$wdir\\aux.csv" 'LPT3.txt' COM5 'com5:' '\\.\COM5'; do
  wine "$cli_exe" COM5 log "$f" --seconds 1 >/dev/null 2>"$work/device.err"
  status=$?
  if [ "$status" != 2 ] || ! grep -qE "(names the device [A-Z0-9]+|is the meter's port|is a device), not a file" "$work/device.err"; then
    echo "    log $f: exit $status: $(cat "$work/device.err")"
    dev_ok=1
  fi
done
[ ! -s "$work/devices.wire" ] || { echo "    the meter heard from a refused command"; dev_ok=1; }
wine "$cli_exe" COM5 log NUL --seconds 1 >/dev/null 2>"$work/nul.err"
status=$?
stop_sim
[ "$status" = 0 ] && [ ! -s "$work/nul.err" ] || dev_ok=1
check "CON, COM1, aux.csv, LPT3.txt and the port itself are refused with exit 2, NUL writes nowhere (NUL: exit $status $(cat "$work/nul.err"))" "$dev_ok"
# ports: the kernel device under its own label; Wine's pty ports have no
# Device Manager entry, so no friendly name or USB ids.
start_sim ports2
wine "$cli_exe" ports >"$work/ports.labels" 2>&1
stop_sim
grep -q '^  device        \\Device\\Serial' "$work/ports.labels" && ! grep -q '^  driver' "$work/ports.labels"
ok=$?; check "ports shows the device as device, not driver ($(tr '\n' '|' <"$work/ports.labels"))" "$ok"
# 80 columns: every help text and the diode-zero prompt.
wide=""
for topic in "" ports status read log transfer stats save sampling version clock-sync zero diode-zero publish set; do
  wine "$cli_exe" $topic --help 2>&1 | tr -d '\r' | awk -v t="${topic:---help}" 'length > 79 { print t ": " $0 }' >>"$work/wide.txt"
done
[ ! -s "$work/wide.txt" ]
ok=$?; check "every help text fits 79 columns $(head -n 3 "$work/wide.txt")" "$ok"
# A message longer than the console is broken at a blank, not mid-word
# (Wine's console draws blanks as cursor moves; the escapes are dropped).
script -qc "wine '$cli_exe' COM5 transfer '$wdir\\no-such-folder-with-a-rather-long-name\\laser.txt'" /dev/null </dev/null 2>&1 |
  sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g' | tr -d ' \r' >"$work/console-wrap.out"
[ "$(sed -n 1p "$work/console-wrap.out")" = "kelvanto-cli:cannotwrite" ] &&
  sed -n 2p "$work/console-wrap.out" | grep -q '^Z:.*laser\.txt:'
ok=$?; check "a long message is broken at a blank in the console ($(tr '\n' '|' <"$work/console-wrap.out"))" "$ok"
# A spreadsheet's CSV under a German and an English Windows, as Linux
# writes it in the same locale (times, seconds and counters masked).
mask_excel() {
  sed -E -e 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}([;,])[0-9]+[.,][0-9]{3}\1(.*)\1[0-9]+\r$/T\1S\1\2\1N\r/' "$1" | uniq
}
for pair in de_DE:';' en_US:','; do
  l=${pair%%:*} sep=${pair#*:}
  start_sim "excel-$l"
  in_locale "$l" wine "$cli_exe" COM5 log "$wdir\\excel-$l.csv" --format csv-excel --seconds 2 >/dev/null 2>"$work/excel.err"
  status1=$?
  in_locale "$l" wine "$cli_exe" COM5 log "$wdir\\excel-$l.csv" --format csv-excel --append --seconds 1 >/dev/null 2>>"$work/excel.err"
  status2=$?
  stop_sim
  start_sim "excel-$l-linux"
  in_locale "$l" "$linux_cli" "$(head -n 1 "$work/port")" log "$work/excel-$l.linux.csv" --format csv-excel --seconds 2 >/dev/null 2>>"$work/excel.err"
  stop_sim
  header=$(printf '\357\273\277time%sseconds%svalue%sunit%srange%scounter\r' "$sep" "$sep" "$sep" "$sep" "$sep")
  f=$work/excel-$l.csv
  [ "$status1$status2" = 00 ] && [ "$(head -n 1 "$f")" = "$header" ] && [ "$(grep -c 'time' "$f")" = 1 ] &&
    [ "$(grep -c $'\r$' "$f")" = "$(wc -l <"$f")" ] && [ "$(wc -l <"$f")" -ge 4 ] &&
    cmp -s <(mask_excel "$f") <(mask_excel "$work/excel-$l.linux.csv")
  ok=$?
  check "csv-excel in $l: BOM, '$sep' between fields, CRLF, one header after --append, as on Linux (exits $status1 $status2 $(cat "$work/excel.err"); $(sed -n 2p "$f" | tr -d '\r'))" "$ok"
done
set -e

echo "=== the Windows package"
version=$(sed -nE 's/^project\(Kelvanto VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
package=$win/kelvanto-cli-$version-windows-x64.zip
stage=$work/kelvanto-cli-$version-windows-x64
mkdir -p "$stage"
# For users: a stripped program, and the texts with Windows line ends.
x86_64-w64-mingw32-strip -o "$stage/kelvanto-cli.exe" "$cli_exe"
sed 's/\r$//; s/$/\r/' dist/windows/LICENSE.txt >"$stage/LICENSE.txt"
sed 's/\r$//; s/$/\r/' dist/windows/README.txt >"$stage/README.txt"
rm -f "$package"
(cd "$work" && zip -q -r "$package" "$(basename "$stage")")
unzip -l "$package" | tail -n +4 | head -n -2
set +e
for f in README.txt LICENSE.txt; do
  [ "$(grep -c $'\r$' "$stage/$f")" = "$(wc -l <"$stage/$f")" ] && ! grep -q $'\r\r' "$stage/$f"
  check "$f ends every line in CRLF" $?
done
long=$(tr -d '\r' <"$stage/README.txt" | awk 'length > 72' | wc -l)
check "README.txt has no line over 72 characters ($long)" "$long"
! x86_64-w64-mingw32-objdump -h "$stage/kelvanto-cli.exe" | grep -q '\.debug'
ok=$?; check "kelvanto-cli.exe carries no debug sections ($(wc -c <"$stage/kelvanto-cli.exe") bytes)" "$ok"
# A proper Windows program: manifest (long paths, UTF-8, asInvoker),
# version and icon, as windres reads them back from the .exe.
x86_64-w64-mingw32-windres -i "$stage/kelvanto-cli.exe" -O rc -o "$work/resources.rc" 2>"$work/windres.err"
grep -q 'longPathAware' "$work/resources.rc" && grep -q 'activeCodePage' "$work/resources.rc" &&
  grep -q 'asInvoker' "$work/resources.rc" && grep -q "\"FileVersion\", \"$version\"" "$work/resources.rc" &&
  grep -q 'VERSIONINFO' "$work/resources.rc" && grep -q 'RT_GROUP_ICON' "$work/resources.rc"
ok=$?; check "kelvanto-cli.exe carries its manifest, version $version and icon $(cat "$work/windres.err")" "$ok"
# A path over 260 characters.
long_dir=$work
for i in 1 2 3 4 5 6; do long_dir=$long_dir/Messreihe-$i-Leistungsmessung-am-Laser-mit-Photodiode; done
mkdir -p "$long_dir"
start_sim longpath
wine "$cli_exe" COM5 log "Z:${long_dir//\//\\}\\readings.csv" --format csv --seconds 1 >/dev/null 2>"$work/long.err"
status=$?
stop_sim
long_win="Z:${long_dir//\//\\}\\readings.csv"
[ "$status" = 0 ] && [ -s "$long_dir/readings.csv" ]
ok=$?; check "a log at a path of ${#long_win} characters (exit $status $(cat "$work/long.err"))" "$ok"
# Every command of the help has an example in README.txt.
missing=""
for c in $(wine "$cli_exe" --help | sed -n '/^commands:/,/^$/p' | sed -nE 's/^  ([a-z-]+).*/\1/p' | sort -u); do
  grep -q "kelvanto-cli.exe [A-Z0-9]* *$c" "$stage/README.txt" || missing="$missing $c"
done
[ -z "$missing" ] || [ "$missing" = " publish" ]
ok=$?; check "README.txt shows every command${missing:+ but$missing}" "$ok"
set -e

echo "=== Windows stage: $((`date +%s` - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "windows-stage: $failures comparison(s) failed" >&2
  exit 1
fi
