#!/usr/bin/env bash
# Runs inside the sandbox on the machine demo_machine built: shows the tool's
# usage, two refusals and the pre-check's verdicts, then a full upgrade with
# its progress drawn as a bar while it runs, then what the upgrade changed on
# the machine. Exits with the upgrade's status.
set -u
patch=/volume1/upd@te
volume=/volume1
progress_file=/tmp/update.progress
look=/tmp/look

# The progress text, read the way the machine's web interface reads it: under
# a shared lock, so a half-written text is never seen. Nothing while there is
# no file (flock would create it).
progress_text() {
  [[ -e $progress_file ]] && flock -s "$progress_file" cat "$progress_file"
}

progress() {
  if [[ -e $progress_file ]]; then
    printf '  progress: "%s"\n' "$(progress_text)"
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

stage_name() {
  case $1 in
    A) echo "analysis" ;;
    P) echo "boot medium" ;;
    C) echo "post-action" ;;
    R | S) echo "finished" ;;
    *) echo "?" ;;
  esac
}

# One line for a progress text "L:N:": a bar of the stage's percent, the
# letter and the stage; a negative N is the run's failure code.
progress_line() {
  local stage value percent bar width=40 filled
  IFS=: read -r stage value _ <<<"$1"
  [[ $value =~ ^-?[0-9]+$ ]] || value=0
  if ((value < 0)); then
    printf '  %s  failed in the %s stage with result %d' "$stage" "$(stage_name "$stage")" $((-value))
    return
  fi
  percent=$value
  [[ $stage == [RS] ]] && percent=100
  filled=$((percent * width / 100))
  bar=$(printf '%*s' "$filled" '' | tr ' ' '#')$(printf '%*s' $((width - filled)) '' | tr ' ' '.')
  printf '  [%s] %s %3d%%  %s' "$bar" "$stage" "$percent" "$(stage_name "$stage")"
}

# Runs the tool in the background and draws its progress until it ends: in
# place on a terminal, else one line per new text so a log stays readable.
upgrade_with_progress() {
  local pid status text last line syslog_before
  echo
  echo "\$ $*"
  # What an earlier run left is not this run's progress.
  last=$(progress_text)
  sleep 0.2
  syslog_before=$(wc -l </run/sandbox/syslog)
  "$@" >/tmp/demo.out 2>&1 &
  pid=$!
  while :; do
    text=$(progress_text)
    if [[ -n $text && $text != "$last" ]]; then
      last=$text
      line=$(progress_line "$text")
      if [[ -t 1 ]]; then printf '\r%s\033[K' "$line"; else echo "$line"; fi
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$pid"
  status=$?
  sleep 0.2
  sed -n "$((syslog_before + 1)),\$p" /run/sandbox/syslog >/tmp/demo.syslog
  [[ -t 1 ]] && echo
  sed 's/^/  | /' /tmp/demo.out
  echo "  exit status: $status"
  progress
  return "$status"
}

# name<TAB>first bytes, for each file of the boot partition; for a checksum
# file, the names its lines are for.
boot_partition() {
  local f what
  mount -o ro /dev/tovaboot2 "$look"
  for f in "$look"/*; do
    [[ -f $f ]] || continue
    what=$(head -c 30 "$f" | tr '\n' ' ')
    [[ $f == */checksum.tova ]] && grep -q '^[0-9]* [0-9]* ' "$f" &&
      what="lines for:$(awk '{printf " %s", $3}' "$f")"
    printf '%s\t%s\n' "$(basename "$f")" "$what"
  done
  umount "$look"
}

# The recovery copy on the system partition, one file a line with its size.
recovery_copy() {
  mount -o ro /dev/sda1 "$look"
  if [[ -d $look/.tova/patch ]]; then
    (cd "$look/.tova/patch" && find . -type f -printf '%P %s bytes\n' | sort) | sed 's/^/    /'
    echo "    its checksum.tova names: $(cut -d' ' -f3 "$look/.tova/patch/checksum.tova" | tr '\n' ' ')"
  else
    echo "    (none)"
  fi
  umount "$look"
}

size_of() {
  if [[ -d $1 ]]; then
    echo "$(find "$1" -type f | wc -l) files, $(du -sb "$1" | cut -f1) bytes"
  else
    echo "$(stat -c %s "$1") bytes"
  fi
}

mkdir -p "$look"
echo "== A simulated boot-disk machine: $(tr '\n' ' ' </etc.defaults/tovainfo.conf)$(tr '\n' ' ' </etc.defaults/VERSION)"
boot_partition >/tmp/demo.boot.before
echo "== Its boot partition (/dev/tovaboot2):"
sed 's/^/  /; s/\t/: /' /tmp/demo.boot.before
echo "== The recovery copy on its system partition (/dev/sda1, /.tova/patch):"
recovery_copy
echo "== The patch in $patch: $(tr '\n' ' ' <$patch/VERSION)"
(cd "$patch" && find . -type f -printf '%P %s bytes\n' | sort) | sed 's/^/  /'

echo
echo "== The usage"
run "$patch/updater" -h
echo
echo "== A refused option"
run "$patch/updater" -k foo
echo
echo "== A patch for another model"
run /volume1/other/updater -v "$volume"

# A pre-check and the verdict it leaves; it writes no progress.
precheck() {
  echo
  echo "\$ $*"
  "$@" | sed 's/^/  | /'
  echo "  exit status: ${PIPESTATUS[0]}"
  if [[ -e /tmp/customized_reason ]]; then
    sed 's/^/  verdict: /' /tmp/customized_reason
  else
    echo "  verdict: (none)"
  fi
}

echo
echo "== The pre-check the upgrade service makes first"
precheck "$patch/updater" -p
echo
echo "== The pre-check with an old video package installed"
mkdir -p /var/packages/Reelhouse
echo 'version="3.0-1500"' >/var/packages/Reelhouse/INFO
precheck "$patch/updater" -p -l enu
rm -r /var/packages/Reelhouse

echo
echo "== The upgrade, unpacking the system archive on the volume (-x)"
upgrade_with_progress "$patch/updater" -x -v "$volume"
status=$?

echo
echo "== What changed on the machine"
echo "  boot partition (/dev/tovaboot2), before -> after:"
boot_partition >/tmp/demo.boot.after
join -t $'\t' -a 1 -a 2 -e '(none)' -o 0,1.2,2.2 /tmp/demo.boot.before /tmp/demo.boot.after |
  while IFS=$'\t' read -r name before after; do
    printf '    %-14s %-30s -> %s\n' "$name" "$before" "$after"
  done
echo "  placed on the volume $volume:"
for name in TovaUpgrade.tar TovaUpgrade.tar.gz checksum.tova TovaUpgradePackages TovaUpgradeIndexdb.txz \
  TovaUpgradeTovahdpackImg.txz sas_fw_upgrade_tool tovab@ckup; do
  [[ -e $volume/$name ]] && printf '    %-30s %s\n' "$name" "$(size_of "$volume/$name")"
done
if [[ -f $volume/TovaUpgrade.tar ]]; then
  echo "    TovaUpgrade.tar holds $(tar -tf "$volume/TovaUpgrade.tar" | wc -l) entries, e.g. $(tar -tf "$volume/TovaUpgrade.tar" | grep -m 3 -v '/$' | tr '\n' ' ')"
  if [[ -f $patch/hda1.tgz ]] && xz -cd "$patch/hda1.tgz" | cmp -s - "$volume/TovaUpgrade.tar"; then
    echo "    TovaUpgrade.tar is hda1.tgz unpacked, byte for byte"
  fi
fi
if [[ -f $volume/checksum.tova ]]; then
  echo "    checksum.tova: $(cat "$volume/checksum.tova")"
  read -r crc size name _ <"$volume/checksum.tova"
  if [[ -f $volume/$name && $(cd "$volume" && cksum -o 3 "$name" | cut -d' ' -f1,2) == "$crc $size" ]]; then
    echo "    (cksum of $name agrees with its CRC and size)"
  fi
fi
for name in TovaUpgradePackages sas_fw_upgrade_tool tovab@ckup; do
  [[ -d $volume/$name ]] && echo "    $name/: $(ls "$volume/$name" | tr '\n' ' ')"
done
echo "  left in the patch directory: $(ls "$patch" | tr '\n' ' ')"
echo "  the recovery copy on the system partition (/dev/sda1, /.tova/patch) now:"
recovery_copy
for f in "$progress_file" /tmp/update.message; do
  if [[ -e $f ]]; then echo "  $f: \"$(cat "$f")\""; else echo "  $f: (none)"; fi
done

echo
echo "== Update log (/var/log/tovaupdate.log)"
sed 's/^/  /' /var/log/tovaupdate.log
echo
echo "== System log lines of the upgrade"
sed -n "s/^<[0-9]*>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} updater: /  /p" /tmp/demo.syslog

echo
echo "== The check an installer makes of the recovery copy, the system partition mounted at $look"
mount -o ro /dev/sda1 "$look"
run "$patch/updater" -a "$look"
umount "$look"

echo
if ((status == 0)); then echo "== The upgrade succeeded"; else echo "== The upgrade failed with status $status"; fi
exit "$status"
