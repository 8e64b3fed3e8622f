#!/bin/sh
# The station's batch file for a target behind a GDB server: pelmo-gdb.sh HEX LOG [SERVER]
# loads HEX into the target with GDB's "load" over "target extended-remote SERVER" (HOST:PORT or
# a serial device; without it PELMO_GDB_SERVER, else 127.0.0.1:3333) and leaves GDB's output in
# LOG. GDB writes flash through the server's flash commands where the server's memory map
# declares flash, and memory packets elsewhere, then compares every section with the target
# ("compare-sections": a write the target dropped is caught here). Whenever the load did not end
# with GDB's transfer line, or a section does not match, a line with "Error" is added and the exit
# status is 1. The session ends with "disconnect": the target stays halted (a detach would let it run).
#
# PELMO_GDB  the program (default: gdb-multiarch, found through PATH).
if [ "$#" -ne 2 ] && [ "$#" -ne 3 ]; then
  echo "usage: pelmo-gdb.sh HEX LOG [SERVER]" >&2
  exit 2
fi
hex=$1
log=$2
server=${3:-${PELMO_GDB_SERVER:-127.0.0.1:3333}}
tool=${PELMO_GDB:-gdb-multiarch}
mkdir -p -- "$(dirname -- "$log")" || exit 1

fail() {
  printf 'Error: %s\n' "$1" >> "$log"
  exit 1
}
: > "$log" || exit 1

# GDB reads the server as part of a command line: only the characters of an address or a path.
case $server in
  '' | -* | *[!A-Za-z0-9.:_/@\[\]-]*) fail "GDB server \"$server\" is neither HOST:PORT nor a device path" ;;
esac
command -v "$tool" >/dev/null 2>&1 || fail "GDB ($tool) is not installed"

work=$(mktemp -d /tmp/pelmo-gdb.XXXXXX) || fail "cannot make a temporary folder"
trap 'rm -rf -- "$work"' EXIT
# GDB gets a copy with a plain name: no blank or quote of the HEX path reaches its parser.
cp -- "$hex" "$work/image.hex" 2>/dev/null || fail "cannot read HEX file $hex"

# A refused connection fails at once (no retries), a silent server within GDB's own limits, and
# the station's loader time-out ends anything longer.
set -- -batch -nx \
  -ex "set pagination off" -ex "set confirm off" \
  -ex "set tcp auto-retry off" -ex "set tcp connect-timeout 5" -ex "set remotetimeout 5" \
  -ex "file $work/image.hex" \
  -ex "target extended-remote $server"
# A probe that is its own server on a serial port (a Black Magic Probe) finds its target when asked.
case $server in
  /*) set -- "$@" -ex "monitor swdp_scan" -ex "attach 1" ;;
esac
"$tool" "$@" -ex "load" -ex "compare-sections" -ex "disconnect" < /dev/null >> "$log" 2>&1
status=$?
# In batch mode GDB goes on after a failed command and exits with the last one's status: the
# transfer line says the load ended, one "matched." per section loaded that the target holds it.
grep -q '^Transfer rate:' "$log" || fail "GDB did not load the image (exit code $status)"
loaded=$(grep -c '^Loading section ' "$log")
matched=$(grep -c ': matched\.$' "$log")
if grep -q 'MIS-MATCHED' "$log" || [ "$loaded" -ne "$matched" ]; then
  fail "the target does not hold the image after the load ($matched of $loaded sections match)"
fi
exit 0
