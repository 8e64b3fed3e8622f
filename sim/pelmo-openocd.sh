#!/bin/sh
# The station's batch file for a probe driven by OpenOCD: pelmo-openocd.sh HEX LOG [PROBE_SN]
# programs HEX into the RSL10 (target/rsl10.cfg) with "program ... verify reset exit", through
# the probe with serial number PROBE_SN when given, and leaves OpenOCD's output in LOG. OpenOCD
# says "Error:" on most failures; whenever it fails, or ends without having verified the image,
# a line with "Error" is added, and the exit status is 1.
#
# PELMO_OPENOCD_INTERFACE  the probe's interface script, interface/<name>.cfg (default cmsis-dap;
#                          jlink works too). The station sets it from loader.openocd_interface.
# PELMO_OPENOCD            the program (default: openocd, found through PATH).
if [ "$#" -ne 2 ] && [ "$#" -ne 3 ]; then
  echo "usage: pelmo-openocd.sh HEX LOG [PROBE_SN]" >&2
  exit 2
fi
hex=$1
log=$2
serial=${3-}
with_serial=$(( $# == 3 ))
interface=${PELMO_OPENOCD_INTERFACE:-cmsis-dap}
tool=${PELMO_OPENOCD:-openocd}
mkdir -p -- "$(dirname -- "$log")" || exit 1

fail() {
  printf 'Error: %s\n' "$1" >> "$log"
  exit 1
}
: > "$log" || exit 1

# OpenOCD reads its commands as Tcl: only plain names and digits reach it.
case $interface in
  '' | *[!A-Za-z0-9_.-]* | .*) fail "OpenOCD interface \"$interface\" is not a plain name" ;;
esac
set -- -f "interface/$interface.cfg" -c "adapter speed 4000" -c "transport select swd"
if [ "$with_serial" -eq 1 ]; then
  case $serial in
    '' | *[!A-Za-z0-9]*) fail "probe serial number \"$serial\" is not made of letters and digits" ;;
  esac
  set -- "$@" -c "adapter serial $serial"
fi
command -v "$tool" >/dev/null 2>&1 || fail "OpenOCD ($tool) is not installed"

work=$(mktemp -d /tmp/pelmo-openocd.XXXXXX) || fail "cannot make a temporary folder"
trap 'rm -rf -- "$work"' EXIT
# OpenOCD gets a copy with a plain name: no blank, brace or bracket of the HEX path reaches
# its command parser.
cp -- "$hex" "$work/image.hex" 2>/dev/null || fail "cannot read HEX file $hex"

"$tool" "$@" -f target/rsl10.cfg -c "program {$work/image.hex} verify reset exit" >> "$log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  fail "OpenOCD failed with exit code $status"
fi
grep -qF 'Verified OK' "$log" || fail "OpenOCD did not report the image verified"
exit 0
