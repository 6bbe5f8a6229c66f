#!/usr/bin/env bash
# Checks the systemd units in dist/systemd with systemd-analyze verify, on an
# instance of each template (verify does not load a bare template's
# settings). systemd-analyze exits 0 on settings it ignores, so any line it
# prints is a failure here. Also checks the sysusers snippet's syntax.
#   scripts/check-units.sh
set -euo pipefail
cd "$(dirname "$0")/.."

command -v systemd-analyze >/dev/null || { echo "check-units: systemd-analyze is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An adapter name as udev gives it, escaped as systemctl wants it.
instance='usb\x2dFTDI_FT232R_USB_UART_A1B2C3\x2dif00\x2dport0'
units=()
for template in dist/systemd/*@.service; do
  name=$(basename "$template" .service)
  cp "$template" "$work/${name}${instance}.service"
  units+=("$work/${name}${instance}.service")
done

echo "=== systemd-analyze verify ${#units[@]} units"
out=$(systemd-analyze verify "${units[@]}" 2>&1) || { echo "$out" >&2; exit 1; }
if [ -n "$out" ]; then
  echo "$out" >&2
  echo "check-units: systemd-analyze verify has remarks" >&2
  exit 1
fi

for key in ProtectSystem=strict ReadWritePaths= NoNewPrivileges=yes PrivateTmp=yes Restart=on-failure \
           SupplementaryGroups=dialout User=kelvanto; do
  for u in dist/systemd/*@.service; do
    grep -q "^$key" "$u" || { echo "check-units: $u lacks $key" >&2; exit 1; }
  done
done

if command -v systemd-sysusers >/dev/null; then
  echo "=== systemd-sysusers --dry-run"
  mkdir -p "$work/root/etc"
  systemd-sysusers --root="$work/root" --dry-run - <dist/systemd/kelvanto.sysusers >/dev/null 2>"$work/sysusers.err" ||
    { cat "$work/sysusers.err" >&2; exit 1; }
fi
echo "=== units fine"
