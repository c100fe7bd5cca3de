#!/bin/sh
# Far more than a pipe holds on both streams, standard error first, so that
# a reader waiting on standard output alone would never see the end.
head -c "$1" /dev/zero | tr '\0' e >&2
head -c "$1" /dev/zero | tr '\0' o
