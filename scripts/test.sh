#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, then runs the C++ and C
# tests with ctest while it installs the Python extension into a fresh virtual environment and
# runs pytest. The run ends with ctest's output, then pytest's summary line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs="${VRELMOX_JOBS:-$(nproc)}"  # VRELMOX_JOBS caps the build and test jobs on a shared machine
build="${VRELMOX_TEST_BUILD:-build/test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRELMOX_SANITIZE=ON \
      -DVRELMOX_WERROR=ON -DVRELMOX_BUILD_TESTS=ON -DVRELMOX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"

out="$(mktemp)" err="$(mktemp)" ctest_log="$(mktemp)"
trap 'rm -f "$out" "$err" "$ctest_log"' EXIT

# The C++ tests run on the fake clock and only need processor time; most Python tests run
# processes that talk over loopback in real time and mostly wait. The two run side by side:
# ctest at a lower priority, so that the processes of the Python tests keep their timing.
nice -n 10 ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 \
  >"$ctest_log" 2>&1 &
ctest_pid=$!

# The Python extension is built the way users get it: pip install . into a clean venv.
venv="build/venv"
python_status=0
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv --system-site-packages "$venv" || python_status=$?
fi
if [ "$python_status" -eq 0 ]; then
  "$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir=build/wheel . \
    || python_status=$?
fi
if [ "$python_status" -eq 0 ]; then
  "$venv/bin/python" - <<'PY' || python_status=$?
import importlib.machinery, vrelmox
assert vrelmox.__file__.endswith(".abi3.so"), vrelmox.__file__
PY
fi

# The library writes the counts of standard-error lines it held back when the process exits,
# after pytest's summary: pytest's standard error is shown first, so that the run still ends
# with the summary line.
pytest_status=0
if [ "$python_status" -eq 0 ]; then
  (cd tests/python && "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider . >"$out" 2>"$err") \
    || pytest_status=$?
fi

ctest_status=0
wait "$ctest_pid" || ctest_status=$?
cat "$ctest_log"
[ "$python_status" -eq 0 ] || { echo "test.sh: building the Python extension failed" >&2; exit "$python_status"; }
cat "$err" >&2
[ "$ctest_status" -eq 0 ] || echo "test.sh: the C++ and C tests failed (ctest status $ctest_status)" >&2
cat "$out"
[ "$ctest_status" -eq 0 ] || exit "$ctest_status"
exit "$pytest_status"
