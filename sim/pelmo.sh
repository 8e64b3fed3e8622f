#!/bin/sh
# The station's batch file on the simulated line: pelmo.sh HEX LOG programs HEX into the
# simulated device of PELMO_SIM_TARGET and leaves the loader's report in LOG.
# The loader is found beside this script, whatever the current directory is.
if [ "$#" -ne 2 ]; then
  echo "usage: pelmo.sh HEX LOG" >&2
  exit 2
fi
here=$(dirname -- "$0")
mkdir -p -- "$(dirname -- "$2")" || exit 1
# exec: the loader takes this process's place, so ending it ends the whole attempt.
exec "$here/sim/flashloader" "$1" "$2"
