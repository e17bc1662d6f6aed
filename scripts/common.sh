# Shared by the scripts in this folder; source it, do not run it.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
BUILD_PACKAGES=(cmake make g++ libboost-dev libssl-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev pkgconf)
BENCH_PACKAGES=(libbenchmark-dev)

# configure <build dir> <cmake args...>
configure() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}
