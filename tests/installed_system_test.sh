#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tests/installed_system_test.sh BUILD_DIR SOURCE_DIR
# The installed system: checks that cmake --install to another prefix names the installed
# module in the activation file and the unit; then builds the Debian packages, installs them
# with dpkg into a throwaway root, runs a system bus on Debian's stock configuration and
# checks that the first call starts the module, that any user may call it and only root may
# own its name, that the interface it serves is the one data/dbus describes, that it reads
# its settings file, that an upgrade ends the old module (the next call starts the new one)
# and keeps the administrator's settings, and that removal leaves no module. Needs root
# (exit 77 skips otherwise); touches nothing of the machine's own bus or folders.
#
# How the bus starts the module: a real system bus hands activation to the setuid
# dbus-daemon-launch-helper, which reads /usr/share/dbus-1/system.conf and the standard
# service folders at fixed paths and so would never see the throwaway root. The test bus
# therefore runs Debian's system.conf with the socket, the include folders and the service
# folder moved into the throwaway root, and with <servicehelper> and <user> dropped: the
# daemon stays root and starts the activation file's Exec line itself, as root, which is
# what the helper does for User=root. The policy files it reads are the installed ones.
# Since the files are installed for /usr, the bus gets a copy of the activation file whose
# paths point into the throwaway root; the installed file itself is checked as it is.
#
# How the packages are installed: dpkg --root with --force-script-chrootless runs the
# maintainer scripts on this machine with DPKG_ROOT set, which keeps them away from
# systemd, and with DBUS_SYSTEM_BUS_ADDRESS naming the test bus: they reach the module the
# way they do on a machine without systemd.
set -euo pipefail
build=$1
source=$2
name=org.tervon.KeyModule1

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (the bus runs the module as root and the test calls as nobody)"
  exit 77
fi

work=$(cd "$(mktemp -d /tmp/vimo-installed.XXXXXX)" && pwd -P)
chmod 755 "$work"
root=$work/root
daemon=
cleanup() {
  set +e
  if [ -n "$daemon" ]; then
    local module
    module=$(bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
      GetConnectionUnixProcessID s "$name" 2>/dev/null | awk '{print $2}')
    [ -z "$module" ] || kill "$module"
    kill "$daemon"
    wait "$daemon"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}
expect_line() {  # FILE LINE
  grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"
}
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
    env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" LD_LIBRARY_PATH="$LD_LIBRARY_PATH" "$@"
}
bus() {
  busctl --system --no-pager --no-legend "$@"
}

# ---- the install, for the prefix it is installed to ------------------------------------
unit_dir=$(sed -n 's/^VIMO_SYSTEMD_UNIT_DIR:PATH=//p' "$build/CMakeCache.txt")
policy_dir=$(sed -n 's/^VIMO_DBUS_POLICY_DIR:PATH=//p' "$build/CMakeCache.txt")
conf=$(sed -n 's/^VIMO_CONFIG_FILE:INTERNAL=//p' "$build/CMakeCache.txt")
check_install() {  # DESTDIR PREFIX
  local dest=$1 prefix=$2 module=$2/libexec/vimo-softmodule
  [ -x "$dest$module" ] || fail "no module at $module"
  [ -f "$dest$policy_dir/$name.conf" ] || fail "no bus policy in $policy_dir"
  expect_line "$dest$prefix/share/dbus-1/system-services/$name.service" \
    "Exec=$module --bus system --config $conf --state-dir /var/lib/vimo-softmodule"
  expect_line "$dest$unit_dir/vimo-softmodule.service" \
    "ExecStart=$module --bus system --config $conf --state-dir /var/lib/vimo-softmodule"
  # Every setting is there, commented out: the file changes nothing until edited.
  grep -q '^#devices = ' "$dest$conf" || fail "$conf does not show the settings"
  ! grep -qvE '^[[:space:]]*(#|$)' "$dest$conf" || fail "$conf sets something: $(grep -vE '^[[:space:]]*(#|$)' "$dest$conf")"
}
DESTDIR=$work/opt cmake --install "$build" --prefix /opt/vimo >"$work/install.log" || fail "cmake --install"
check_install "$work/opt" /opt/vimo

# ---- a system bus on the stock configuration -------------------------------------------
mkdir -p "$root/etc/dbus-1/system.d" "$root/services" "$root/var/lib" "$root/run"
sed -e '/<user>/d' -e '/<servicehelper>/d' \
  -e "s#<standard_system_servicedirs/>#<servicedir>$root/services</servicedir>#" \
  -e "s#<includedir>system.d</includedir>#<includedir>$root/usr/share/dbus-1/system.d</includedir>#" \
  -e "s#/etc/dbus-1/#$root/etc/dbus-1/#g" \
  /usr/share/dbus-1/system.conf >"$work/system.conf"
socket=$work/system_bus_socket
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$socket
dbus-daemon --nofork --nopidfile --nosyslog --config-file="$work/system.conf" \
  --address="$DBUS_SYSTEM_BUS_ADDRESS" 2>"$work/bus.log" &
daemon=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || fail "the system bus did not start"

# ---- the packages, installed with dpkg into the throwaway root -------------------------
# Their maintainer scripts reload the test bus, which so reads the installed policy.
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) || fail "cpack"
debs=("$work"/debs/*.deb)
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
pkg() {  # dpkg ARGS... into the throwaway root; its dependencies are this machine's
  dpkg --root="$root" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.log" 2>&1 ||
    fail "dpkg $*"
}
pkg -i "${debs[@]}"
check_install "$root" /usr
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}\n' vimo-softmodule | grep -q " $conf " ||
  fail "$conf is not a conffile"
[ "$(stat -c %a "$root/var/lib/vimo-softmodule")" = 700 ] || fail "the state folder is not mode 0700"

# Installed libraries are found in the throwaway root (a shared libvimo, when there is one).
libs=$(find "$root" -name 'libvimo.so*' -printf '%h\n' | sort -u | paste -sd: -)
export LD_LIBRARY_PATH=$libs
sed -e "s#^Exec=/usr/#Exec=${libs:+/usr/bin/env LD_LIBRARY_PATH=$libs }$root/usr/#" \
  -e "s#--state-dir /var/#--state-dir $root/var/#" -e "s#--config /#--config $root/#" \
  -e "/^Exec=/s#\$# --runtime-dir $root/run/vimo-softmodule#" \
  "$root/usr/share/dbus-1/system-services/$name.service" >"$root/services/$name.service"

# ---- only root may own the name --------------------------------------------------------
mkdir -m 700 "$work/nobody-state" && chown nobody "$work/nobody-state"
if as_nobody "$root/usr/libexec/vimo-softmodule" --state-dir "$work/nobody-state" \
  --runtime-dir "$work/nobody-run" 2>"$work/nobody-module.log"; then
  fail "nobody could serve $name"
fi
grep -qiE "$name.*(permission denied|not allowed)" "$work/nobody-module.log" || fail "nobody's module did not fail on the policy"
bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "$name" |
  grep -qx "b false" || fail "$name is owned before the first call"

# ---- the first call, by an ordinary user, starts the module ----------------------------
as_nobody "$root/usr/bin/vimo-cli" info >"$work/info.out" 2>&1 || fail "vimo-cli info as nobody: $(cat "$work/info.out")"
expect_line "$work/info.out" "State:             VimoInit (2)"
bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus GetConnectionUnixUser s "$name" |
  grep -qx "u 0" || fail "the module does not run as root"

# ---- the served interface is the described one -----------------------------------------
# One line per method: interface.member, in-signature, out-signature ("-" for none).
described() {
  awk '
    /<interface name=/ { match($0, /name="[^"]*"/); iface = substr($0, RSTART + 6, RLENGTH - 7) }
    /<method name=/ { match($0, /name="[^"]*"/); method = substr($0, RSTART + 6, RLENGTH - 7); ins = ""; outs = ""
                      if ($0 ~ /\/>/) print iface "." method, "-", "-" }
    /<arg / { match($0, /type="[^"]*"/); type = substr($0, RSTART + 6, RLENGTH - 7)
              if ($0 ~ /direction="out"/) outs = outs type; else ins = ins type }
    /<\/method>/ { print iface "." method, (ins == "" ? "-" : ins), (outs == "" ? "-" : outs) }
  ' "$source/data/dbus/$name.xml" | sort
}
served() {
  local iface
  for iface in $(grep -o '<interface name="[^"]*"' "$source/data/dbus/$name.xml" | cut -d'"' -f2); do
    bus introspect "$name" "/${iface//.//}" "$iface" |
      awk -v iface="$iface" '$2 == "method" { print iface $1, $3, $4 }'
  done | sort
}
described >"$work/described.txt"
served >"$work/served.txt"
[ -s "$work/served.txt" ] || fail "busctl introspect showed no methods"
diff -u "$work/described.txt" "$work/served.txt" >"$work/interface.diff" ||
  fail "the served interface differs from $name.xml: $(cat "$work/interface.diff")"
# ---- the settings file, and an upgrade --------------------------------------------------
module_pid() {
  bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s "$name" 2>/dev/null | awk '{print $2}'
}
gone() {  # PID: the process has ended (its parent may take a moment to reap it)
  local _
  for _ in $(seq 50); do
    [ -e "/proc/$1" ] || return 0
    sleep 0.1
  done
  return 1
}
list_devices() {
  as_nobody busctl --system --no-pager call "$name" /org/tervon/KeyModule1 "$name" ListDevice
}
[ "$(list_devices)" = 'as 1 "vimo-soft-0"' ] || fail "devices before the settings: $(list_devices)"
echo "devices = vimo-soft-0, vimo-soft-extra" >>"$root$conf"
old=$(module_pid)
[ -n "$old" ] || fail "no module runs before the upgrade"
pkg -i "${debs[@]}"
gone "$old" || fail "the old module (pid $old) still runs after the upgrade"
bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "$name" |
  grep -qx "b false" || fail "$name is owned right after the upgrade (pid $(module_pid))"
grep -qx "devices = vimo-soft-0, vimo-soft-extra" "$root$conf" || fail "the upgrade lost the settings"
[ "$(list_devices)" = 'as 2 "vimo-soft-0" "vimo-soft-extra"' ] ||
  fail "devices after the upgrade: $(list_devices)"
new=$(module_pid)
[ -n "$new" ] && [ "$new" != "$old" ] || fail "the call after the upgrade did not start a new module"

# ---- a day of administration, one command each, as an ordinary user ---------------------
# PINs from a file; on both devices, the second one through --device.
desk=$work/desk
mkdir -m 700 "$desk" && chown nobody "$desk"
cli() {  # DEVICE WORD ARGS...: vimo-cli as nobody in the desk folder, PINs from $desk/pins
  local device=$1
  shift
  (cd "$desk" && as_nobody "$root/usr/bin/vimo-cli" --device "$device" --pin-file "$desk/pins" "$@")
}
feed() {  # LINES...: the PIN file of the next command
  printf '%s\n' "$@" >"$desk/pins" && chown nobody "$desk/pins" && chmod 600 "$desk/pins"
}
openssl genpkey -algorithm SM2 -out "$desk/enc.key" 2>/dev/null || fail "openssl genpkey"
openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:file-password -in "$desk/enc.key" \
  -out "$desk/enc.p8" || fail "openssl pkcs8"
head -c 5000 /dev/urandom >"$desk/report"
chown nobody "$desk"/*
for device in vimo-soft-0 vimo-soft-extra; do
  feed 12345678 admin-pin-1 admin-pin-1 user-pin-1 user-pin-1
  cli "$device" init >"$work/$device-init.log" 2>&1 || fail "init of $device"
  feed user-pin-1
  cli "$device" keygen --quiet >"$desk/sign.pub" 2>"$work/$device-keygen.log" || fail "keygen on $device"
  cp "$desk/sign.pub" "$work/$device-sign.pub"
  feed user-pin-1 file-password
  cli "$device" import-key enc.p8 >"$work/$device-import.log" 2>&1 || fail "import-key on $device"
  feed user-pin-1
  cli "$device" list --json --quiet >"$work/$device-list.log" 2>&1 || fail "list of $device"
  grep -q '"signingKeyPair": true' "$work/$device-list.log" &&
    grep -q '"encryptionKeyPair": true' "$work/$device-list.log" ||
    fail "list of $device does not show both key pairs: $(cat "$work/$device-list.log")"
  feed user-pin-1
  cli "$device" sign report -o report.sig >"$work/$device-sign.log" 2>&1 || fail "sign on $device"
  openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin \
    -inkey "$desk/sign.pub" -in "$desk/report" -sigfile "$desk/report.sig" >/dev/null ||
    fail "openssl does not accept the signature of $device"
  feed user-pin-1
  cli "$device" verify report report.sig >"$work/$device-verify.log" 2>&1 || fail "verify on $device"
  (cd "$desk" && printf 'user-pin-1\n5\n%s\n' "$desk/enc.pub" |
    as_nobody "$root/usr/bin/vimo-cli" --device "$device" export --pin-fd 0) \
    >"$work/$device-export.log" 2>&1 || fail "export on $device"
  cmp -s <(openssl pkey -in "$desk/enc.key" -pubout) <(openssl pkey -pubin -in "$desk/enc.pub" -pubout) ||
    fail "the exported encryption key of $device is not the imported one"
  rm -f "$desk/enc.pub" "$desk/report.sig"
done
# Each device made a signing key pair of its own.
! cmp -s "$work/vimo-soft-0-sign.pub" "$work/vimo-soft-extra-sign.pub" ||
  fail "both devices have the same signing key pair: --device did not reach the second"

# ---- the module's signing key in the openssl tools, through the installed provider -----
# As an ordinary user on the default device: a certificate request for the module's key,
# a self-signed certificate and a certificate the module's key issues, each verified by
# OpenSSL alone with the same signer ID.
modules=$root$(sed -n 's/^VIMO_OPENSSL_MODULES_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -f "$modules/vimo.so" ] || fail "no provider in $modules"
ossl() {  # ARGS...: openssl as nobody in the desk folder, the installed provider loadable
  (cd "$desk" && as_nobody env OPENSSL_MODULES="$modules" openssl "$@")
}
id=distid:1234567812345678
with_module=(-provider vimo -provider default -passin file:pins)
feed user-pin-1
ossl req -new "${with_module[@]}" -key vimo:object=sign -sigopt "$id" -subj /CN=x -out r.csr \
  >"$work/provider-req.log" 2>&1 || fail "openssl req with the module's key"
ossl req -verify -noout -vfyopt "$id" -in r.csr >>"$work/provider-req.log" 2>&1 ||
  fail "the request for the module's key does not verify"
cmp -s <(openssl req -in "$desk/r.csr" -pubkey -noout) "$work/vimo-soft-0-sign.pub" ||
  fail "the request's public key is not the one vimo-cli exported"
ossl req -x509 -new "${with_module[@]}" -key vimo:object=sign -sigopt "$id" -subj /CN=ca \
  -days 30 -out ca.pem >"$work/provider-ca.log" 2>&1 || fail "openssl req -x509 with the module's key"
ossl verify -vfyopt "$id" -CAfile ca.pem ca.pem >>"$work/provider-ca.log" 2>&1 ||
  fail "the module's self-signed certificate does not verify"
ossl genpkey -algorithm SM2 -out leaf.key 2>>"$work/provider-ca.log" || fail "openssl genpkey as nobody"
ossl req -new -key leaf.key -sigopt "$id" -subj /CN=leaf -out leaf.csr 2>>"$work/provider-ca.log" ||
  fail "openssl req for the leaf"
ossl x509 -req "${with_module[@]}" -in leaf.csr -vfyopt "$id" -CA ca.pem -CAkey vimo:object=sign \
  -sigopt "$id" -set_serial 2 -days 10 -out leaf.pem >>"$work/provider-ca.log" 2>&1 ||
  fail "openssl x509 -CAkey with the module's key"
ossl verify -vfyopt "$id" -CAfile ca.pem leaf.pem >>"$work/provider-ca.log" 2>&1 ||
  fail "the certificate the module's key issued does not verify"
ossl storeutl -provider vimo -passin file:pins vimo: >"$work/provider-store.log" 2>&1 ||
  fail "openssl storeutl vimo:"
item=0
for device in vimo-soft-0 vimo-soft-extra; do
  for object in sign encrypt; do
    expect_line "$work/provider-store.log" "$item: Name: vimo:device=$device;object=$object"
    item=$((item + 1))
  done
done

# ---- removal ---------------------------------------------------------------------------
pkg -r vimo-softmodule vimo-tools libvimo-dev libvimo0
gone "$new" || fail "the module (pid $new) still runs after removal"
bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "$name" |
  grep -qx "b false" || fail "$name is owned after removal (pid $(module_pid))"
[ ! -e "$root/usr/libexec/vimo-softmodule" ] || fail "removal left the module's program"
[ ! -e "$modules/vimo.so" ] || fail "removal left the provider"
# The keys stay, also on purge; the settings go with the purge.
pkg -P vimo-softmodule
[ -d "$root/var/lib/vimo-softmodule" ] || fail "purge removed the state folder"
[ ! -e "$root$conf" ] || fail "purge left $conf"
echo "installed system: ok"
