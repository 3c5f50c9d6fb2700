#!/bin/sh
# An install by hand from a build folder:
#   check-install.sh BUILD HOME_PAGE
# installs BUILD into a scratch folder as `cmake --install --strip` does for
# /usr/local, checks that it puts exactly the tool, its man page, the guide
# and the example there (none of the files only the Debian package holds),
# and runs the installed tool on the installed example.
set -eu
build=$1 home_page=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rawsort-install.XXXXXX")
trap 'rm -rf "$scratch" "$scratch.manifest"' EXIT
DESTDIR="$scratch" cmake --install "$build" --prefix /usr/local --strip >/dev/null
prefix="$scratch/usr/local"
files=$(cd "$prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$files" = "./bin/rawsort ./bin/rawsort-preview ./bin/rawsort-undo ./share/doc/rawsort/README.md ./share/doc/rawsort/examples/ABC.RAW ./share/doc/rawsort/examples/BELL.RAW ./share/doc/rawsort/examples/DOOR.RAW ./share/doc/rawsort/examples/MUSIC.RAW ./share/doc/rawsort/examples/RAW/0007 - BELL.RAW ./share/doc/rawsort/examples/STEP.RAW ./share/doc/rawsort/examples/Sounds.rfs ./share/doc/rawsort/examples/abc.raw ./share/doc/rawsort/examples/notes.txt ./share/man/man1/rawsort-preview.1.gz ./share/man/man1/rawsort-undo.1.gz ./share/man/man1/rawsort.1.gz " ] ||
  { echo "an install by hand put other files: $files"; exit 1; }
for page in rawsort rawsort-preview rawsort-undo; do man -l "$prefix/share/man/man1/$page.1.gz" >/dev/null; done
"$here/check-example.sh" "$prefix/bin/rawsort" "$prefix/share/doc/rawsort/examples" "$home_page"
# The README's removal of an install by hand: every file the manifest names,
# then the folders of the tool's own, where they are left empty. The
# manifest names the files as installed, without DESTDIR: here they are
# under the scratch folder, and only those are removed.
sed "s|^|$scratch|" "$build/install_manifest.txt" >"$scratch.manifest"
xargs -d '\n' rm -f -- < "$scratch.manifest"
rmdir -p --ignore-fail-on-non-empty "$prefix/share/doc/rawsort/examples/RAW"
rm -f "$scratch.manifest"
left=$(cd "$scratch" && find . ! -type d)
[ -z "$left" ] && [ ! -e "$prefix/share/doc/rawsort" ] ||
  { echo "the removal left: $left $(cd "$scratch" && find . -path '*rawsort*')"; exit 1; }
