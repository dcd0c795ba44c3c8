# Each target's measured value divided by its limit (bench/targets.py):
#   gnuplot -e "data='ratios.dat'; out='ratios.png'" bench/ratios.gp
set terminal pngcairo size 1400,720 font "Liberation Sans,10"
set output out
set title "Melodin against its targets: measured / limit (at most 1 meets the target)"
set style fill solid 0.8 border -1
set boxwidth 0.7
set yrange [0:*]
set xtics rotate by -35 left nomirror
set ytics nomirror
set grid ytics
set bmargin 20
set rmargin 40
unset key
plot data using 0:2:($2 <= 1 ? 0x3c9a3c : 0xc8503c):xtic(1) with boxes lc rgb variable, \
     1 with lines lw 2 lc rgb "#333333"
