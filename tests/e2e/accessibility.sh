#!/usr/bin/env bash
# The real program's controls as a screen reader sees them, over AT-SPI on a
# private session bus.
# Usage: accessibility.sh MELODIN MEDIA_DIR
binary=$1
source "$(dirname "$0")/desktop-env.sh"

start_a11y
start_app
/usr/bin/python3 "$(dirname "$0")/a11y_check.py" || fail "the accessibility tree"
xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
echo "PASS: accessibility"
