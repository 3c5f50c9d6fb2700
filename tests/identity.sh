#!/bin/sh
# Runs identity_test.py with its mounts in a scratch folder of their own
# (see in_scratch.sh).
#   identity.sh PYTHON TEST_DIR
# Exits 77 (skipped) with the reason where the machine cannot mount.
set -eu
python=$1 test_dir=$2

[ -c /dev/fuse ] || { echo "skipped: this machine has no /dev/fuse"; exit 77; }
for program in mergerfs unionfs fuse-overlayfs bindfs strace chattr; do
  command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 77; }
done
exec sh "$test_dir/in_scratch.sh" rawsort-identity RAWSORT_IDENTITY_SCRATCH "$python" \
  "$test_dir/identity_test.py"
