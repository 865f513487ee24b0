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
    log "[check patch_new]"
    {
        err_msg="tovaupgrade --check-pat fail"
        req_pid="$(head -c 16 "$1" | tail -c +9 | tr -d ' ')"
        patch_path="$(head -c 512 "$1" | tail -c +17)"
        case "$req_pid" in
            ""|*[!0-9]*) req_pid="" ;;
        esac
        case "$patch_path" in
            /upd@te_passv.pat|/user@example.com) ;;
            *) patch_path="" ;;
        esac
        updt_check_patch() {
            answer="$(/usr/tova/bin/tovawebapi --exec api=TOVA.Core.Upgrade method=status | jq -c .)"
            if [ "$(printf '%s' "$answer" | jq -r .data.allow_upgrade)" != "true" ]; then
                tovaha_log "$answer"
                case "$answer" in
                    *"no enough volume space"*)
                        tovaha_log "$(df -h)"
                        return 2 ;;
                esac
                return 1
            fi
            if ! output="$(/usr/tova/sbin/tovaupgrade --check-pat "$1" 2>&1)"; then
                tovaha_log "check patch failed"
                tovaha_log "$output"
                return 3
            fi
            return 0
        }
        updt_root_dir() {
            tries=0
            while [ "$tries" -lt 50 ]; do
                tries=$((tries + 1))
                if [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]; then
                    case "$(/bin/stat -c %A -- "$1")" in
                        d????-??-?) return 0 ;;
                        *) return 1 ;;
                    esac
                fi
                new_dir="$(mktemp -d "$1.XXXXXX")" || return 1
                if ! { chmod 755 "$new_dir" && mv -fT -- "$new_dir" "$1" 2>/dev/null; }; then
                    rm -rf -- "$new_dir"
                    if [ -L "$1" ] || { [ -e "$1" ] && [ ! -O "$1" ]; }; then
                        rm -rf -- "$1"
                    fi
                fi
            done
            return 1
        }
        if [ -z "$req_pid" ]; then
            tovaha_log "[check patch_new] no process id in the request"
        elif ! updt_root_dir /tmp/ha || ! resp_new="$(mktemp /tmp/ha/.ha.patch.check.$$.XXXXXX)"; then
            tovaha_log "[check patch_new] no place for the answer"
        else
            resp_file="/tmp/ha/.ha.patch.check.$$"
            { echo P_CHKRES; echo "$req_pid"; } > "$resp_new"
            if [ -z "$patch_path" ]; then
                tovaha_log "[check patch_new] patch path refused"
                result=3
            else
                size="$(/bin/stat -c %s "$patch_path")" || size=0
                if [ "$(/usr/tova/bin/tovagetkeyvalue /etc.defaults/VERSION productversion)" != "6.2.2" ]; then
                    size=$((size / 2))
                fi
                if size_new="$(mktemp /tmp/server.pat.size.XXXXXX)"; then
                    echo "$size" > "$size_new"
                    chmod 644 "$size_new"
                    mv -fT "$size_new" /tmp/server.pat.size || rm -f "$size_new"
                fi
                if updt_check_patch "$patch_path"; then result=0; else result=$?; fi
                if [ "$result" -ne 0 ]; then
                    log "move patch and try again"
                    mv -f "$patch_path" "/run$patch_path"
                    patch_path="/run$patch_path"
                    if updt_check_patch "$patch_path"; then result=0; else result=$?; fi
                fi
                rm -f /tmp/server.pat.size
                if [ "$result" -ne 0 ]; then
                    tovaha_log "check-pat failed: $err_msg"
                    tovaha_log "$(df -h)"
                    rm -f "$patch_path"
                fi
            fi
            printf '%s' "$result" >> "$resp_new"
            chmod 644 "$resp_new"
            if mv -fT "$resp_new" "$resp_file"; then
                crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$resp_file"
            fi
            rm -f "$resp_new" "$resp_file"
        fi
        rm -f "$1"
    }&
    ;;
    "P_CHKREQ")
        log "[check patch]"
        ;;
"START   ")
    log "[upg start for passive_hlx]"
    {
        /sbin/initctl stop pkg-tovaha-upgrade-passive-prestart
        pkg_version="$(/usr/tova/bin/tovagetkeyvalue /var/packages/HighAvailability/INFO version)"
        pkg_build="${pkg_version#*-}"
        if [ "$pkg_build" -gt 556 ] 2>/dev/null; then
            "$HA_BIN" --upg-start-passive
        else
            log "upgrade passive by modified ais"
            rm -f /var/lib/ha/ha.upg
            /usr/tova/bin/tovasetkeyvalue /var/lib/ha/ha.upg role passive
            patch_path=/user@example.com
            if [ -f /tmp/.ha.conf ] && [ ! -L /tmp/.ha.conf ] && [ -O /tmp/.ha.conf ] &&
                [ "$(/usr/tova/bin/tovagetkeyvalue /tmp/.ha.conf is_hybrid)" = "true" ]; then
                patch_path=/upd@te_passv.pat
            fi
            if [ "$(/usr/tova/bin/tovagetkeyvalue /etc.defaults/VERSION productversion)" = "6.2" ]; then
                rm -f /var/lib/ha/upg.passive.constraint
            fi
            if [ -e "$patch_path" ]; then
                "$HA_BIN" --upg-start-passive
            elif ! /usr/tova/sbin/tovaupgrade --patch "/run$patch_path"; then
                tovaha_log "fail to tovaupgrade --patch $patch_path"
                "$HA_BIN" --unbind-local
            fi
        fi
    }&
    ;;
    "START   ")
        log "[upg start]"
        ;;
    "STRUCT  ")
        log "[struct]"
        ;;
    *)
        log "unknown message: $type"
        ;;
esac
