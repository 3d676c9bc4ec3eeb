#!/usr/bin/env bash
# Builds the Debian package from the build folder's server with CPack, checks
# its contents (the manual page included), control data and maintainer
# scripts, verifies the systemd unit, installs it into an empty root with
# dpkg, runs the installed server the way the unit starts it, then removes
# and purges it.
#
#   package_test.sh <build folder> <output folder> <version> [cpack]
# As root every step runs for real; as a user, the steps that need root run
# under fakeroot, and the one check fakeroot cannot make is named in the
# output (NOTE:). Exit status 77: a tool it needs is missing (CTest reports
# a skip).
set -euo pipefail

build=$1 out=$2 version=$3 cpack=${4:-cpack}
debian_version=${version//-/\~}
deb="$out/quivane_${debian_version}_amd64.deb"

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# dpkg looks for ldconfig and start-stop-daemon, and the maintainer
# scripts for useradd, on the PATH root has; a user's lacks the sbin folders.
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
for tool in "$cpack" dpkg dpkg-deb systemd-analyze setpriv /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done

rm -rf "$out"
mkdir -p "$out"
chmod 755 "$out"  # the service user of the emulated start must reach the binary

# What needs root (installing into another root with owners, starting the
# server as the service user, reading those owners back) runs as root, or
# for a user in one fakeroot session kept across the steps: its state file
# holds the owners it made up, so that every later step sees them.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v fakeroot >/dev/null || { echo "SKIP: not root and no fakeroot (Debian: fakeroot)" >&2; exit 77; }
  : >"$out/fakeroot.state"
  as_root=(fakeroot -i "$out/fakeroot.state" -s "$out/fakeroot.state" --)
fi

step "cpack"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; fail "cpack failed"; }
[ -f "$deb" ] || fail "no $deb: $(ls "$out")"

step "contents"
dpkg-deb -c "$deb" | tee "$out/contents" | awk '{print $1, $2, $6}' >"$out/listing"
for entry in "-rwxr-xr-x root/root ./usr/bin/quivane" \
             "-rw-r--r-- root/root ./usr/lib/systemd/system/quivane.service" \
             "-rw-r--r-- root/root ./etc/default/quivane" \
             "-rw-r--r-- root/root ./etc/logrotate.d/quivane" \
             "-rw-r--r-- root/root ./usr/share/doc/quivane/README.md" \
             "-rw-r--r-- root/root ./usr/share/doc/quivane/docs/deploy.md" \
             "-rw-r--r-- root/root ./usr/share/doc/quivane/docs/nginx/quivane.conf" \
             "-rw-r--r-- root/root ./usr/share/doc/quivane/docs/nginx/quivane-tls.conf" \
             "-rw-r--r-- root/root ./usr/share/doc/quivane/docs/grafana-dashboard.json" \
             "-rw-r--r-- root/root ./usr/share/man/man1/quivane.1.gz"; do
  grep -qxF -- "$entry" "$out/listing" || fail "missing '$entry' in: $(cat "$out/contents")"
done
if grep -q -e 'quivane.log' -e '/var/lib' "$out/listing"; then
  fail "the package ships state or log files: $(cat "$out/listing")"
fi

# The manual page as man reads it: compressed, with no name or time of its
# own inside (a reproducible package), of this version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/quivane.1.gz >"$out/quivane.1.gz"
[ "$(od -An -tx1 -j4 -N4 "$out/quivane.1.gz" | tr -d ' ')" = 00000000 ] ||
  fail "the manual page's gzip header holds a time"
gzip -dc "$out/quivane.1.gz" | grep -qxF ".TH QUIVANE 1 \"\" \"Quivane $version\" \"User Commands\"" ||
  fail "the manual page does not name Quivane $version: $(gzip -dc "$out/quivane.1.gz" | grep '^\.TH')"

step "control data"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quivane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$debian_version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for dependency in passwd libc6 libleveldb1d libcurl4 libstdc++6; do
  field Depends | tr ',' '\n' | grep -q "^ *$dependency\b" || fail "Depends lacks $dependency: $(field Depends)"
done
control="$out/control"
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = "$(printf '/etc/default/quivane\n/etc/logrotate.d/quivane')" ] ||
  fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "$script missing or not executable"
  sh -n "$control/$script" || fail "$script does not parse"
done
grep -q 'useradd' "$control/postinst" || fail "postinst makes no account"
grep -q -- '--home-dir "$home"' "$control/postinst" || fail "postinst gives the account no home"

step "unit"
tree="$out/tree"
dpkg-deb -x "$deb" "$tree"
unit="$tree/usr/lib/systemd/system/quivane.service"
for line in "User=quivane" "Environment=HOME=/var/lib/quivane" "WorkingDirectory=/var/lib/quivane" \
            "EnvironmentFile=-/etc/default/quivane" "Restart=on-failure" "NoNewPrivileges=yes" \
            "ProtectSystem=strict" "ReadWritePaths=/var/lib/quivane" \
            'ExecStart=/usr/bin/quivane run -d -l /dev/stderr $QUIVANE_ARGS' \
            "LogsDirectory=quivane"; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks '$line'"
done
# The rotation asks the server to reopen its log file (SIGHUP, which the
# unit's start below checks the server survives).
rotation="$tree/etc/logrotate.d/quivane"
grep -q '^/var/log/quivane/\*\.log {$' "$rotation" || fail "logrotate: not the log directory"
grep -qF 'systemctl kill --kill-whom=main --signal=HUP quivane.service' "$rotation" ||
  fail "logrotate: no SIGHUP after the rotation"
if command -v logrotate >/dev/null; then
  logrotate --debug --state "$out/logrotate.state" "$rotation" >"$out/logrotate.log" 2>&1 ||
    { cat "$out/logrotate.log"; fail "logrotate does not take the configuration"; }
fi
grep -q '^LimitNOFILE=[0-9]\{5,\}$' "$unit" || fail "the unit does not raise LimitNOFILE"
# verify resolves the targets the unit names and checks that ExecStart's
# program exists, both under --root: the unpacked tree with this machine's
# own unit files beside ours. It reports problems on its output even when
# its status is 0, so any output fails.
cp -an /usr/lib/systemd/system/. "$tree/usr/lib/systemd/system/" 2>/dev/null || true
mkdir -p "$tree/etc/systemd/system"
if ! verify=$(systemd-analyze verify --root="$tree" /usr/lib/systemd/system/quivane.service 2>&1) ||
   [ -n "$verify" ]; then
  fail "systemd-analyze verify: $verify"
fi

step "install into an empty root"
# The root has no packages: dependencies cannot be met there (they are
# checked above against the control data), and the maintainer scripts run
# from this machine with DPKG_ROOT pointing at the root, which they honour.
root="$out/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
cp /usr/share/base-passwd/passwd.master "$root/etc/passwd"
cp /usr/share/base-passwd/group.master "$root/etc/group"
in_root() {
  "${as_root[@]}" dpkg --root="$root" --force-script-chrootless --force-depends --log="$out/dpkg.log" "$@"
}
host_passwd=$(sha256sum /etc/passwd)
in_root -i "$deb" >"$out/install.log" 2>&1 || { cat "$out/install.log"; fail "dpkg -i failed"; }
[ "$(sha256sum /etc/passwd)" = "$host_passwd" ] || fail "the install changed this machine's accounts"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' quivane)" = \
  "install ok installed $debian_version" ] || fail "dpkg does not list quivane as installed"

account=$(grep '^quivane:' "$root/etc/passwd") || fail "no quivane account"
IFS=: read -r _ _ uid gid _ home shell <<<"$account"
[ "$home" = /var/lib/quivane ] || fail "home: $home"
[ "$shell" = /usr/sbin/nologin ] || fail "shell: $shell"
[ "$uid" -lt 1000 ] || fail "not a system account: uid $uid"
grep -q "^quivane:[^:]*:$gid:" "$root/etc/group" || fail "no quivane group with gid $gid"
owner() { "${as_root[@]}" stat -c "$1" "$2"; }
[ "$(owner '%u:%g %a' "$root/var/lib/quivane")" = "$uid:$gid 750" ] ||
  fail "state folder: $(owner '%u:%g %a' "$root/var/lib/quivane")"
[ -L "$root/etc/systemd/system/multi-user.target.wants/quivane.service" ] || fail "the service is not enabled"

step "quivane help, installed"
help=$("$root/usr/bin/quivane" help) || fail "quivane help failed"
grep -qF "Quivane v$version" <<<"$help" || fail "help does not name Quivane v$version: $help"

step "the unit's start"
# ExecStart as systemd runs it: as the service user, in its home, with
# standard error a stream socket as the journal's is, and a free port.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
command_line=${exec_start/\/usr\/bin\/quivane/$root/usr/bin/quivane}
command_line=${command_line/\$QUIVANE_ARGS/-s $port -p -i 0}
(cd "$root/var/lib/quivane" &&
 HOME="$root/var/lib/quivane" "${as_root[@]}" /usr/bin/python3 - "$port" setpriv --reuid="$uid" \
   --regid="$gid" --clear-groups $command_line <<'PYTHON'
import os, signal, socket, subprocess, sys, time
port, command = int(sys.argv[1]), sys.argv[2:]
journal, ours = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
server = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=journal, stderr=journal)
journal.close()
ours.settimeout(60)
received = b""
try:
    while b"Starting server at 0.0.0.0:%d" % port not in received:
        chunk = ours.recv(4096)
        if not chunk:
            sys.exit("the server ended: %r" % received)
        received += chunk
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                sys.exit("the server does not listen: %r" % received)
            time.sleep(0.05)
    # The store opens off the I/O thread once the server runs: wait for its
    # two databases before the kill.
    while not (os.path.isdir("Quivane/msg.db") and os.path.isdir("Quivane/subs.db")):
        if server.poll() is not None or time.monotonic() > deadline:
            sys.exit("the store was not opened under the home: %r" % received)
        time.sleep(0.05)
    # The unit's reload (and the rotation's): the log, here the journal's
    # socket, is opened anew and the server serves on.
    server.send_signal(signal.SIGHUP)
    while b"received SIGHUP; log file reopened" not in received:
        chunk = ours.recv(4096)
        if not chunk:
            sys.exit("the server ended on SIGHUP: %r" % received)
        received += chunk
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    if server.poll() is not None:
        sys.exit("the server ended after SIGHUP: %r" % received)
finally:
    server.kill()
    server.wait()
print(received.decode().strip())
PYTHON
) || fail "the server did not start the unit's way"
[ -d "$root/var/lib/quivane/Quivane" ] || fail "persistent data is not under the home"
# fakeroot makes up owners for what dpkg installs, not for what a program
# creates after it changed its identity: the data of a server started under
# it has no owner it could report, and the server ran with this user's own
# rights.
if [ ${#as_root[@]} -eq 0 ]; then
  [ "$(owner %u "$root/var/lib/quivane/Quivane")" = "$uid" ] || fail "persistent data not owned by quivane"
else
  echo "NOTE: not root: that the service user owns what the server writes in its home is checked as root only"
fi

step "remove and purge"
in_root -r quivane >"$out/remove.log" 2>&1 || { cat "$out/remove.log"; fail "dpkg -r failed"; }
[ ! -e "$root/usr/bin/quivane" ] || fail "the binary stays after remove"
[ -f "$root/etc/default/quivane" ] || fail "remove took the conffile"
[ ! -e "$root/usr/lib/systemd/system/quivane.service" ] || fail "the unit stays after remove"
# As with every Debian service: masked while removed, its enablement kept
# for a reinstall until purge.
[ "$(readlink "$root/etc/systemd/system/quivane.service")" = /dev/null ] || fail "not masked after remove"
in_root --purge quivane >"$out/purge.log" 2>&1 || { cat "$out/purge.log"; fail "dpkg --purge failed"; }
[ ! -e "$root/etc/default/quivane" ] || fail "purge left the conffile"
[ ! -L "$root/etc/systemd/system/quivane.service" ] || fail "purge left the service masked"
[ ! -L "$root/etc/systemd/system/multi-user.target.wants/quivane.service" ] || fail "purge left the service enabled"
[ -d "$root/var/lib/quivane/Quivane" ] || fail "purge deleted the stored messages"
grep -q '^quivane:' "$root/etc/passwd" || fail "purge removed the account that owns the stored messages"

echo "package test passed: $deb"
