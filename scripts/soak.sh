#!/usr/bin/env bash
# Builds the randomised soak in a Release build of its own (build/soak, or VRELMOX_SOAK_BUILD)
# and runs it: each seed prints its network, traffic, figures and verdict, and the run ends with the
# clean and failed counts by class of draw and the failed seeds. Exits non-zero when a seed
# failed.
#   VRELMOX_SOAK_SEED     the first seed (default 1)
#   VRELMOX_SOAK_SEEDS    how many seeds (default 200)
#   VRELMOX_SOAK_WITHOUT  features kept out of the draws, comma-separated (see
#                         tests/cpp/support/soak_draw.hpp), e.g. ring-relay,busy
#   VRELMOX_SOAK_VERBOSE  1: every piece of evidence of each fault
#   VRELMOX_SOAK_TRACE    <flow>:<number>: the way of one packet (with one seed)
# With "found" as its argument it runs instead the seeds of faults the soak found and that are
# fixed, one group a fault, each expected clean.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${VRELMOX_SOAK_BUILD:-build/soak}"
jobs="${VRELMOX_JOBS:-4}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRELMOX_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target random_soak_test >/dev/null
filter='*ManySeeds*'
[ "${1:-}" = found ] && filter='Found/*'
exec "$build/tests/random_soak_test" --gtest_also_run_disabled_tests --gtest_filter="$filter"
