#!/bin/sh
# Runs a command on the X display of the caller (xvfb-run gives one) under
# openbox, so that windows get a window manager's decorations, which arrive
# only after a window is up, as on a desktop. Exits with the command's status.
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The manager is ready once it has claimed the screen.
i=0
while [ $i -lt 50 ] && ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; do
  sleep 0.1
  i=$((i + 1))
done
# Openbox claims the screen before it manages windows: a window mapped in
# between may never be exposed. (Loading a GL driver used to delay the
# first window enough; the tests no longer load one.)
sleep 1
"$@"
rc=$?
kill $wm 2>/dev/null
wait $wm 2>/dev/null
exit $rc
