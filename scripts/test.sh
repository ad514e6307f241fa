#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs the C++ and C
# tests with ctest, then installs the Python extension into a fresh virtual environment
# and runs pytest. The run ends with pytest's summary line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs="${VRELMOX_JOBS:-$(nproc)}"  # VRELMOX_JOBS caps the build and test jobs on a shared machine
build="${VRELMOX_TEST_BUILD:-build/test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRELMOX_SANITIZE=ON \
      -DVRELMOX_WERROR=ON -DVRELMOX_BUILD_TESTS=ON -DVRELMOX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

# The Python extension is built the way users get it: pip install . into a clean venv.
venv="build/venv"
[ -x "$venv/bin/python" ] || python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir=build/wheel .
"$venv/bin/python" - <<'PY'
import importlib.machinery, vrelmox
assert vrelmox.__file__.endswith(".abi3.so"), vrelmox.__file__
PY
cd tests/python
# The library writes the counts of standard-error lines it held back when the process exits,
# after pytest's summary: pytest's standard error is shown first, so that the run still ends
# with the summary line.
out="$(mktemp)" err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
status=0
"$root/$venv/bin/python" -m pytest -q -p no:cacheprovider . >"$out" 2>"$err" || status=$?
cat "$err" >&2
cat "$out"
exit "$status"
