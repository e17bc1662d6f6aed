# Shared by the scripts of the project; source it, do not run it.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
BUILD_PACKAGES=(cmake make g++ libboost-dev libssl-dev)
# CMAKE_GENERATOR=Ninja in the environment (read by cmake itself) builds
# with Ninja instead of make; the scripts then install ninja-build too.
NINJA_PACKAGES=(ninja-build)
[[ ${CMAKE_GENERATOR-} != Ninja* ]] || BUILD_PACKAGES+=("${NINJA_PACKAGES[@]}")
# gdb and strace: the tests that the start of a command is what debuggers
# and tracers expect; python3: its json module reads mirvel's device line
# in the end-to-end test, and the install-deps test holds apt's locks.
TEST_PACKAGES=(libgtest-dev pkgconf gdb strace python3)
BENCH_PACKAGES=(libbenchmark-dev)
# The Debian packages (debian/, scripts/check-packages): dpkg-buildpackage
# and debhelper, lintian to check them, gdb to find their debug symbols,
# file and pkgconf to look at what they hold.
PACKAGING_PACKAGES=(build-essential debhelper dpkg-dev lintian gdb file pkgconf)
# autopkgtest runs debian/tests on the packages (scripts/check-deb-install
# --autopkgtest).
AUTOPKGTEST_PACKAGES=(autopkgtest)
# abidw and abidiff (scripts/check-abi); dpkg-buildflags and dwz to build
# the library as the packages do.
ABI_PACKAGES=(abigail-tools dpkg-dev dwz)
CLANG_PACKAGES=(clang-14 libclang-rt-14-dev)
# clang-tidy over src/, tools/ and tests/ (scripts/check-tidy).
TIDY_PACKAGES=(clang-tidy-14)
# The one format of the sources (scripts/check-format).
FORMAT_PACKAGES=(clang-format-14)
# Cross compiler, the arm64 side of the libraries (multiarch) and qemu.
ARM64_PACKAGES=(g++-aarch64-linux-gnu libssl-dev:arm64 libgtest-dev:arm64
                libstdc++6:arm64 qemu-user-static)

# fail <message...>: prints it after the script's name and exits with 1.
fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# can_be_root: true when root, or when sudo is there to become it.
can_be_root() {
  [[ $(id -u) -eq 0 ]] || command -v sudo >/dev/null
}

# as_root <command...>: runs it as root, through sudo when not root.
as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  else
    can_be_root || fail "need root (or sudo) to run: $*"
    sudo "$@"
  fi
}

# The locks apt and dpkg take, in the order apt takes them: fcntl locks,
# which flock(1) does not see. VANTIX_APT_LOCKS (paths, blank-separated)
# points the waiting at other files, for its test.
read -ra APT_LOCKS <<<"${VANTIX_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock \
  /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"

# lock_holder <file...>: "<file> <pid>" for the first of the files that
# another process holds an fcntl lock on, or nothing. It asks the kernel
# (F_GETLK) and takes no lock itself, so apt, which gives up at once on a
# lock it cannot take, never meets this look. Perl is always there (Debian's
# perl-base is essential), even before anything is installed. The struct
# flock is that of amd64 and arm64: short type and whence, 64-bit start and
# length, pid. A file it cannot open is nobody's lock to wait for.
lock_holder() {
  local probe='
    use Fcntl qw(O_RDONLY F_GETLK F_WRLCK F_UNLCK SEEK_SET);
    my $layout = "s s x4 q q l x4";
    for my $path (@ARGV) {
      sysopen(my $fh, $path, O_RDONLY) or next;
      my $lock = pack($layout, F_WRLCK, SEEK_SET, 0, 0, 0);
      fcntl($fh, F_GETLK, $lock) or next;
      my ($type, $whence, $start, $len, $pid) = unpack($layout, $lock);
      if ($type != F_UNLCK) { print "$path $pid\n"; last; }
    }'
  local readable=1 file
  for file in "$@"; do [[ ! -e $file || -r $file ]] || readable=0; done
  if ((readable)); then perl -e "$probe" "$@"; else as_root perl -e "$probe" "$@"; fi
}

# How long the scripts wait for a busy package manager, in seconds.
APT_LOCK_TIMEOUT=${VANTIX_APT_LOCK_TIMEOUT:-300}
[[ $APT_LOCK_TIMEOUT =~ ^[0-9]+$ ]] ||
  fail "VANTIX_APT_LOCK_TIMEOUT is '$APT_LOCK_TIMEOUT', not a number of seconds"

# wait_for_package_manager <deadline>: returns once no other program holds
# apt's or dpkg's locks, saying so once (in all the calls of one script)
# while it waits; fails when $SECONDS reaches <deadline> first.
said_waiting=0
wait_for_package_manager() {
  local deadline=$1 holder path pid
  while holder=$(lock_holder "${APT_LOCKS[@]}") && [[ -n $holder ]]; do
    read -r path pid <<<"$holder"
    holder="$path is held by process $pid ($(ps -o comm= -p "$pid" 2>/dev/null || echo gone))"
    ((SECONDS < deadline)) ||
      fail "the package manager is still busy: $holder. Try again when it is done" \
        "(unattended upgrades can take minutes after a machine starts), or wait longer:" \
        "VANTIX_APT_LOCK_TIMEOUT=<seconds>"
    if ((!said_waiting)); then
      echo "$(basename "$0"): waiting for the package manager: $holder;" \
        "giving up in $((deadline - SECONDS)) s (VANTIX_APT_LOCK_TIMEOUT)"
      said_waiting=1
    fi
    sleep 1
  done
}

# old_c_headers <dir>: <dir>/sys/pidfd.h as the C library of Debian 12
# before 2.36-9+deb12u15 ships it, whose functions have no C linkage in C++
# (no __BEGIN_DECLS): made from the installed header with __BEGIN_DECLS and
# __END_DECLS taken out, so that no file of the C library is kept in the
# tree. First on a C++ include path (-isystem <dir>), it shows code that
# would not link on such a machine (scripts/check-c-headers).
old_c_headers() {
  local dir=$1 installed
  installed=$(printf '#include <sys/pidfd.h>\n' | cc -x c -E -H -o /dev/null - 2>&1 | sed -n '1s/^\. //p')
  [[ -f $installed ]] || fail "no <sys/pidfd.h> to copy (libc6-dev): $installed"
  mkdir -p "$dir/sys"
  grep -vE '^[[:space:]]*__(BEGIN|END)_DECLS[[:space:]]*$' "$installed" >"$dir/sys/pidfd.h"
  grep -q 'pidfd_open' "$dir/sys/pidfd.h" && ! grep -qE '__BEGIN_DECLS|extern "C"' "$dir/sys/pidfd.h" ||
    fail "$installed is not as Debian 12 ships it: no copy without C linkage can be made of it"
}

# package_buildflag <source dir> <flag>: the <flag> (CXXFLAGS, LDFLAGS, ...)
# that the packages' build gets from dpkg-buildflags in that directory: with
# debian/rules' DEB_BUILD_MAINT_OPTIONS, and the directory mapped to ".".
package_buildflag() {
  local maint
  maint=$(sed -n 's/^export DEB_BUILD_MAINT_OPTIONS *= *//p' "$ROOT/debian/rules")
  (cd "$1" && DEB_BUILD_MAINT_OPTIONS=$maint dpkg-buildflags --get "$2")
}

# needed <ELF file>: its DT_NEEDED libraries.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# build_id <ELF file>: its GNU build-id, in hex ("" for none).
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p'; }

# The flags a consumer of the installed library builds with, as a plain
# Makefile user would give them.
CONSUMER_CXXFLAGS=(-std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Werror)

# configure <build dir> <cmake args...>
configure() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# bench_configure <build dir> <cmake args...>: the Release build that
# scripts/bench and bench/mirvel_bench.sh time, mirvel its static PIE.
bench_configure() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVANTIX_BUILD_TESTS=OFF \
    -DVANTIX_BUILD_BENCH=ON -DVANTIX_STATIC_MIRVEL=ON "$@" >/dev/null
}

# bench_programs <build dir> <target...>: for the whole-process benchmarks
# (bench/*_bench.sh). Configures the Release benchmark build where there is
# none yet, builds the targets, and reads the list of programs that the
# build writes (bench/programs.txt, <name>=<path> lines, whatever the
# generator) into the array `program`; fails unless it is a Release build.
declare -A program
bench_programs() {
  local build=$1 manifest name value
  shift
  if [[ ! -f $build/CMakeCache.txt ]]; then
    "$ROOT/scripts/install-deps" "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    bench_configure "$build"
  fi
  manifest=$build/bench/programs.txt
  [[ -f $manifest ]] || fail "no $manifest: configure $build with -DVANTIX_BUILD_BENCH=ON"
  cmake --build "$build" --target "$@" -j "$JOBS" >/dev/null
  while IFS='=' read -r name value; do
    program[$name]=$value
  done <"$manifest"
  [[ ${program[build_type]} == Release ]] ||
    fail "$build is a '${program[build_type]}' build; the timings are of a Release build"
}

# in_own_pid_namespace <command...>: as root, runs it as pid 1's child in a
# pid namespace of its own with its own /proc, so that a fault under test
# that signals the wrong id (kill(-1), as root) ends only the tests, never
# the machine; unprivileged, a kill(-1) can reach only our own processes.
in_own_pid_namespace() {
  if [[ $(id -u) -ne 0 ]]; then
    "$@"
    return
  fi
  local why
  if ! why=$(unshare --pid --fork --mount-proc true 2>&1); then
    echo "warning: tests not in a pid namespace of their own: $why" >&2
    "$@"
    return
  fi
  # A shell is the namespace's init: it reaps what the tests leave orphaned,
  # and the tests run as its children, as they would anywhere else (an
  # init's orphans would be theirs, and it ignores default signals).
  unshare --pid --fork --mount-proc sh -c '"$@"; exit $?' sh "$@"
}

# run_suite <build dir> <cmake args...>: configures the build with warnings
# as errors and the tests on, builds it and runs its tests.
run_suite() {
  local build=$1; shift
  configure "$build" -DVANTIX_WERROR=ON -DVANTIX_BUILD_TESTS=ON "$@"
  cmake --build "$build" -j "$JOBS"
  # Tests may write only below TMPDIR, and must remove what they write
  # (check-unprivileged also checks that /tmp itself is left alone).
  local tmp=$build/_tmp left
  rm -rf "$tmp" && mkdir -p "$tmp"
  TMPDIR=$tmp in_own_pid_namespace ctest --test-dir "$build" -j "$JOBS" --output-on-failure \
    --timeout 120
  left=$(find "$tmp" -mindepth 1 | head -5)
  [[ -z $left ]] || fail "tests left files behind in TMPDIR: $left"
}

# fuzz_configure <build dir> <cmake args...>: clang 14 with libFuzzer's
# coverage, ASan and UBSan over the whole tree, and the fuzz targets on. The
# sanitizer suite (scripts/run-sanitizers) is built this way too, so the
# fuzzers reuse that build.
FUZZ_SANITIZE="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
fuzz_configure() {
  local dir=$1; shift
  CC=clang-14 CXX=clang++-14 configure "$dir" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS="$FUZZ_SANITIZE" -DCMAKE_C_FLAGS="$FUZZ_SANITIZE" \
    -DVANTIX_WERROR=ON -DVANTIX_BUILD_FUZZ=ON "$@"
}
