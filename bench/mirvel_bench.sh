#!/usr/bin/env bash
# Whole-process timing of mirvel, run by hand (not part of CI):
#   bash bench/mirvel_bench.sh [ROUNDS]      (default 1000)
# Builds mirvel linked statically (the default, a static PIE) and
# dynamically (Release, in build/mirvel-bench), a static do-nothing C
# program as the floor of a process start, and a small spawn-and-wait
# timer; then times them all together with "lsblk -dno NAME,SERIAL",
# alternating the commands within one run. "mirvel plain-static" is the
# same objects linked with plain -static, kept to show why the default is
# a static PIE. Prints median, 10th and 90th percentile wall times and the
# ratios of the medians to the floor (first row) and to lsblk (last row).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-1000}
out=$ROOT/build/mirvel-bench
mkdir -p "$out"

gcc -O2 -Wall -Wextra -o "$out/timer" "$ROOT/bench/mirvel_bench_timer.c"
gcc -O2 -static -o "$out/noop" "$ROOT/bench/mirvel_bench_noop.c"

for kind in static dynamic; do
  flag=ON; [[ $kind == dynamic ]] && flag=OFF
  cmake -S "$ROOT" -B "$out/$kind" -DCMAKE_BUILD_TYPE=Release -DVANTIX_BUILD_TESTS=OFF \
        -DVANTIX_STATIC_MIRVEL=$flag >/dev/null
  cmake --build "$out/$kind" --target mirvel -j 2 >/dev/null
done
st=$out/static/tools/mirvel/mirvel
dy=$out/dynamic/tools/mirvel/mirvel
plain=$out/mirvel-plain-static
g++ -static -o "$plain" "$out/static/tools/mirvel/CMakeFiles/mirvel.dir/main.cc.o" \
    "$out/static/libvantix.a"
lsblk=$(command -v lsblk)

echo "mirvel static:  $(stat -c %s "$st") bytes; dynamic: $(stat -c %s "$dy") bytes," \
     "needs: $(ldd "$dy" | awk '{print $1}' | xargs)"
echo "$rounds rounds on $(nproc) CPUs, $(uname -r)"
echo "x first: ratio of medians to the floor; x last: to lsblk"
"$out/timer" "$rounds" \
  "floor (static C)=$out/noop" \
  "mirvel static=$st" \
  "mirvel static skip=$st ignore_scan_blk" \
  "mirvel dynamic=$dy" \
  "mirvel dynamic skip=$dy ignore_scan_blk" \
  "mirvel plain-static=$plain" \
  "lsblk=$lsblk -dno NAME,SERIAL"
