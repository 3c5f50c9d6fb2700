#!/bin/sh
# Runs the move tests and the end-to-end tests (the preview's and the
# undo's among them) again on a bindfs mount: a real file system that
# rejects RENAME_NOREPLACE, as FUSE file systems (bindfs, ntfs-3g) do, so
# that every move takes the fallback.
#   on_fuse.sh PLATFORM_TESTS PYTHON TEST_DIR
# Exits 77 (skipped) with the reason where the machine cannot mount one.
# RAWSORT_CASES=quick runs the move tests alone (a second), =slow the
# end-to-end suites alone (a minute), and without it both; the suites
# themselves then run whole.
set -eu
platform_tests=$1 python=$2 test_dir=$3
cases=${RAWSORT_CASES-}
case $cases in
  ''|quick|slow) ;;
  *) echo "RAWSORT_CASES is quick, slow or unset, not $cases"; exit 2 ;;
esac
unset RAWSORT_CASES

[ -c /dev/fuse ] || { echo "skipped: this machine has no /dev/fuse"; exit 77; }
command -v bindfs >/dev/null || { echo "skipped: bindfs is not installed"; exit 77; }
under=$(mktemp -d)
mount_point=$(mktemp -d)
if ! bindfs --no-allow-other "$under" "$mount_point"; then
  rm -rf "$under" "$mount_point"
  echo "skipped: bindfs could not mount here"
  exit 77
fi
unmount() {
  fusermount3 -u "$mount_point" 2>/dev/null || fusermount -u "$mount_point" 2>/dev/null || umount "$mount_point"
  rm -rf "$under" "$mount_point"
}
trap unmount EXIT

export TMPDIR="$mount_point"
if [ "$cases" != slow ]; then
  "$platform_tests" --gtest_brief=1
fi
if [ "$cases" != quick ]; then
  "$python" -B "$test_dir/e2e_test.py"
  "$python" -B "$test_dir/conditions_test.py"
  "$python" -B "$test_dir/before_after_test.py"
fi
