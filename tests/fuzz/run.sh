#!/usr/bin/env bash
# Builds the libFuzzer target for the '.mrv' reader with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer on) and runs it on the seed corpus.  Arguments
# go to libFuzzer, for example:
#   bash tests/fuzz/run.sh -runs=1000000        # a million inputs
#   bash tests/fuzz/run.sh -max_total_time=60   # about a minute
# New inputs are kept in build/fuzz/corpus; a crashing input is written to
# build/fuzz/ and belongs, once fixed, in tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/fuzz
mkdir -p "$out/corpus"
numpy_include=$(python3 -c "import numpy; print(numpy.get_include())")
npyrandom=$(python3 -c "import numpy.random, os; print(os.path.join(os.path.dirname(numpy.random.__file__), 'lib'))")

# Every input fails on the first sanitizer report; memory beyond 512 MB counts
# as a crash too.
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Isrc -isystem "$numpy_include" src/genome/*.cpp tests/fuzz/fuzz_model_file.cpp \
    "$npyrandom/libnpyrandom.a" -lm -ldl -pthread -o "$out/fuzz_model_file"

"$out/fuzz_model_file" "$out/corpus" tests/fuzz/corpus -rss_limit_mb=512 -malloc_limit_mb=512 \
    -artifact_prefix="$out/" -print_final_stats=1 "$@"
