#!/bin/sh
# Two lines on standard output, one on standard error, exit code 3.
printf 'out line 1\n'
printf 'err line\n' >&2
printf 'out line 2\n'
exit 3
