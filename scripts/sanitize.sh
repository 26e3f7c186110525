#!/bin/sh
# Builds the unit tests with the address and undefined-behaviour sanitizers into build-asan/
# and runs them once; any report fails the run (no recovery). Arguments go to unit_tests
# (e.g. --gtest_filter=...).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build-asan"
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# clang builds the instrumented tree in about a third of g++'s time; g++ where it is missing.
cc=""
command -v clang++ >/dev/null 2>&1 && cc="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
cmake -S "$top" -B "$out" $cc -DCMAKE_BUILD_TYPE=Debug -DTARVEX_STATIC=OFF -DTARVEX_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-O1 $san" -DCMAKE_C_FLAGS="-O1 $san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
cmake --build "$out" -j"$(nproc)" --target unit_tests >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 2; }
# The crash reporter installs its own fatal-signal handlers, and its tests crash on purpose.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:allow_user_segv_handler=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$out/unit_tests" --gtest_brief=1 "$@"
