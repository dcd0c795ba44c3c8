#!/usr/bin/env bash
# A monkey: random but reproducible input to the real program on a desktop
# (clicks anywhere, the nine buttons, every menu item in both languages, the
# check box, Ctrl+O with good and bad files or a cancel, track bar drags,
# keys), every box answered, the program started again after an Exit. Fails on
# a crash, a non-zero exit, a window that leaves the ping unanswered for 2 s,
# or resident memory that keeps growing.
# Usage: monkey.sh MELODIN MEDIA_DIR [SECONDS [SEED]]  (or MONKEY_SECONDS, MONKEY_SEED)
# CI runs 90 s with seed 13; the long form, about half an hour per seed:
#   for s in 1 2 3; do tests/e2e/monkey.sh build/app/melodin build/tests/media 1800 $s; done
binary=$(realpath "$1")
media=$(realpath "$2")
seconds=${3:-${MONKEY_SECONDS:-90}}
seed=${4:-${MONKEY_SEED:-13}}
source "$(dirname "$0")/desktop-env.sh"

/usr/bin/python3 "$(dirname "$0")/monkey.py" "$binary" "$media" "$seconds" "$seed" "$work/melodin.log" ||
  { tail -n 30 "$work/melodin.log"; fail "the monkey found a fault (seed $seed)"; }
echo "PASS: monkey"
