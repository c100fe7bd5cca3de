#!/bin/sh
# Answers one line of standard input.
read -r line
printf 'got %s\n' "$line"
