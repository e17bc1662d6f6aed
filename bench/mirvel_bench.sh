#!/usr/bin/env bash
# Whole-process timing of mirvel, run by hand (not part of CI):
#   bash bench/mirvel_bench.sh [ROUNDS]      (default 1000)
# Builds mirvel linked statically (the default, a static PIE) and
# dynamically (Release, in build/mirvel-bench), two floors and a small
# spawn-and-wait timer; then times them all together with
# "lsblk -dno NAME,SERIAL", alternating the commands within one run.
# The floors: a static do-nothing C program, the floor of any process
# start, and a program that reads one file through std::ifstream, linked
# as mirvel is, the floor of any program that reads through a C++ stream
# (its first stream builds the classic locale). Two variants show what the
# way mirvel is linked is worth: "mirvel static-pie bare" is the same
# objects linked as a static PIE without dropping unused sections and
# packing relocations, "mirvel plain-static" with plain -static. Prints
# median, 10th and 90th percentile wall times, the ratios of the medians
# to the C floor (first row) and to lsblk (last row), and the median CPU
# time and minor page faults of each program.
# RT=1 runs the timer, and so the programs it starts, at real-time priority
# (chrt -f, needs root): on a busy machine the wall times then measure the
# programs rather than their wait for a CPU. Only one program runs at a
# time, so it takes one CPU at most.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-1000}
out=$ROOT/build/mirvel-bench
mkdir -p "$out"

gcc -O2 -Wall -Wextra -o "$out/timer" "$ROOT/bench/mirvel_bench_timer.c"
gcc -O2 -static -o "$out/noop" "$ROOT/bench/mirvel_bench_noop.c"

for kind in static dynamic; do
  flag=ON; [[ $kind == dynamic ]] && flag=OFF
  targets=(mirvel)
  # The static build also gives the ifstream floor and the library archive
  # the variants below are linked from.
  [[ $kind == static ]] && targets+=(mirvel_bench_ifstream vantix)
  cmake -S "$ROOT" -B "$out/$kind" -DCMAKE_BUILD_TYPE=Release -DVANTIX_BUILD_TESTS=OFF \
        -DVANTIX_STATIC_MIRVEL=$flag >/dev/null
  cmake --build "$out/$kind" --target "${targets[@]}" -j 2 >/dev/null
done
st=$out/static/tools/mirvel/mirvel
dy=$out/dynamic/tools/mirvel/mirvel
ifs=$out/static/tools/mirvel/mirvel_bench_ifstream
objs=("$out/static/tools/mirvel/CMakeFiles/mirvel.dir/main.cc.o" "$out/static/libvantix.a")
bare=$out/mirvel-static-pie-bare
plain=$out/mirvel-plain-static
g++ -static-pie -o "$bare" "${objs[@]}"
g++ -static -o "$plain" "${objs[@]}"
lsblk=$(command -v lsblk)
# The floor reads the firmware line mirvel reads, or, where there is none
# (most virtual machines), another small /sys attribute.
ifs_file=/sys/class/dmi/id/modalias
[[ -r $ifs_file ]] || ifs_file=/sys/devices/system/cpu/online

echo "mirvel static:  $(stat -c %s "$st") bytes; dynamic: $(stat -c %s "$dy") bytes," \
     "needs: $(ldd "$dy" | awk '{print $1}' | xargs)"
echo "mirvel static linked with: $(grep -o -- ' -[sW][^ ]*' \
     "$out/static/tools/mirvel/CMakeFiles/mirvel.dir/link.txt" | xargs)"
echo "ifstream floor reads $ifs_file"
echo "$rounds rounds on $(nproc) CPUs, $(uname -r)"
echo "x first: ratio of medians to the C floor; x last: to lsblk"
run=()
if [[ ${RT:-0} == 1 ]]; then
  run=(chrt -f 10)
  echo "timed at real-time priority ($(echo "${run[@]}"))"
fi
"${run[@]}" "$out/timer" "$rounds" \
  "floor (static C)=$out/noop" \
  "floor (ifstream)=$ifs $ifs_file" \
  "mirvel static=$st" \
  "mirvel static skip=$st ignore_scan_blk" \
  "mirvel static-pie bare=$bare" \
  "mirvel dynamic=$dy" \
  "mirvel dynamic skip=$dy ignore_scan_blk" \
  "mirvel plain-static=$plain" \
  "lsblk=$lsblk -dno NAME,SERIAL"
