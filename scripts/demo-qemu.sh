# Sourced by scripts/demo --qemu: the three units of the demo, each on an emulated Cortex-M3 of
# its own (qemu-system-arm -M mps2-an385, halted, its GDB server on a free loopback port, the
# unit's chip identity at 0x00081A20). The station reaches each through probe.kind = "gdb";
# pelmo-gdb.sh loads the images with gdb-multiarch. Each target is stopped by its pid after its unit.

# Starts a target for unit N with a random chip identity; sets qemu_pid and qemu_port.
start_qemu_unit() {
  chip_file="$demo/devices/chip$1.bin"
  head -c 8 /dev/urandom >"$chip_file"
  qemu_pid=""
  for _ in 1 2 3 4 5; do
    qemu_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    qemu-system-arm -M mps2-an385 -S -nographic -monitor none -serial null \
      -gdb "tcp:127.0.0.1:$qemu_port" -device "loader,file=$chip_file,addr=0x00081A20" \
      </dev/null >"$demo/devices/qemu$1.out" 2>&1 &
    qemu_pid=$!
    listening=$(printf '0100007F:%04X' "$qemu_port")
    for _ in $(seq 100); do
      awk -v a="$listening" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
      kill -0 "$qemu_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  done
  echo "demo: qemu-system-arm did not start (see $demo/devices/qemu$1.out)" >&2
  exit 1
}

stop_qemu_unit() {
  kill "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=""
}

qemu_demo() {
  cat >>"$station/pelmo.toml" <<TOML
[loader]
batch = "pelmo-gdb.sh"
TOML
  # [probe] is already written with the driver: kind and server go into it.
  sed -i 's/^\[probe\]$/[probe]\nkind = "gdb"\ngdb_server = "127.0.0.1:0"/' "$station/pelmo.toml"
  trap 'kill $server ${qemu_pid:-} 2>/dev/null || true' EXIT INT TERM
  serial=100000
  for n in 1 2 3; do
    start_qemu_unit "$n"
    sed -i "s/^gdb_server = .*/gdb_server = \"127.0.0.1:$qemu_port\"/" "$station/pelmo.toml"
    echo
    echo "== Unit $n on QEMU (mps2-an385, GDB server 127.0.0.1:$qemu_port, serial $serial)"
    set +e
    "$cli" --station-dir "$station" burn --index 0 --serial "$serial" --params --guest --json >"$demo/device$n.out"
    rc=$?
    set -e
    sed '/^{/,$d' "$demo/device$n.out"
    sed -n '/^{/,$p' "$demo/device$n.out" >"$demo/device$n.json"
    echo "(exit code $rc)"
    # What the target holds, read by gdb-multiarch on its own.
    gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$qemu_port" -ex "x/12xb 0x0015A000" -ex disconnect 2>/dev/null |
      sed -n 's/^0x15a00[08]:/ID area (gdb-multiarch): &/p'
    stop_qemu_unit
    next=$(sed -n 's/.*"next_serial" : \([0-9]*\).*/\1/p' "$demo/device$n.json")
    serial=${next:-$serial}
  done
}
