#!/usr/bin/env bash
# Whole-process timing of capturing a command's output (scripts/bench runs
# it):
#   bash bench/capture_bench.sh [ROUNDS [BUILD_DIR]]   (100, build/bench)
# For 1, 16, 128 and 1024 MiB of "head -c N /dev/zero", times in turn,
# round after round (mirvel_bench_timer): the library capturing it
# (capture_ours, RunCommand), the floor written by hand (capture_floor:
# read(2) straight into a buffer grown by realloc), Rust's
# Command::output() where rustc is installed (capture_rust.rs, built here;
# its rows are left out without it), and the pipe's own limit (head piped
# to cat, nothing kept). Then the same with N bytes on each of standard
# output and error at once, and each chunk handed to a callback (onOutput)
# against a read loop that calls a function. ROUNDS is for 1 MiB; larger
# sizes take fewer (at least 3), so that each size costs about the same.
# The timer's table gives each program's median wall time, CPU time and
# peak resident size (the caller's peak memory, ru_maxrss).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
rounds=${1:-100}
build=${2:-$ROOT/build/bench}

bench_programs "$build" capture_ours capture_floor mirvel_bench_timer
ours=${program[capture_ours]}
floor=${program[capture_floor]}
rust=
if command -v rustc >/dev/null; then
  rust=$build/bench/capture_rust
  rustc --edition 2021 -O -o "$rust" "$ROOT/bench/capture_rust.rs"
  echo "Rust: $(rustc --version)"
else
  echo "Rust: no rustc here, its rows left out"
fi
echo "$(nproc) CPUs, $(uname -r); pipe-max-size $(cat /proc/sys/fs/pipe-max-size)," \
     "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo none)"

for mib in 1 16 128 1024; do
  bytes=$((mib << 20))
  n=$((rounds / mib))
  ((n >= 3)) || n=3
  commands=("cap out $mib floor=$floor out $bytes" "cap out $mib ours=$ours out $bytes")
  [[ -z $rust ]] || commands+=("cap out $mib rust=$rust out $bytes")
  commands+=("cap both $mib floor=$floor both $bytes" "cap both $mib ours=$ours both $bytes")
  [[ -z $rust ]] || commands+=("cap both $mib rust=$rust both $bytes")
  commands+=("cap cb $mib floor=$floor callback $bytes" "cap cb $mib ours=$ours callback $bytes"
             "cap out $mib pipe=$floor pipe $bytes")
  echo "== $mib MiB, $n rounds"
  WARMUP=$(((n + 4) / 5)) "${program[mirvel_bench_timer]}" "$n" "${commands[@]}"
done
