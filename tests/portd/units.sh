#!/usr/bin/env bash
# The package's units for the port keeper pass systemd-analyze verify, and systemd-analyze
# security rates the service's exposure at most 2.0 ("OK"); both offline, in a root tree of
# their own with the keeper where the package puts it: no running systemd is needed.
# Usage: units.sh PACKAGING_DIR PADX42_PORTD
set -uo pipefail
packaging=$1
portd=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze" >&2; exit 77; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

units=$root/usr/lib/systemd/system
mkdir -p "$units" "$root/usr/lib/padx42"
install -m 0755 "$portd" "$root/usr/lib/padx42/padx42-portd"
install -m 0644 "$packaging/padx42-portd.socket" "$packaging/padx42-portd.service" "$units/"
# The targets and slices the units' default dependencies name, from this machine's systemd.
for f in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
    [ -e "$units/$(basename "$f")" ] || cp "$f" "$units/"
done

# --man=no: the man page is the package's, not this machine's.
out=$(systemd-analyze verify --man=no --root="$root" \
    /usr/lib/systemd/system/padx42-portd.socket /usr/lib/systemd/system/padx42-portd.service 2>&1)
status=$?
[ -n "$out" ] && echo "$out"
[ $status -eq 0 ] || fail "systemd-analyze verify: $status"
[ -z "$out" ] || fail "systemd-analyze verify has something to say"
echo "ok - systemd-analyze verify"

# A broken unit is caught: the check can fail.
sed 's/^ExecStart=.*/ExecStart=padx42-portd-nowhere/' "$packaging/padx42-portd.service" \
    >"$units/padx42-portd.service"
systemd-analyze verify --man=no --root="$root" /usr/lib/systemd/system/padx42-portd.service \
    >/dev/null 2>&1 && fail "systemd-analyze verify took a service whose program is nowhere"
install -m 0644 "$packaging/padx42-portd.service" "$units/"

report=$(systemd-analyze security --offline=true --root="$root" \
    /usr/lib/systemd/system/padx42-portd.service 2>&1)
echo "$report" | grep -v '✓'
exposure=$(sed -n 's/.*Overall exposure level for padx42-portd.service: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$exposure" ] || fail "no exposure level in systemd-analyze security's report"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
echo "ok - systemd-analyze security --offline=true: exposure $exposure"

# What the keeper must keep: the options that make it what it is.
for option in DynamicUser=yes ProtectSystem=strict PrivateTmp=yes NoNewPrivileges=yes \
    'CapabilityBoundingSet=' 'RestrictAddressFamilies=AF_UNIX AF_NETLINK'; do
    grep -qx "$option" "$packaging/padx42-portd.service" || fail "the service lacks $option"
done
for listen in ListenStream=127.0.0.1:12349 'ListenStream=[::1]:12349' \
    ListenSequentialPacket=/run/padx42/portd.sock; do
    grep -qxF "$listen" "$packaging/padx42-portd.socket" || fail "the socket lacks $listen"
done
echo "ok - the units hold the port and the registration socket, and the service is hardened"
