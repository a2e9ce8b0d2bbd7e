#!/bin/sh
# Builds the playlist codec fuzz target with clang (outside the CMake build).
set -e
cd "$(dirname "$0")/.."
mkdir -p build-fuzz
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc fuzz/m3u8_fuzz.cpp src/m3u8/*.cpp -o build-fuzz/m3u8_fuzz
echo built build-fuzz/m3u8_fuzz
