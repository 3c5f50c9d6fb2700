#!/bin/bash
# The job of `rawsort -n` on a benchmark fixture, done the plain way: a shell
# loop running `mv -n` for each raw file, printing what rawsort prints.
mkdir -p RAW
for f in *; do
  case "${f,,}" in *.raw) ;; *) continue ;; esac
  printf '%s\r\n' "$f"
  if [[ $f == S*.RAW ]]; then
    id=${f#S}
    id=${id%.RAW}
    printf -v target '%s/RAW/%04d.RAW' "$PWD" "$((10#$id))"
    # mv -n reports success even when it leaves the file: look.
    mv -n -- "$f" "$target" && [[ ! -e $f ]] && printf 'ok\r\n'
  fi
done
