#!/usr/bin/env bash
# Start-up time, process start to window viewable, of Melodin against a small
# Qt floor program, in interleaved rounds on a private X server; prints each
# run, the medians and the ratio.
# Usage: bench/startup.sh BUILD_DIR [ROUNDS]
build=$(realpath "${1:-build}")
rounds=${2:-9}
binary=$build/app/melodin
source "$(dirname "$0")/../tests/e2e/desktop-env.sh"

declare -A times
for ((r = 1; r <= rounds; r++)); do
  # Alternate the order so that neither always runs on a warmer cache.
  if ((r % 2)); then order=(floor melodin); else order=(melodin floor); fi
  for label in "${order[@]}"; do
    if [[ $label == floor ]]; then
      ms=$("$build/bench/winwait" "Floor 0.1" "$build/bench/bench_floor")
    else
      ms=$("$build/bench/winwait" "Мелодин 0.1" "$binary")
    fi
    echo "run label=$label round=$r ms=$ms"
    times[$label]+="$ms "
    sleep 0.3
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
f=$(echo "${times[floor]}" | median)
m=$(echo "${times[melodin]}" | median)
echo "median floor=${f} ms melodin=${m} ms ratio=$(awk -v a="$m" -v b="$f" 'BEGIN { printf "%.2f", a / b }')"
