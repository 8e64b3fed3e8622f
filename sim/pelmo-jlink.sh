#!/bin/sh
# The station's batch file for a real probe: pelmo-jlink.sh HEX LOG [PROBE_SN] programs HEX with
# the vendor's command-line tool, through the probe with USB serial number PROBE_SN when given,
# and leaves the tool's output in LOG. The tool's failure messages often lack the word "Error",
# so a line with it is added when the tool failed.
# PELMO_JLINK_EXE names the tool (default: JLinkExe, found through PATH).
if [ "$#" -ne 2 ] && [ "$#" -ne 3 ]; then
  echo "usage: pelmo-jlink.sh HEX LOG [PROBE_SN]" >&2
  exit 2
fi
hex=$1
log=$2
serial=${3-}
with_serial=$(( $# == 3 ))
tool=${PELMO_JLINK_EXE:-JLinkExe}
mkdir -p -- "$(dirname -- "$log")" || exit 1

# The probe choice comes first among the tool's arguments; only decimal digits reach the tool.
set --
if [ "$with_serial" -eq 1 ]; then
  case $serial in
    '' | *[!0-9]*)
      echo "Error: probe serial number \"$serial\" is not a decimal number" > "$log"
      exit 1 ;;
  esac
  set -- -USB "$serial"
fi

work=$(mktemp -d /tmp/pelmo-jlink.XXXXXX) || { echo "Error: cannot make a temporary folder" > "$log"; exit 1; }
trap 'rm -rf -- "$work"' EXIT
# The command file names a copy with a plain name: no blanks, quotes or line breaks of the
# HEX path reach the tool's command parser.
if ! cp -- "$hex" "$work/image.hex" 2>/dev/null; then
  echo "Error: cannot read HEX file $hex" > "$log"
  exit 1
fi
printf 'r\nh\nloadfile %s\nr\ng\nexit\n' "$work/image.hex" > "$work/prog.jlink"

"$tool" "$@" -NoGui 1 -ExitOnError 1 -AutoConnect 1 -Device RSL10 -If SWD -Speed 4000 \
  -CommandFile "$work/prog.jlink" > "$log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  echo "Error: programming tool failed with exit code $status" >> "$log"
  exit 1
fi
if ! grep -qF 'O.K.' "$log"; then
  echo "Error: programming tool did not report O.K." >> "$log"
  exit 1
fi
exit 0
