#!/usr/bin/env python3
"""Tests of the Debian packages, run by ctest (label "package") after `--target package`.

    package_test.py CHECK BUILD_DIR WORK_DIR VERSION

CHECK is one of:
  unpack   finds the three packages in BUILD_DIR and unpacks them with dpkg-deb -x: the station
           and the simulated line into WORK_DIR/root, the trial server into WORK_DIR/server-root
  layout   the Debian layout, control fields, maintainer script, stripped programs, versions
  desktop  desktop-file-validate on the desktop entry, and its icon
  lintian  lintian reports no error on any package, and --pedantic no hardening tag
  burn     a simulated burn run from the unpacked files with the data folder elsewhere
  training the README's "Try it without hardware" commands, run as written on a tree unpacked
           from the packages (apt and systemctl stand in for themselves, see below)
"""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PACKAGES = {"station": "pelmo-station", "server": "pelmo-trial-server", "sim": "pelmo-station-sim", "line": "pelmo-line"}
LIB = "usr/lib/pelmo-station"
SHARE = "usr/share/pelmo-station"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def deb_path(build, version, package):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    return os.path.join(build, f"{package}_{version}_{arch}.deb")


def contents(deb):
    out = run(["dpkg-deb", "--contents", deb]).stdout
    return [re.sub(r"^\./", "/", line.split()[5]) for line in out.splitlines() if line.split()]


def field(deb, name):
    return run(["dpkg-deb", "--field", deb, name]).stdout.strip()


def unpack(build, work, version):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for key, package in PACKAGES.items():
        deb = deb_path(build, version, package)
        check(os.path.isfile(deb), f"{deb} was not built")
        root = os.path.join(work, {"server": "server-root", "line": "line-root"}.get(key, "root"))
        result = run(["dpkg-deb", "-x", deb, root])
        check(result.returncode == 0, f"dpkg-deb -x {deb}: {result.stderr}")


def layout(build, work, version):
    root = os.path.join(work, "root")
    station = deb_path(build, version, "pelmo-station")
    server = deb_path(build, version, "pelmo-trial-server")
    sim = deb_path(build, version, "pelmo-station-sim")

    for path in [f"{LIB}/pelmo-station", f"{LIB}/pelmo-cli", f"{SHARE}/pelmo-openocd.sh", f"{SHARE}/pelmo-jlink.sh",
                 f"{SHARE}/foo.hex", f"{SHARE}/q58_parameters.hex", "etc/pelmo-station/pelmo.toml",
                 f"{LIB}/pelmo.toml", "usr/share/doc/pelmo-station/copyright",
                 "usr/share/man/man1/pelmo-cli.1.gz", "usr/share/applications/pelmo-station.desktop",
                 "usr/share/bash-completion/completions/pelmo-cli",
                 f"{LIB}/sim/libjlinkarm.so", f"{LIB}/sim/flashloader", f"{SHARE}/pelmo.sh"]:
        check(os.path.exists(os.path.join(root, path)), f"{path} is missing")
    for program in ["pelmo-station", "pelmo-cli"]:
        link = os.path.join(root, "usr/bin", program)
        check(os.readlink(link) == f"../lib/pelmo-station/{program}", f"/usr/bin/{program} does not link the program")
    check(os.access(os.path.join(root, SHARE, "pelmo-openocd.sh"), os.X_OK), "pelmo-openocd.sh is not executable")

    # The station package never holds the simulated line; the sim package nothing but it.
    station_files = contents(station)
    check(not [f for f in station_files if "/sim/" in f or f.endswith("/pelmo.sh")],
          "the station package holds simulated parts")
    check(all(f.startswith(("/usr/lib/pelmo-station/", "/usr/share/pelmo-station/", "/usr/share/doc/"))
              or f.endswith("/") for f in contents(sim)), "the sim package holds files outside its folders")
    check("/var/lib/pelmo-station/" not in station_files, "the data folder is shipped (purge would touch it)")

    # Control fields: shlibdeps, the CJK font, OpenOCD suggested, the conffile, the data folder's group.
    depends = field(station, "Depends")
    for needed in ["libc6", "libqt6widgets6", "libcurl4", "fonts-wqy-microhei"]:
        check(needed in depends, f"pelmo-station does not depend on {needed}: {depends}")
    check("openocd" in field(station, "Suggests"), "pelmo-station does not suggest openocd")
    check(f"pelmo-station (= {version})" in field(sim, "Depends"), "pelmo-station-sim does not need its station")
    check(field(station, "Version") == version, "package version")
    control = os.path.join(work, "control")
    shutil.rmtree(control, ignore_errors=True)
    run(["dpkg-deb", "-e", station, control])
    with open(os.path.join(control, "conffiles")) as f:
        check(f.read().split() == ["/etc/pelmo-station/pelmo.toml"], "conffiles")
    with open(os.path.join(control, "postinst")) as f:
        postinst = f.read()
    for step in ["addgroup --system pelmo", "chgrp pelmo /var/lib/pelmo-station", "chmod 2775 /var/lib/pelmo-station",
                 "setfacl -m d:u::rwx,d:g::rwx,d:g:pelmo:rwx"]:
        check(step in postinst, f"postinst does not {step}")
    check(not os.path.exists(os.path.join(control, "postrm")) or "/var/lib/pelmo-station" not in
          open(os.path.join(control, "postrm")).read(), "postrm touches the data folder")

    # The trial server: its unit is shipped, nothing enables it.
    server_files = contents(server)
    check("/lib/systemd/system/pelmo-trial-server.service" in server_files, "no systemd unit")
    check(not [f for f in server_files if f.startswith("/etc/systemd")], "the unit is enabled by the package")
    server_control = os.path.join(work, "server-control")
    shutil.rmtree(server_control, ignore_errors=True)
    run(["dpkg-deb", "-e", server, server_control])
    for script in os.listdir(server_control):
        with open(os.path.join(server_control, script), errors="replace") as f:
            check("systemctl enable" not in f.read(), f"{script} enables the unit")

    # The dashboard: its program, man page and unit, nothing enabled, Chart.js from Debian.
    line = deb_path(build, version, "pelmo-line")
    line_files = contents(line)
    for path in ["/usr/bin/pelmo-line", "/usr/share/man/man1/pelmo-line.1.gz", "/lib/systemd/system/pelmo-line.service",
                 "/usr/share/doc/pelmo-line/copyright", "/usr/lib/sysusers.d/pelmo-line.conf",
                 "/usr/lib/tmpfiles.d/pelmo-line.conf", "/etc/pelmo-line/pelmo-line.toml"]:
        check(path in line_files, f"pelmo-line lacks {path}")
    # The unit's exposure as systemd rates it, below 5 (the scale runs from 0, safe, to 10).
    unit = os.path.join(work, "line-root", "lib/systemd/system/pelmo-line.service")
    rated = run(["systemd-analyze", "security", "--offline=yes", unit])
    exposure = re.search(r"Overall exposure level for pelmo-line.service: ([0-9.]+)", rated.stdout)
    check(exposure is not None and float(exposure.group(1)) < 5, f"pelmo-line.service exposure: {rated.stdout[-200:]}")
    check(not [f for f in line_files if f.startswith("/etc/systemd")], "the dashboard's unit is enabled by the package")
    check("libjs-chart.js" in field(line, "Depends"), "pelmo-line does not depend on libjs-chart.js")
    dash = run([os.path.join(work, "line-root", "usr/bin/pelmo-line"), "--version"])
    check(dash.stdout.strip() == f"pelmo-line {version}", f"pelmo-line --version: {dash.stdout}")

    # The installed settings: the data folder and the OpenOCD batch file of a line PC.
    with open(os.path.join(root, "etc/pelmo-station/pelmo.toml")) as f:
        etc = f.read()
    check('data_dir = "/var/lib/pelmo-station"' in etc and 'batch = "pelmo-openocd.sh"' in etc, "installed settings")

    # Stripped programs; compressed changelog without name or time stamp (gzip -9n).
    for program in [f"{LIB}/pelmo-station", f"{LIB}/pelmo-cli", f"{LIB}/sim/flashloader", f"{LIB}/sim/libjlinkarm.so"]:
        described = run(["file", "-L", os.path.join(root, program)]).stdout
        check(", stripped" in described, f"{program} is not stripped: {described}")
    with open(os.path.join(root, "usr/share/doc/pelmo-station/changelog.gz"), "rb") as f:
        header = f.read(10)
    check(header[3] & 0x08 == 0 and header[4:8] == b"\0\0\0\0", "changelog.gz keeps a name or a time stamp")
    # Man pages written for the programs, with every section a reader looks for.
    for page, tree in [("pelmo-cli", root), ("pelmo-station", root), ("pelmo-trial-server", os.path.join(work, "server-root"))]:
        with gzip.open(os.path.join(tree, f"usr/share/man/man1/{page}.1.gz"), "rt") as f:
            text = f.read()
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS", "FILES", "ENVIRONMENT", "EXAMPLES"]:
            check(re.search(rf'^\.SH "?{section}"?$', text, re.M), f"the {page} man page has no {section}")
        check(f" {version}\"" in text.splitlines()[0], f"the {page} man page does not give the version")
    with gzip.open(os.path.join(root, "usr/share/man/man1/pelmo-cli.1.gz"), "rt") as f:
        check("records check" in f.read(), "the pelmo-cli man page lacks the commands")

    # A training station from the packages alone: the sim package's README and set-up command,
    # the trial server's sample product.
    sim_files = contents(sim)
    for path in ["/usr/share/doc/pelmo-station-sim/README.md", f"/{LIB}/sim/pelmo-training-line"]:
        check(path in sim_files, f"the sim package lacks {path}")
    check("/usr/share/pelmo-trial-server/products/Q58A.hex" in server_files, "the trial server ships no sample product")

    # The version the programs show is the package's.
    cli = run([os.path.join(root, "usr/bin/pelmo-cli"), "--version"])
    check(cli.returncode == 0 and cli.stdout.strip() == f"pelmo-cli {version}", f"pelmo-cli --version: {cli.stdout}")
    window = run([os.path.join(root, "usr/bin/pelmo-station"), "--version"],
                 env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    check(window.stdout.strip() == f"pelmo-station {version}", f"pelmo-station --version: {window.stdout}{window.stderr}")
    srv = run([os.path.join(work, "server-root", "usr/bin/pelmo-trial-server"), "--version"])
    check(srv.stdout.strip() == f"pelmo-trial-server {version}", f"pelmo-trial-server --version: {srv.stdout}")


def desktop(build, work, version):
    entry = os.path.join(work, "root", "usr/share/applications/pelmo-station.desktop")
    result = run(["desktop-file-validate", entry])
    check(result.returncode == 0 and not result.stdout.strip(), f"desktop-file-validate: {result.stdout}{result.stderr}")
    with open(entry) as f:
        icon = re.search(r"^Icon=(.*)$", f.read(), re.M).group(1)
    icon_file = os.path.join(work, "root", f"usr/share/icons/hicolor/48x48/apps/{icon}.png")
    check(os.path.isfile(icon_file), f"no icon {icon_file}")


def lintian(build, work, version):
    errors = []
    for package in PACKAGES.values():
        deb = deb_path(build, version, package)
        result = run(["lintian", "--pedantic", "--display-info", "--tag-display-limit", "0", deb])
        print(f"== lintian --pedantic --display-info {os.path.basename(deb)}\n{result.stdout}{result.stderr}")
        errors += [line for line in result.stdout.splitlines() if line.startswith("E:") or "hardening" in line]
    check(not errors, "lintian errors or hardening tags:\n" + "\n".join(errors))


def hex_records(address, data):
    """Intel-HEX text of `data` at a main-flash address."""
    def record(kind, offset, payload):
        body = bytes([len(payload), offset >> 8, offset & 0xFF, kind]) + payload
        return ":" + body.hex().upper() + f"{(-sum(body)) & 0xFF:02X}\r\n"
    lines = [record(4, 0, bytes([address >> 24, (address >> 16) & 0xFF]))]
    for at in range(0, len(data), 16):
        lines.append(record(0, (address + at) & 0xFFFF, data[at:at + 16]))
    return "".join(lines) + ":00000001FF\r\n"


def burn(build, work, version):
    root = os.path.join(work, "root")
    line = tempfile.mkdtemp(prefix="pelmo package line ")
    server = None
    try:
        data = os.path.join(line, "line data")  # elsewhere, with a blank; made by the station
        products = os.path.join(line, "server", "products")
        os.makedirs(products)
        with open(os.path.join(products, "Q58A.hex"), "w", newline="") as f:
            f.write(hex_records(0x00100000, b"Q58A firmware 1.0 " * 64))

        server = subprocess.Popen([os.path.join(work, "server-root", "usr/bin/pelmo-trial-server"), "--port", "0",
                                   "--root", os.path.join(line, "server")], stdout=subprocess.PIPE, text=True)
        first = server.stdout.readline()
        port = re.search(r":(\d+)\s*$", first)
        check(port, f"the trial server did not start: {first}")

        # The installed settings with this line's server, simulated driver and loader, and the data
        # folder elsewhere; the programs' folder names them as it names /etc/pelmo-station/pelmo.toml.
        with open(os.path.join(root, "etc/pelmo-station/pelmo.toml")) as f:
            settings = f.read()
        settings = settings.replace('data_dir = "/var/lib/pelmo-station"', f'data_dir = "{data}"')
        settings = settings.replace('batch = "pelmo-openocd.sh"', 'batch = "pelmo.sh"')
        settings = settings.replace('base_url = "http://127.0.0.1:8058/"', f'base_url = "http://127.0.0.1:{port.group(1)}/"')
        settings = settings.replace('driver = "libjlinkarm.so"', f'driver = "{root}/{LIB}/sim/libjlinkarm.so"')
        config = os.path.join(line, "pelmo.toml")
        with open(config, "w") as f:
            f.write(settings)
        with open(os.path.join(root, LIB, "pelmo.toml"), "w") as f:
            f.write(f'[station]\nconfig = "{config}"\n')

        before = sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names)
        device = os.path.join(line, "device.rsl10")
        sim = os.path.join(root, LIB, "sim/pelmo-sim")
        check(run([sim, "new-device", device, "--chip-id", "0123456789ABCDEF"]).returncode == 0, "pelmo-sim")
        env = dict(os.environ, PELMO_SIM_TARGET=device)
        cli = os.path.join(root, "usr/bin/pelmo-cli")

        imported = run([cli, "import-params", os.path.join(root, SHARE, "Q57parameters.txt")], cwd=line, env=env)
        check(imported.returncode == 0, f"import-params: {imported.stdout}{imported.stderr}")
        burned = run([cli, "burn", "--index", "0", "--serial", "100000", "--params", "--guest", "--json"],
                     cwd=line, env=env, timeout=300)
        check(burned.returncode == 0, f"burn exit {burned.returncode}: {burned.stdout}{burned.stderr}")
        report = json.loads(burned.stdout[burned.stdout.index("{"):])
        check(report["verdict"] == "verified", f"verdict {report['verdict']}")

        # Everything written is in the data folder; the unpacked programs' tree is as it was.
        for name in ["Q58A.hex", "dst_foo.hex", "dst_q58_parameters.hex", "logs/dst_foo.log", "pelmo-records.sqlite"]:
            check(os.path.isfile(os.path.join(data, name)), f"{name} is not in the data folder")
        after = sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names)
        check(before == after, f"the burn wrote into the programs' tree: {set(after) ^ set(before)}")
        id_bytes = run([sim, "read", device, "0x0015A006", "6"]).stdout.strip()
        check(id_bytes == "313030303030", f"the device's serial reads {id_bytes}")
        records = run([cli, "records", "--format", "csv"], env=env)
        check("100000" in records.stdout and "verified" in records.stdout, f"records: {records.stdout}")
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(line, ignore_errors=True)


def readme_commands(section):
    """The first indented block of commands under the README heading `section`."""
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")) as f:
        text = f.read()
    at = text.index(f"## {section}\n")
    lines = text[at:].splitlines()[1:]
    start = next(i for i, line in enumerate(lines) if line.startswith("    "))
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return block


def on_root(command, root):
    """A command with the absolute paths of the installed tree moved under `root`."""
    return re.sub(r"(?<![\w.~/-])/(usr|etc|var|lib/systemd)/", lambda m: f"{root}/{m.group(1)}/", command)


# What `sudo`, `apt install` and `systemctl enable --now` do for the commands, on a tree of its own:
# the packages unpacked with dpkg-deb and their maintainer script's data folder made; the unit's
# ExecStartPre and ExecStart run as written (paths under the tree), the server in the background.
TRAINING_PRELUDE = r"""
set -euo pipefail
sudo() { "$@"; }
apt() {
  [ "$1" = install ] || return 1; shift
  for deb in "$@"; do dpkg-deb -x "$deb" "$ROOT"; done
  mkdir -p "$ROOT/var/lib/pelmo-station" && chmod 2775 "$ROOT/var/lib/pelmo-station"
  printf '[station]
config = "%s"
' "$ROOT/etc/pelmo-station/pelmo.toml" > "$ROOT/usr/lib/pelmo-station/pelmo.toml"
}
systemctl() {
  [ "$*" = "enable --now pelmo-trial-server" ] || return 1
  sed -E "s#(^|[ =' ])/(usr|var)/#\\1$ROOT/\\2/#g" "$ROOT/lib/systemd/system/pelmo-trial-server.service" \
    > "$WORK/unit"
  eval "$(sed -n 's/^ExecStartPre=//p' "$WORK/unit")"
  # One simple command in the background: $! is the server itself, so the test can end it.
  eval "$(sed -n 's/^ExecStart=//p' "$WORK/unit") > \"\$WORK/server.out\" 2>&1 &"
  echo $! > "$WORK/server.pid"
  for _ in $(seq 100); do grep -q '^listening on' "$WORK/server.out" && return 0; sleep 0.1; done
  cat "$WORK/server.out" >&2; return 1
}
"""


def training(build, work, version):
    commands = readme_commands("Try it without hardware")
    check(0 < len(commands) <= 10, f"the README's training commands: {len(commands)}")
    place = tempfile.mkdtemp(prefix="pelmo-training-")  # no blank: the commands name paths unquoted
    root = os.path.join(place, "root")
    try:
        os.makedirs(os.path.join(place, "home"))
        script = TRAINING_PRELUDE + "\n".join(on_root(c, root) for c in commands) + "\n"
        env = dict(os.environ, ROOT=root, WORK=place, HOME=os.path.join(place, "home"),
                   PATH=f"{root}/usr/bin:{os.environ['PATH']}")
        for knob in ("PELMO_SIM_TARGET", "PELMO_SIM_PROBES"):
            env.pop(knob, None)
        result = subprocess.run(["bash", "-c", script], cwd=build, env=env, capture_output=True, text=True,
                                timeout=600)
        print(result.stdout)
        check(result.returncode == 0, f"the commands failed (exit {result.returncode}):\n{result.stderr}")
        # Two lanes, two units, each verified, in the record of the installed data folder.
        records = run([f"{root}/usr/bin/pelmo-cli", "records", "--format", "csv"], env=env)
        check(records.stdout.count(",verified,") == 2, f"the record holds no two verified units:\n{records.stdout}")
        check(os.path.isfile(os.path.join(root, "var/lib/pelmo-station/pelmo-records.sqlite")),
              "the record is not in the installed data folder")
        check(os.path.isfile(os.path.join(root, "usr/share/doc/pelmo-station-sim/README.md")),
              "the simulated line's README is not installed")
    finally:
        pid_file = os.path.join(place, "server.pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read())
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        shutil.rmtree(place, ignore_errors=True)


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("unpack", "layout", "desktop", "lintian", "burn", "training"):
        print(__doc__, file=sys.stderr)
        return 2
    check_name, build, work, version = sys.argv[1:]
    try:
        globals()[check_name](build, work, version)
    except Failed as e:
        print(f"package {check_name}: FAILED: {e}", file=sys.stderr)
        return 1
    print(f"package {check_name}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
