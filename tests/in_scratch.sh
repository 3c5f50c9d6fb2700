#!/bin/sh
# Runs a Python suite that mounts file systems, with a scratch folder of its
# own for them, and unmounts whatever is still mounted there and removes the
# folder however the run ends: the suites unmount in their own `finally`,
# this is for a suite that could not (killed, or crashed).
#   in_scratch.sh NAME VARIABLE PYTHON SUITE
# The scratch folder is made as NAME.XXXXXX under TMPDIR, and handed to the
# suite in the environment VARIABLE; a stop is handed on to the suite,
# which unmounts before it ends.
set -eu
name=$1 variable=$2 python=$3 suite_file=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
clean_up() {
  # The deepest first: /proc/mounts lists a mount after the one it is in.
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

env "$variable=$scratch" "$python" -B "$suite_file" -v &
suite=$!
for signal in HUP INT TERM; do
  trap "kill -$signal $suite 2>/dev/null; wait $suite; exit 1" $signal
done
status=0
wait $suite || status=$?
exit $status
