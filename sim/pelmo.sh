#!/bin/sh
# The station's batch file on the simulated line: pelmo.sh HEX LOG [PROBE_SN] programs HEX into
# the simulated device of the probe PROBE_SN (PELMO_SIM_PROBES), or of the default probe
# (PELMO_SIM_TARGET) without it, and leaves the loader's report in LOG.
# The loader is found beside this script (or, installed, in the programs' folder), whatever the
# current directory is.
if [ "$#" -ne 2 ] && [ "$#" -ne 3 ]; then
  echo "usage: pelmo.sh HEX LOG [PROBE_SN]" >&2
  exit 2
fi
here=$(dirname -- "$0")
mkdir -p -- "$(dirname -- "$2")" || exit 1
# Installed, this file is in /usr/share/pelmo-station and the loader in /usr/lib/pelmo-station/sim.
loader=$here/sim/flashloader
if [ ! -x "$loader" ]; then loader=$here/../../lib/pelmo-station/sim/flashloader; fi
# exec: the loader takes this process's place, so ending it ends the whole attempt.
exec "$loader" "$@"
