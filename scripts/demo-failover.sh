# A line of two stations that loses its database server: a PostgreSQL primary and a synchronous
# streaming standby in temporary folders (initdb, pg_basebackup -R) on loopback ports, two station
# folders of two lanes each whose record.url names both hosts, rounds of devices burned on all
# four lanes; halfway the primary is stopped in immediate mode and the standby promoted. Ends with
# the shared record as CSV and its check. Sourced by scripts/demo --line --failover after the
# build, from the repository's top folder.

. scripts/demo-line.sh

failover_line_demo() {
  rounds=${1:-10}
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$pgbin" ] || { echo "demo: no PostgreSQL server programs (scripts/setup installs postgresql)" >&2; return 1; }
  pgdir=$(mktemp -d "${TMPDIR:-/tmp}/pelmo-demo-failover.XXXXXX")
  as=""
  # PostgreSQL does not run as root: then it runs as the unprivileged postgres account.
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$pgdir"
    as="runuser -u postgres --"
  fi
  free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
  port1=$(free_port)
  port2=$(free_port)
  # Run by the exit trap under set -e: the primary the demo stopped on purpose is no failure of
  # the demo (pg_ctl stop says "no server running"), so nothing here may end the shell with 1.
  stop_servers() {
    for d in primary standby; do
      if [ -d "$pgdir/$d" ]; then
        $as "$pgbin/pg_ctl" -D "$pgdir/$d" -m fast -w stop >/dev/null 2>&1 || true
      fi
    done
    rm -rf "$pgdir"
  }
  trap 'stop_servers; demo_line_down' EXIT INT TERM

  # The primary waits for the standby to flush every commit: a serial a station saw reserved
  # survives the primary's loss.
  $as "$pgbin/initdb" -D "$pgdir/primary" -U pelmo -A trust -E UTF8 --no-locale --no-sync >/dev/null
  $as "$pgbin/pg_ctl" -D "$pgdir/primary" -l "$pgdir/primary.log" -w -o "-p $port1 -k $pgdir \
    -c listen_addresses=127.0.0.1 -c synchronous_commit=on -c synchronous_standby_names=standby1" start >/dev/null
  $as "$pgbin/pg_basebackup" -D "$pgdir/standby" -h 127.0.0.1 -p "$port1" -U pelmo -R -X stream -c fast
  echo "primary_conninfo = 'host=127.0.0.1 port=$port1 user=pelmo application_name=standby1'" \
    >>"$pgdir/standby/postgresql.auto.conf"
  # Once promoted, the standby has no standby of its own to wait for.
  $as "$pgbin/pg_ctl" -D "$pgdir/standby" -l "$pgdir/standby.log" -w -o "-p $port2 -k $pgdir \
    -c listen_addresses=127.0.0.1 -c synchronous_standby_names=" start >/dev/null
  state=""
  for _ in $(seq 100); do
    state=$(psql -X -A -t -d "postgresql://pelmo@127.0.0.1:$port1/postgres" -c "SELECT sync_state FROM pg_stat_replication")
    [ "$state" = sync ] && break
    sleep 0.1
  done
  [ "$state" = sync ] || { echo "demo: the standby did not become synchronous" >&2; return 1; }
  "$pgbin/createdb" -h 127.0.0.1 -p "$port1" -U pelmo pelmo
  url="postgresql://pelmo@127.0.0.1:$port1,127.0.0.1:$port2/pelmo?target_session_attrs=read-write"
  echo "demo: primary at 127.0.0.1:$port1, synchronous standby at 127.0.0.1:$port2"
  echo "demo: record.url = $url"

  demo_line_up "$root/build/demo-failover"
  base="$root/build/demo-failover"
  demo_line_stations "$base" "$url"

  pids=""
  for s in 1 2; do
    (
      trap - EXIT INT TERM  # the line is stopped by the demo, not by each station
      cd "$base/station$s"
      for n in $(seq "$rounds"); do
        probes=""
        for l in 1 2; do
          device="$base/devices/station$s-round$n-lane$l.rsl10"
          ./sim/pelmo-sim new-device "$device" >/dev/null
          probes="$probes${probes:+,}5800${s}10${l}=$device"
        done
        PELMO_SIM_PROBES="$probes" ./pelmo-cli --station-dir "$base/station$s" burn --lanes --index 0 --serial next \
          --guest >"$base/station$s-round$n.log" 2>&1 || true
        waited=""
        grep -q '生产记录连接中断，正在重连' "$base/station$s-round$n.log" && waited=" (waited for the record)"
        echo "station$s round $n: $(tail -n 1 "$base/station$s-round$n.log")$waited"
      done
    ) &
    pids="$pids $!"
  done

  # Halfway through the run the primary dies; a second later the standby is promoted.
  half=$((rounds * 2))
  for _ in $(seq 600); do
    # Nothing yet (no table before the first station starts) counts as none.
    done_units=$(psql -X -A -t -d "postgresql://pelmo@127.0.0.1:$port1/pelmo" \
      -c "SELECT count(*) FROM burns WHERE outcome = 'verified'" 2>/dev/null || echo 0)
    [ "${done_units:-0}" -ge "$half" ] && break
    sleep 0.2
  done
  echo "demo: $(date +%T.%3N) stopping the primary (immediate mode) after $done_units units"
  $as "$pgbin/pg_ctl" -D "$pgdir/primary" -m immediate -w stop >/dev/null
  sleep 1
  $as "$pgbin/pg_ctl" -D "$pgdir/standby" -w promote >/dev/null
  echo "demo: $(date +%T.%3N) standby promoted"

  # shellcheck disable=SC2086
  wait $pids

  echo
  echo "== The shared record, now on the promoted standby"
  "$base/station1/pelmo-cli" --station-dir "$base/station1" records --format csv
  # The demo held when no serial and no encoded ID is carried by two units: the check's exit code.
  if "$base/station1/pelmo-cli" --station-dir "$base/station1" records check; then
    echo "demo: held: no identity carried twice across the failover"
  else
    echo "demo: did not hold: an identity is carried twice (above)" >&2
    return 1
  fi
}
