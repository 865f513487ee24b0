#!/usr/bin/env bash
# Runs inside the sandbox on the machine demo_machine built: shows the tool's
# usage, two refusals and an upgrade, each with the progress text the
# machine's web interface reads, and then what changed on the machine.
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

boot_partition() {
  mkdir -p /tmp/look
  mount -o ro /dev/tovaboot2 /tmp/look
  for f in /tmp/look/*; do
    [[ -f $f ]] || continue
    printf '  %-14s %s\n' "$(basename "$f")" "$(head -c 40 "$f" | tr '\n' ' ')"
  done
  umount /tmp/look
}

echo "== A simulated boot-disk machine: $(tr '\n' ' ' < /etc.defaults/tovainfo.conf)$(tr '\n' ' ' < /etc.defaults/VERSION)"
echo "== Its boot partition (/dev/tovaboot2) before:"
boot_partition

echo
echo "== The usage"
run "$patch/updater" -h
echo
echo "== A refused option"
run "$patch/updater" -k foo
echo
echo "== A patch for another model"
run /volume1/other/updater -v /volume1
echo
echo "== The upgrade: $(tr '\n' ' ' < $patch/VERSION)"
run "$patch/updater" -v /volume1

echo
echo "== Update log (/var/log/tovaupdate.log)"
sed 's/^/  /' /var/log/tovaupdate.log
echo
echo "== System log lines of the last run"
sleep 0.2
sed -n "s/^<[0-9]*>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} updater: /  /p" /run/sandbox/syslog |
  sed -n '/Start of the updater/h; /Start of the updater/!H; ${x;p}'
echo
echo "== What changed on the machine"
echo "  boot partition after:"
boot_partition
echo "  copies of the replaced images in /volume1/tovab@ckup: $(ls /volume1/tovab@ckup 2>/dev/null | tr '\n' ' ')"
for f in /tmp/update.progress /tmp/update.message /var/log/tovaupdate.log; do
  if [[ -e $f ]]; then echo "  $f ($(stat -c %s "$f") bytes)"; fi
done
