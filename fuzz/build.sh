#!/bin/sh
# Builds the fuzz targets of fuzz/targets with clang and libFuzzer into ${1:-build-fuzz}:
#   asan/   AddressSanitizer and UndefinedBehaviorSanitizer; every library the targets link is
#           built with libFuzzer's coverage. The html tree's memory is one block per piece there,
#           so overruns and uses after free in it are caught.
#   arena/  UndefinedBehaviorSanitizer only: html_fuzz with the tree's real arena allocator
#           (the target html_arena).
# JOBS (default 4) compiles in parallel.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
jobs=${JOBS:-4}

# Asio 1.22 knows only clang's old experimental coroutines; clang 14 has the standard ones. Its
# -fsanitize=function check fails to compile their frames ("Cannot represent a difference
# across sections"), so that one check is left out.
cxx_extra="-DASIO_HAS_CO_AWAIT=1 -fno-sanitize=function"

configure() {
  dir=$1 sanitizers=$2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORV_FUZZ=ON -DORV_TESTS=OFF -DORV_WERROR=OFF \
    "-DCMAKE_C_FLAGS=-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=undefined" \
    "-DCMAKE_CXX_FLAGS=-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=undefined $cxx_extra" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$sanitizers" >/dev/null
}

configure "$out/asan" address,undefined
targets=$(awk '!/^#/ && NF && $1 != "html_arena" { printf "%s_fuzz ", $1 }' "$root/fuzz/targets")
# shellcheck disable=SC2086
cmake --build "$out/asan" -j "$jobs" --target $targets
configure "$out/arena" undefined
cmake --build "$out/arena" -j "$jobs" --target html_fuzz
