#!/bin/sh
# Writes who it runs as, then each argument on a line of its own between
# angle brackets, into the file beside it named after it with ".out"
# (written whole, then renamed into place).
out="$0.out"
{
  printf 'uid=%s gid=%s groups=%s\n' "$(id -u)" "$(id -g)" "$(id -G)"
  for a in "$@"; do
    printf '<%s>\n' "$a"
  done
} > "$out.tmp" && mv "$out.tmp" "$out"
