#!/bin/sh
# The cluster's event script as the tests' machines have it: the dispatch on
# the type of a received message ("$1" holds it) and the functions and
# variables that the handlers use. What it logs goes to
# /var/log/ha_events.log, behind "log: " or "tovaha_log: ".
HA_PREFIX="${HA_PREFIX:-/usr/tova/tovaha}"
HA_BIN="$HA_PREFIX/sbin/tovaha"
REMOTE_HOST="nodeA"

log()
{
    echo "log: $*" >> /var/log/ha_events.log
}

tovaha_log()
{
    echo "tovaha_log: $*" >> /var/log/ha_events.log
}

type="$(head -c 8 "$1")"
case "$type" in
    "P_CHKREQ")
        log "[check patch]"
        ;;
    "START   ")
        log "[upg start]"
        ;;
"UPDT_PRE")
    log "[UPDT_PRE]"
    {
        local_name="$("$HA_PREFIX/sbin/tovaha" --local-name)"
        until { [ -e /user@example.com ] || [ -e /upd@te_passv.pat ]; } &&
            /bin/crm status | grep standby | grep -qFw -- "$local_name"; do
            sleep 1
        done
        round=0
        while :; do
            if [ -e /tmp/ha/ha_remote_busy ]; then
                rm -f /tmp/ha/ha_remote_busy
            fi
            round=$((round + 1))
            if [ $((round % 10)) -eq 0 ]; then
                if /bin/crm status | grep Online | grep -qFw -- "$local_name"; then
                    break
                fi
            else
                sleep 1
            fi
        done
    }&
    ;;
    "STRUCT  ")
        log "[struct]"
        ;;
    *)
        log "unknown message: $type"
        ;;
esac
