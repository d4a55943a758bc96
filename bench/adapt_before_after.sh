#!/usr/bin/env bash
# The adaptation benchmarks of this checkout and of an older revision, one after the other in one
# run: the older revision's sources (git archive, default main) are built in build/before with
# this checkout's benchmarks, so that both sides measure the same thing. The load of the machine
# is printed before and after each side.
#
#   bench/adapt_before_after.sh              # against main
#   bench/adapt_before_after.sh 08c4493      # against a commit
#
# The older side measures the second adapt and the raise up to smokers6 only: both grow with the
# square of the rows there (smokers6 took minutes, smokers8 would take hours).
set -euo pipefail

ref=${1:-main}
here=$(cd "$(dirname "$0")/.." && pwd)
before=$here/build/before

rm -rf "$before/src"
mkdir -p "$before/src/build"
git -C "$here" archive "$ref" | tar -x -C "$before/src"
cp -r "$here/bench/." "$before/src/bench/"
ln -s "$here/build/deps" "$before/src/build/deps"
cmake -S "$before/src" -B "$before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORL_BUILD_MODULE=OFF \
  -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$before/build" --target adapt_scale_bench adapt_drift_bench >/dev/null
cmake --build "$here/build/cpp" --target adapt_scale_bench adapt_drift_bench >/dev/null

side() {
  echo
  echo "== $1 ($(git -C "$here" rev-parse --short "$2")); $(uptime | sed 's/.*load/load/')"
}

side "before: $ref" "$ref"
"$before/build/bench/adapt_scale_bench" 4 5 6
"$before/build/bench/adapt_scale_bench" --first 6 7 8
"$before/build/bench/adapt_drift_bench"
side "after: this checkout" HEAD
"$here/build/cpp/bench/adapt_scale_bench" 4 5 6 7 8
"$here/build/cpp/bench/adapt_drift_bench"
echo
echo "== done; $(uptime | sed 's/.*load/load/')"
