#!/usr/bin/env bash
# One open, play, stop and exit of the player under valgrind's memcheck: any
# memory error, or a block definitely lost, fails the run.
# Usage: valgrind.sh TEST_BINARY
set -euo pipefail
exec valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --error-exitcode=1 --num-callers=40 \
  --suppressions="$(dirname "$0")/sanitizers/valgrind.supp" \
  "$1" playStop_positionFollowsPlayback
