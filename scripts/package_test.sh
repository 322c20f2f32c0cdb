#!/usr/bin/env bash
# Builds the Debian packages from a built tree and checks them: their file lists, lintian, the
# desktop entry, the metainfo, the service unit; then runs the programs unpacked into a scratch
# root, in the installed and in the portable layout, against real clients. Run as root, it also
# installs the packages with dpkg, runs the service's command as its user, and purges them,
# checking that nothing is left behind.
# Usage: scripts/package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
scratch=$(mktemp -d /tmp/revuzada-pkg.XXXXXX)
pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
cleanup() {
    stop_all
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "package test: FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# A free UDP port on loopback, chosen by the kernel.
free_port() {
    python3 -c 'import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for a line in a file.
wait_for_line() {
    local file=$1 text=$2
    for _ in $(seq 100); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no line '$text' in $file: $(cat "$file" 2>/dev/null)"
}

# Starts a server (its arguments after the stdout file), records its PID in `server_pid`.
start_server() {
    local out=$1
    shift
    REVUZADA_INSTANCE_NAME="pkgtest-$$-$RANDOM" "$@" >"$out" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
}

stop_server() {
    kill -TERM "$server_pid"
    local status=0
    wait "$server_pid" || status=$?
    [ "$status" -eq 0 ] || fail "server ended with status $status after SIGTERM"
}

# Downloads `name` with curl and tftp-hpa and uploads a file with atftp, then asks for the
# firmware image on the notification port. `served` is the served folder as the server sees it.
exercise() {
    local tftp=$1 notify=$2 served=$3 expect_image=$4
    local work=$scratch/client-$tftp
    mkdir -p "$work"
    curl -s --max-time 10 --tftp-no-options "tftp://127.0.0.1:$tftp/hello.txt" -o "$work/curl.txt"
    cmp -s "$work/curl.txt" "$served/hello.txt" || fail "curl download differs"
    (cd "$work" && timeout 10 tftp 127.0.0.1 "$tftp" -m binary -c get hello.txt hpa.txt)
    cmp -s "$work/hpa.txt" "$served/hello.txt" || fail "tftp-hpa download differs"
    head -c 70000 /dev/urandom >"$work/up.bin"
    timeout 10 atftp --put -l "$work/up.bin" -r up.bin 127.0.0.1 "$tftp" >/dev/null 2>&1 ||
        fail "atftp upload failed"
    cmp -s "$work/up.bin" "$served/up.bin" || fail "uploaded file differs"
    local reply
    reply=$(python3 - "$notify" <<'EOF'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"NQVZ" + struct.pack("<Ii", 0, 0) + bytes(8), ("127.0.0.1", int(sys.argv[1])))
print(s.recv(64)[:4].hex())
EOF
)
    if [ "$expect_image" = yes ]; then
        [ "$reply" = "4e51565a" ] || fail "notification reply $reply, expected the image found"
    else
        [ "$reply" = "00000000" ] || fail "notification reply $reply, expected no image"
    fi
}

step "building the packages"
(cd "$build" && cpack -G DEB -B "$scratch/debs" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$scratch"/debs/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, got ${#debs[@]}"
deb_of() { local d=("$scratch"/debs/"$1"_*.deb); echo "${d[0]}"; }
window_deb=$(deb_of revuzada)
server_deb=$(deb_of revuzada-server)
common_deb=$(deb_of revuzada-common)

step "file lists"
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
check_files() {
    local deb=$1
    shift
    local expected
    expected=$(printf '%s\n' "$@" | sort)
    if [ "$(files_of "$deb")" != "$expected" ]; then
        diff <(echo "$expected") <(files_of "$deb") || true
        fail "file list of $(basename "$deb")"
    fi
}
check_files "$window_deb" \
    /usr/bin/revuzada \
    /usr/share/applications/org.revuzada.Revuzada.desktop \
    /usr/share/metainfo/org.revuzada.Revuzada.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/revuzada.svg \
    /usr/share/icons/hicolor/48x48/apps/revuzada.png \
    /usr/share/icons/hicolor/128x128/apps/revuzada.png \
    /usr/share/icons/hicolor/256x256/apps/revuzada.png \
    /usr/share/man/man1/revuzada.1.gz \
    /usr/share/doc/revuzada/copyright /usr/share/doc/revuzada/changelog.gz
check_files "$server_deb" \
    /usr/bin/revuzada-server \
    /usr/lib/systemd/system/revuzada-server.service \
    /usr/lib/sysusers.d/revuzada-server.conf \
    /etc/revuzada/revuzada.ini \
    /usr/share/man/man1/revuzada-server.1.gz \
    /usr/share/doc/revuzada-server/copyright /usr/share/doc/revuzada-server/changelog.gz
check_files "$common_deb" \
    /usr/share/revuzada/rc_cn.dll /usr/share/revuzada/rc_en.dll \
    /usr/share/doc/revuzada-common/copyright /usr/share/doc/revuzada-common/changelog.gz

dpkg-deb -f "$server_deb" Depends | grep -qi qt && fail "revuzada-server depends on Qt"
dpkg-deb -f "$window_deb" Depends | grep -q libqt6widgets6 || fail "revuzada lacks its Qt dependency"

step "lintian"
lintian --tag-display-limit 0 "${debs[@]}" >"$scratch/lintian.log" 2>&1 || true
grep '^E:' "$scratch/lintian.log" && fail "lintian errors"
grep -E '^(W|E):' "$scratch/lintian.log" || true

root=$scratch/root
mkdir -p "$root"
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done

step "desktop entry, metainfo, service unit"
desktop-file-validate "$root/usr/share/applications/org.revuzada.Revuzada.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.revuzada.Revuzada.metainfo.xml"
# The unit names /usr/bin/revuzada-server, which systemd-analyze wants to find: the copy checked
# names the unpacked one instead.
mkdir -p "$scratch/unit"
sed "s|/usr/bin/revuzada-server|$root/usr/bin/revuzada-server|" \
    "$root/usr/lib/systemd/system/revuzada-server.service" >"$scratch/unit/revuzada-server.service"
systemd-analyze verify --man=no "$scratch/unit/revuzada-server.service" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; fail "systemd-analyze verify"; }
[ -s "$scratch/verify.log" ] && { cat "$scratch/verify.log"; fail "systemd-analyze verify warned"; }

step "revuzada-server has no Qt library"
readelf -d "$root/usr/bin/revuzada-server" | grep NEEDED | grep -qi qt && fail "revuzada-server links Qt"
ldd "$root/usr/bin/revuzada-server" | grep -qi qt && fail "revuzada-server loads Qt"
"$root/usr/bin/revuzada-server" --version | grep -qx "revuzada-server [0-9.]*" || fail "--version"

step "installed layout: revuzada-server from the scratch root"
srv=$scratch/srv && mkdir -p "$srv" "$scratch/state"
echo "hello from the installed layout" >"$srv/hello.txt"
echo image >"$scratch/state/fwpack.img"
printf '[lang]\nrc=rc_en.dll\n[tftp]\nserve_dir=%s\nlog_file=%s\n' \
    "$srv" "$scratch/state/log/revuzada.log" >"$scratch/revuzada.ini"
tftp_port=$(free_port) notify_port=$(free_port)
help=$("$root/usr/bin/revuzada-server" --config "$scratch/revuzada.ini" --help)
grep -q "system layout" <<<"$help" || fail "--help does not name the system layout"
grep -q "language packs  $root/usr/share/revuzada/" <<<"$help" || fail "--help: packs not from share"
start_server "$scratch/installed.out" "$root/usr/bin/revuzada-server" --bind 127.0.0.1 \
    --tftp-port "$tftp_port" --notify-port "$notify_port" --config "$scratch/revuzada.ini" \
    --image "$scratch/state/fwpack.img"
wait_for_line "$scratch/installed.out" "system layout; settings file $scratch/revuzada.ini"
wait_for_line "$scratch/installed.out" "Language packs $root/usr/share/revuzada/"
exercise "$tftp_port" "$notify_port" "$srv" yes
stop_server
grep -q "system layout" "$scratch/state/log/revuzada.log" || fail "no log file where set"

step "installed layout: the window program headless, in the XDG folders"
home=$scratch/home && mkdir -p "$home"
tftp_port=$(free_port) notify_port=$(free_port)
start_server "$scratch/user.out" env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_DATA_HOME \
    HOME="$home" "$root/usr/bin/revuzada" --headless --bind 127.0.0.1 \
    --tftp-port "$tftp_port" --notify-port "$notify_port"
wait_for_line "$scratch/user.out" "$home/.config/revuzada/revuzada.ini"
echo "hello from the user layout" >"$home/.local/share/revuzada/hello.txt"
exercise "$tftp_port" "$notify_port" "$home/.local/share/revuzada" no
stop_server
[ -s "$home/.local/state/revuzada/revuzada.log" ] || fail "no log under ~/.local/state/revuzada"

step "portable layout: the programs with their packs beside them"
portable=$scratch/portable && mkdir -p "$portable"
cp "$root/usr/bin/revuzada-server" "$root"/usr/share/revuzada/*.dll "$portable/"
echo "hello from the portable layout" >"$portable/hello.txt"
echo image >"$portable/fwpack.img"
tftp_port=$(free_port) notify_port=$(free_port)
start_server "$scratch/portable.out" "$portable/revuzada-server" --bind 127.0.0.1 \
    --tftp-port "$tftp_port" --notify-port "$notify_port"
wait_for_line "$scratch/portable.out" "$portable/revuzada.ini"
exercise "$tftp_port" "$notify_port" "$portable" yes
stop_server
[ -s "$portable/revuzada.log" ] || fail "no log file beside the portable program"

if [ "$(id -u)" -ne 0 ]; then
    echo "package test: passed (not root: dpkg -i and purge skipped)"
    exit 0
fi
if dpkg-query -W -f='${Status}' revuzada-server 2>/dev/null | grep -q installed ||
   dpkg-query -W -f='${Status}' revuzada 2>/dev/null | grep -q installed; then
    echo "package test: passed (Revuzada is installed on this machine: dpkg -i and purge skipped)"
    exit 0
fi

step "dpkg -i, the service's command as its user, dpkg --purge"
snapshot() {
    { getent passwd revuzada || true
      getent group revuzada || true
      for p in /etc/revuzada /var/log/revuzada /var/lib/revuzada /usr/share/revuzada \
               /etc/systemd/system/multi-user.target.wants/revuzada-server.service; do
          [ -e "$p" ] || [ -L "$p" ] && echo "$p"
      done
      stat -c '%n %U %G %a' /srv/tftp 2>/dev/null || true
    } | sort
}
before=$(snapshot)
exec 9>/tmp/revuzada-package-test.lock
flock -w 300 9 || fail "another package test holds the lock"
dpkg -i "${debs[@]}" >"$scratch/dpkg-i.log" 2>&1 || { cat "$scratch/dpkg-i.log"; fail "dpkg -i"; }
installed=1
purge() {
    [ "${installed:-0}" = 1 ] || return 0
    dpkg --purge revuzada revuzada-server revuzada-common >"$scratch/dpkg-p.log" 2>&1 ||
        { cat "$scratch/dpkg-p.log"; return 1; }
    installed=0
}
# The servers stop first: a user that still runs a process cannot be removed.
trap 'stop_all; purge || true; cleanup' EXIT
getent passwd revuzada >/dev/null || fail "no system user revuzada"
[ "$(stat -c %U /var/log/revuzada)" = revuzada ] || fail "/var/log/revuzada not the service user's"
[ -d /srv/tftp ] || fail "no /srv/tftp"

# The unit's ExecStart as the unit runs it: its user, only the capability to bind port 69.
# A free port, so as not to disturb a server on port 69 on this machine.
tftp_port=$(free_port) notify_port=$(free_port)
start_server "$scratch/service.out" setpriv --reuid revuzada --regid revuzada --init-groups \
    --inh-caps -all,+net_bind_service --ambient-caps +net_bind_service \
    --bounding-set -all,+net_bind_service \
    /usr/bin/revuzada-server --bind 127.0.0.1 --tftp-port "$tftp_port" --notify-port "$notify_port"
# The packs' default language is Chinese: the layout's name and the paths show in either.
wait_for_line "$scratch/service.out" "system"
wait_for_line "$scratch/service.out" "/etc/revuzada/revuzada.ini"
wait_for_line "$scratch/service.out" "127.0.0.1"
curl -s --max-time 10 --tftp-no-options "tftp://127.0.0.1:$tftp_port/no-such-file" -o /dev/null || true
stop_server
grep -q "/var/log/revuzada/revuzada.log" /var/log/revuzada/revuzada.log || fail "service log not in /var/log/revuzada"
[ "$(stat -c %U /var/log/revuzada/revuzada.log)" = revuzada ] || fail "log not written as revuzada"

purge || fail "dpkg --purge"
after=$(snapshot)
if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") || true
    fail "the purge left something behind"
fi
for f in $(files_of "$window_deb") $(files_of "$server_deb") $(files_of "$common_deb"); do
    [ -e "$f" ] && fail "$f left behind"
done
echo "package test: passed"
