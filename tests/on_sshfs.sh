#!/bin/sh
# Runs sshfs_test.py with its keys, its served folder and its mount in a
# scratch folder of their own (see in_scratch.sh): the suite unmounts and
# stops its sshd itself, and its sshd and sshfs end with it if it is
# killed; the scratch folder's clear-up is for a mount left behind all the
# same.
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
exec sh "$test_dir/in_scratch.sh" rawsort-sshfs RAWSORT_SSHFS_SCRATCH "$python" \
  "$test_dir/sshfs_test.py"
