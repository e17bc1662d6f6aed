#!/usr/bin/env bash
# Whole-process timing of mirvel (scripts/bench runs it):
#   bash bench/mirvel_bench.sh [ROUNDS [BUILD_DIR]]   (1000, build/bench)
# Builds the target mirvel_bench_programs (bench/CMakeLists.txt) of the
# Release benchmark build, configuring it first when BUILD_DIR is not a
# build yet: mirvel as its static PIE, the same source linked dynamically,
# two floors and a small spawn-and-wait timer. Then times them all
# together with "lsblk -dno NAME,SERIAL", alternating the commands within
# one run. Any CMake generator will do: the programs are found through the
# list that the build writes, bench/programs.txt, e.g.
#   CMAKE_GENERATOR=Ninja bash bench/mirvel_bench.sh 1000 build/bench-ninja
# The floors: a static do-nothing C program, the floor of any process
# start, and a program that reads one file through std::ifstream, linked
# as mirvel is, the floor of any program that reads through a C++ stream
# (its first stream builds the classic locale). Two variants show what the
# way mirvel is linked is worth: "mirvel static-pie bare" is the same
# source linked as a static PIE without dropping unused sections and
# packing relocations, "mirvel plain-static" with plain -static. Prints
# median, 10th and 90th percentile wall times, the ratios of the medians
# to the C floor (first row) and to lsblk (last row), and the median CPU
# time and minor page faults of each program.
# RT=1 runs the timer, and so the programs it starts, at real-time priority
# (chrt -f, needs root): on a busy machine the wall times then measure the
# programs rather than their wait for a CPU. Only one program runs at a
# time, so it takes one CPU at most.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
rounds=${1:-1000}
build=${2:-$ROOT/build/bench}

bench_programs "$build" mirvel_bench_programs
[[ " ${program[mirvel_link_options]-} " == *" -static-pie "* ]] ||
  fail "mirvel of $build is not the static PIE: configure it with -DVANTIX_STATIC_MIRVEL=ON"
st=${program[mirvel]}
dy=${program[mirvel_bench_dynamic]}
ifs=${program[mirvel_bench_ifstream]}
bare=${program[mirvel_bench_static_pie_bare]}
plain=${program[mirvel_bench_plain_static]}
lsblk=$(command -v lsblk)
# The floor reads the firmware line mirvel reads, or, where there is none
# (most virtual machines), another small /sys attribute.
ifs_file=/sys/class/dmi/id/modalias
[[ -r $ifs_file ]] || ifs_file=/sys/devices/system/cpu/online

echo "mirvel static:  $(stat -c %s "$st") bytes; dynamic: $(stat -c %s "$dy") bytes," \
     "needs: $(ldd "$dy" | awk '{print $1}' | xargs)"
echo "mirvel static linked with: ${program[mirvel_link_options]}"
echo "ifstream floor reads $ifs_file"
echo "$rounds rounds on $(nproc) CPUs, $(uname -r)"
echo "x first: ratio of medians to the C floor; x last: to lsblk"
run=()
if [[ ${RT:-0} == 1 ]]; then
  run=(chrt -f 10)
  echo "timed at real-time priority ($(echo "${run[@]}"))"
fi
"${run[@]}" "${program[mirvel_bench_timer]}" "$rounds" \
  "floor (static C)=${program[mirvel_bench_noop]}" \
  "floor (ifstream)=$ifs $ifs_file" \
  "mirvel static=$st" \
  "mirvel static skip=$st ignore_scan_blk" \
  "mirvel static-pie bare=$bare" \
  "mirvel dynamic=$dy" \
  "mirvel dynamic skip=$dy ignore_scan_blk" \
  "mirvel plain-static=$plain" \
  "lsblk=$lsblk -dno NAME,SERIAL"
