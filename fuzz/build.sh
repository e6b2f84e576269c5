#!/bin/sh
# Builds the html fuzz targets with clang into ${1:-build-fuzz}:
#   html_fuzz        libFuzzer + ASan + UBSan (every parser allocation is its own block)
#   html_fuzz_arena  libFuzzer + UBSan, with the parser's real arena allocator
# Run: build-fuzz/html_fuzz -max_total_time=300 build-fuzz/corpus fuzz/corpus/html
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out/corpus"
sources="$root/fuzz/html_fuzz.cpp $root/src/citius/html.cpp $root/src/citius/html_select.cpp
  $root/src/citius/html_serialize.cpp $root/src/citius/html_text.cpp $root/src/citius/error.cpp"
flags="-std=c++20 -g -O1 -fno-sanitize-recover=undefined -I$root/src -I$root
  $(pkg-config --cflags gumbo glib-2.0)"
libs=$(pkg-config --libs gumbo glib-2.0)
clang++ $flags -fsanitize=fuzzer,address,undefined $sources $libs -o "$out/html_fuzz"
clang++ $flags -fsanitize=fuzzer,undefined $sources $libs -o "$out/html_fuzz_arena"
echo "$out/html_fuzz $out/html_fuzz_arena"
