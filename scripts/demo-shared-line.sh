# A line of two stations on one shared production record: a PostgreSQL server in a temporary
# folder (as the tests start theirs), the trial server, two station folders whose pelmo.toml
# points at both, each station with two lanes (two simulated probes); a few rounds of devices
# burned on both stations' lanes at the same time with "--serial next", then the shared record,
# and last the line dashboard (pelmo-line) on it: its address and the summary. Sourced by
# scripts/demo --line after the build, from the repository's top folder.

. scripts/demo-line.sh

shared_line_demo() {
  units=${1:-3}
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$pgbin" ] || { echo "demo: no PostgreSQL server programs (scripts/setup installs postgresql)" >&2; return 1; }
  pgdir=$(mktemp -d "${TMPDIR:-/tmp}/pelmo-demo-pg.XXXXXX")
  as=""
  # PostgreSQL does not run as root: then it runs as the unprivileged postgres account.
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$pgdir"
    as="runuser -u postgres --"
  fi
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  $as "$pgbin/initdb" -D "$pgdir/data" -U pelmo -A trust -E UTF8 --no-locale --no-sync >/dev/null
  $as "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/log" -w \
    -o "-p $port -k $pgdir -c listen_addresses=127.0.0.1" start >/dev/null
  trap '$as "$pgbin/pg_ctl" -D "$pgdir/data" -m fast -w stop >/dev/null 2>&1; rm -rf "$pgdir"; demo_line_down' EXIT INT TERM
  "$pgbin/createdb" -h 127.0.0.1 -p "$port" -U pelmo pelmo
  url="postgresql://pelmo@127.0.0.1:$port/pelmo"
  echo "demo: PostgreSQL at $url (data in $pgdir)"

  demo_line_up "$root/build/demo-line"
  base="$root/build/demo-line"
  demo_line_stations "$base" "$url"

  # Both stations burn at once, each its own devices, each asking the line for the next serial.
  pids=""
  for s in 1 2; do
    (
      trap - EXIT INT TERM  # the line is stopped by the demo, not by each station
      cd "$base/station$s"
      for n in $(seq "$units"); do
        probes=""
        for l in 1 2; do
          device="$base/devices/station$s-round$n-lane$l.rsl10"
          ./sim/pelmo-sim new-device "$device" >/dev/null
          probes="$probes${probes:+,}5800${s}10${l}=$device"
        done
        PELMO_SIM_PROBES="$probes" ./pelmo-cli --station-dir "$base/station$s" burn --lanes --index 0 --serial next \
          --guest >"$base/station$s-round$n.log" 2>&1 || true
        echo "station$s round $n:"
        tail -n 2 "$base/station$s-round$n.log" | sed 's/^/  /'
      done
    ) &
    pids="$pids $!"
  done
  # shellcheck disable=SC2086
  wait $pids

  echo
  echo "== The shared record ($url)"
  "$base/station1/pelmo-cli" --station-dir "$base/station1" records --format csv
  "$base/station1/pelmo-cli" --station-dir "$base/station1" records check || true

  # The line dashboard on the same record, read only: its address and today's summary.
  echo
  echo "== The line dashboard"
  "$base/station1/pelmo-line" --record "$url" --port 0 >"$base/pelmo-line.out" 2>&1 &
  dashboard=$!
  trap 'kill "$dashboard" 2>/dev/null; $as "$pgbin/pg_ctl" -D "$pgdir/data" -m fast -w stop >/dev/null 2>&1; rm -rf "$pgdir"; demo_line_down' EXIT INT TERM
  address=""
  for _ in $(seq 50); do
    address=$(head -n 1 "$base/pelmo-line.out" 2>/dev/null || true)
    case "$address" in http://*) break ;; esac
    sleep 0.1
  done
  case "$address" in
    http://*) ;;
    *) echo "demo: pelmo-line did not start: $(cat "$base/pelmo-line.out")" >&2; return 1 ;;
  esac
  echo "pelmo-line: $address"
  summary=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' \
    "${address}api/summary")
  echo "summary:    $summary"
  if [ -t 0 ]; then
    printf 'Open %s in a browser; press Enter to stop the line. ' "$address"
    read -r _
  fi
}
