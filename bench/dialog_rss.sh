#!/usr/bin/env bash
# The window's memory over repeated showings of the Open dialog: the real
# program under Xvfb with a window manager and a sound server (the desktop
# tests' set-up), Ctrl+O then Escape each round, and the window process's
# RSS and PSS from /proc before and after. The engine is a process of its
# own and is not counted.
#
#   bash bench/dialog_rss.sh [MELODIN] [SHOWINGS] [WARM_UP]
#
# WARM_UP showings (10) go first, for the caches that fill once; the
# reading is taken after them and after SHOWINGS (150) more. dialog_floor.cpp
# does the same with Qt alone.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$(realpath "${1:-$ROOT/build/app/melodin}")
showings=${2:-150}
warm_up=${3:-10}
# shellcheck disable=SC1091
source "$ROOT/tests/e2e/desktop-env.sh"

active() { xdotool getactivewindow 2>/dev/null || echo none; }

# Ctrl+O, wait for the dialog to take the focus, Escape, wait for the
# window to have it back.
show_and_cancel() {
  local dialog=$win
  shown=$((shown + 1))
  xdotool windowfocus --sync "$win"
  xdotool key ctrl+o
  for _ in $(seq 100); do
    dialog=$(active)
    [[ $dialog != "$win" && $dialog != none ]] && break
    sleep 0.05
  done
  [[ $dialog != "$win" && $dialog != none ]] || fail "no file dialog after Ctrl+O (showing $shown)"
  # An Escape that comes before the dialog has the keyboard is lost: again.
  for _ in 1 2 3 4 5; do
    sleep 0.1
    xdotool key Escape
    for _ in $(seq 40); do
      [[ $(active) == "$win" ]] && return
      sleep 0.05
    done
  done
  fail "the file dialog did not close (showing $shown)"
}

# Rss and Pss of the window process, in kB; with the process settled first.
usage() {
  sleep 1
  awk '/^(Rss|Pss|Anonymous):/ { printf "%s %s ", $1, $2 }' "/proc/$app/smaps_rollup"
}

shown=0
start_app
xdotool windowfocus --sync "$win"
for ((i = 0; i < warm_up; i++)); do show_and_cancel; done
before=$(usage)
for ((i = 0; i < showings; i++)); do show_and_cancel; done
after=$(usage)
echo "after $warm_up showings:  $before"
echo "after $((warm_up + showings)) showings: $after"
awk -v a="$before" -v b="$after" -v n="$showings" 'BEGIN {
  split(a, x, " "); split(b, y, " ")
  for (i = 1; i < 6; i += 2)
    printf "%s %+.2f MB (%+.1f kB a showing)\n", x[i], (y[i + 1] - x[i + 1]) / 1024, (y[i + 1] - x[i + 1]) / n
}'
