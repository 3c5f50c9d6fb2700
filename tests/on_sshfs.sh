#!/bin/sh
# Runs sshfs_test.py with its keys, its served folder and its mount in a
# scratch folder of their own, and unmounts whatever is still mounted there
# and removes the folder however the run ends: the suite unmounts and stops
# its sshd itself, and its sshd and sshfs end with it if it is killed; this
# is for a mount left behind all the same.
#   on_sshfs.sh PYTHON TEST_DIR
# Exits 77 (skipped) with the reason where the machine cannot run sshd or
# mount with sshfs.
set -eu
python=$1 test_dir=$2

[ -c /dev/fuse ] || { echo "skipped: this machine has no /dev/fuse"; exit 77; }
[ -x /usr/sbin/sshd ] || { echo "skipped: sshd (openssh-server) is not installed"; exit 77; }
for program in ssh-keygen ssh sshfs; do
  command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 77; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rawsort-sshfs.XXXXXX")
clean_up() {
  awk -v top="$scratch/" 'index($2, top) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r point; do
      fusermount3 -u "$point" 2>/dev/null || fusermount -u "$point" 2>/dev/null ||
        umount -l "$point" || true
    done
  if awk -v top="$scratch/" 'index($2, top) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    echo "left mounted under $scratch"
  else
    rm -rf "$scratch"
  fi
}
trap clean_up EXIT

# A stop is handed on to the suite, which unmounts before it ends.
RAWSORT_SSHFS_SCRATCH=$scratch "$python" -B "$test_dir/sshfs_test.py" -v &
suite=$!
for signal in HUP INT TERM; do
  trap "kill -$signal $suite 2>/dev/null; wait $suite; exit 1" $signal
done
status=0
wait $suite || status=$?
exit $status
