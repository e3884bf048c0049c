#!/usr/bin/env bash
# Checks that the digest normaliser still gives, byte for byte, the output of
# its frozen reference copy (bench/digest_reference) on both generated
# corpora, the fuzz seeds, the inputs the fuzzer found (build/fuzz, when
# scripts/test.sh has run the fuzz variant) and mutations of all of them,
# under many configurations.
#
#   bash bench/digest_diff.sh [BUILD_DIR] [MUTATIONS]   (default build/release, 200000)
#
# Prints the outputs' MD5 (stable while the output is) and any mismatch;
# exits non-zero on a mismatch.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mutations=${2:-200000}
corpus=${ZI_DIGEST_CORPUS:-$build/digest-corpus}

python3 bench/gen_digest_corpus.py "$corpus"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE= -DZI_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target digest_diff >/dev/null
found=()
if [ -d build/fuzz/fuzz/digest/corpus/digest_fuzz ]; then
  found=(build/fuzz/fuzz/digest/corpus/digest_fuzz/*)
fi
"$build/bench/digest_diff" --mutations "$mutations" "$corpus/ansi.sql" "$corpus/tsql.sql" fuzz/digest/corpus/* "${found[@]}"
