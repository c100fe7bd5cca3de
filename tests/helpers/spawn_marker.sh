#!/bin/sh
# Counts its runs in the marker file and ends at once.
echo run >> "$1"
