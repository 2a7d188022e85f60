# vimo_stop_module [deleted]: ends the module that owns org.tervon.KeyModule1 on the system
# bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard one) with SIGTERM, which lets it finish
# the call in progress and close its stores, and waits until it has let go of the name.
# Only a module running this package's program is ended, and with "deleted" only one whose
# program file has been replaced (the old module after an upgrade). Without systemd the
# bus starts the module itself, so this is the only way to stop it; under systemd, after
# the unit was stopped or restarted, it finds nothing left to do.
vimo_module_pid() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.tervon.KeyModule1 \
        2>/dev/null | awk '$1 == "uint32" { print $2 }'
}
vimo_stop_module() {
    command -v dbus-send >/dev/null 2>&1 || return 0
    pid=$(vimo_module_pid)
    [ -n "$pid" ] || return 0
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 0
    program="${DPKG_ROOT:-}@VIMO_PACKAGE_MODULE@"
    case "$exe" in
    "$program (deleted)") ;;
    "$program") [ "${1:-}" != deleted ] || return 0 ;;
    *) return 0 ;;
    esac
    kill -TERM "$pid" 2>/dev/null || return 0
    # A call in progress may take its time: a channel's handshake has 10 seconds.
    waited=0
    while [ "$(vimo_module_pid)" = "$pid" ]; do
        if [ "$waited" -ge 150 ]; then
            echo "vimo-softmodule (pid $pid) did not end on SIGTERM; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
            return 0
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}
