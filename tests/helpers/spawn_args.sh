#!/bin/sh
# Each argument on a line of its own, between angle brackets.
for a in "$@"; do
  printf '<%s>\n' "$a"
done
