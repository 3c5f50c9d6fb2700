#!/bin/sh
# The Windows zip, made anew from a build folder:
#   check-zip.sh BUILD
# runs cpack in BUILD into a scratch folder and checks the zip: it holds the
# tool, the Windows user's guide as its README and the example; its text
# files have CR LF line ends; and no two of its names are the same to a
# Windows folder, which does not tell case apart.
set -eu
build=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rawsort-zip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -B "$scratch" >/dev/null)
zip=$(echo "$scratch"/rawsort-*-windows-x86_64.zip)
top=$(basename "$zip" .zip)
contents=$(unzip -Z1 "$zip")
status=0
for entry in rawsort.exe rawsort-preview.exe rawsort-undo.exe README.txt examples/Sounds.rfs 'examples/RAW/0007 - BELL.RAW'; do
  printf '%s\n' "$contents" | grep -qxF "$top/$entry" || { echo "the zip lacks $entry"; status=1; }
done
for entry in README.txt LICENSE CHANGELOG.md examples/notes.txt examples/Sounds.rfs; do
  unzip -p "$zip" "$top/$entry" >"$scratch/text"
  lines=$(tr -cd '\n' <"$scratch/text" | wc -c)
  crlf=$(grep -c "$(printf '\r')\$" "$scratch/text" || true)
  if [ ! -s "$scratch/text" ] || [ "$lines" -ne "$crlf" ]; then
    echo "$entry in the zip is empty or has a line end other than CR LF"; status=1
  fi
done
if [ -n "$(printf '%s\n' "$contents" | tr '[:lower:]' '[:upper:]' | LC_ALL=C sort | uniq -d)" ]; then
  echo "the zip holds names that differ only in case"; status=1
fi
[ $status -eq 0 ] && echo "the zip $(basename "$zip") holds what it should"
exit $status
