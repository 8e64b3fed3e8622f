# Shell functions for a demo line that stays up while the station window runs; sourced by
# scripts/demo-window and scripts/screenshot (from the repository's top folder, after the build).
#
#   demo_line_up DIR   makes DIR/station (a copy of build/dev/station whose pelmo.toml points at
#                      the trial server and the simulated probe driver), DIR/server/products with
#                      the firmware of two models, starts the trial server on a free loopback port
#                      and makes a fresh simulated device DIR/devices/demo.rsl10 (PELMO_SIM_TARGET).
#                      Sets DEMO_STATION and DEMO_SERVER_PID.
#   demo_line_down     stops the trial server.
#   demo_line_stations DIR URL
#                      makes DIR/station1 and DIR/station2, copies of DEMO_STATION on the shared
#                      record URL with two lanes each (probes 5800S10L, lane names SS-LL).

demo_line_up() {
  demo=$1
  rm -rf "$demo"
  mkdir -p "$demo/server/products" "$demo/devices"
  cp -a build/dev/station "$demo/station"
  DEMO_STATION="$demo/station"

  # Firmware of the two models, in main flash below the ID area (0x0015A000).
  for model in Q58A Q58B; do
    srec_cat -generate 0x00100000 $((0x00100000 + 64 * 1024)) -repeat-string "$model firmware 1.0 " \
      -o "$demo/server/products/$model.hex" -intel -address-length=4 -output_block_size=16
  done

  "$DEMO_STATION/pelmo-trial-server" --port 0 --root "$demo/server" >"$demo/server/stdout.log" 2>&1 &
  DEMO_SERVER_PID=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n '1s/.*:\([0-9][0-9]*\)$/\1/p' "$demo/server/stdout.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "demo line: the trial server did not start" >&2
    cat "$demo/server/stdout.log" >&2
    demo_line_down
    return 1
  fi

  cat >"$DEMO_STATION/pelmo.toml" <<TOML
# Demo station: the trial server on this machine and the simulated probe driver.
[server]
base_url = "http://127.0.0.1:$port/"
[probe]
driver = "$DEMO_STATION/sim/libjlinkarm.so"
TOML

  PELMO_SIM_TARGET="$demo/devices/demo.rsl10"
  export PELMO_SIM_TARGET
  "$DEMO_STATION/sim/pelmo-sim" new-device "$PELMO_SIM_TARGET" >/dev/null
  echo "demo line: trial server at http://127.0.0.1:$port/ (guest account guest:guest), station folder $DEMO_STATION"
}

demo_line_down() {
  if [ -n "${DEMO_SERVER_PID:-}" ]; then
    kill "$DEMO_SERVER_PID" 2>/dev/null || true
    wait "$DEMO_SERVER_PID" 2>/dev/null || true
    DEMO_SERVER_PID=""
  fi
}

demo_line_stations() {
  for s in 1 2; do
    cp -a "$DEMO_STATION" "$1/station$s"
    printf '\n[record]\nurl = "%s"\n' "$2" >>"$1/station$s/pelmo.toml"
    for l in 1 2; do
      printf '\n[[lane]]\nname = "S%s-L%s"\nprobe = 5800%s10%s\n' "$s" "$l" "$s" "$l" >>"$1/station$s/pelmo.toml"
    done
  done
}
