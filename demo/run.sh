#!/usr/bin/env bash
# Runs inside the sandbox: the simulated machine's files are in place.
set -u
tool=$1
patch=/volume1/upd@te
cp "$tool" "$patch/updater"
cp "$tool" /volume1/other/updater

progress() {
  # Read the progress text the way the machine's web interface does: under a
  # shared lock, so a half-written text is never seen.
  if [[ -e /tmp/update.progress ]]; then
    printf '  progress: "%s"\n' "$(flock -s /tmp/update.progress cat /tmp/update.progress)"
  else
    echo "  progress: (none)"
  fi
}

run() {
  echo
  echo "\$ $*"
  "$@" | sed 's/^/  | /'
  echo "  exit status: ${PIPESTATUS[0]}"
  progress
}

echo "== A simulated storage machine: $(tr '\n' ' ' < /etc.defaults/tovainfo.conf)$(tr '\n' ' ' < /etc.defaults/VERSION)"
echo "== The usage"
run "$patch/updater" -h
echo
echo "== A refused option"
run "$patch/updater" -k foo
echo
echo "== A patch for another model"
run /volume1/other/updater -v /volume1
[[ -e /tmp/update.message ]] && echo "  message: $(cat /tmp/update.message)"
echo
echo "== The upgrade: $(tr '\n' ' ' < $patch/VERSION)"
run "$patch/updater" -v /volume1 -x

echo
echo "== Update log (/var/log/tovaupdate.log)"
sed 's/^/  /' /var/log/tovaupdate.log
echo
echo "== System log lines of the tool"
sleep 0.2
sed -n "s/^<[0-9]*>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} updater: /  /p" /run/sandbox/syslog
echo
echo "== What changed on the machine"
for f in /tmp/update.progress /tmp/update.message /var/log/tovaupdate.log; do
  if [[ -e $f ]]; then echo "  $f ($(stat -c %s "$f") bytes)"; fi
done
