#!/usr/bin/env bash
# Runs a program and counts how often its threads wake while it plays: the
# voluntary context switches of every thread of its process group (the window
# and the engine, or a command line player), from START to START+LEN seconds
# after the start, appended to LOG as "wakeups LABEL <per second> <cpu ms/s>".
#
#   bench/wakeups.sh LOG LABEL START LEN COMMAND [ARGS...]
#
# The program keeps its pid (the measuring harness finds a window by it); the
# counter sleeps beside it in the same process group.
set -euo pipefail
log=$1 label=$2 start=$3 len=$4
shift 4
/usr/bin/python3 "$(dirname "$0")/wakeups.py" $$ "$start" "$len" "$log" "$label" &
exec "$@"
