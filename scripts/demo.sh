#!/usr/bin/env bash
# Builds the Python extension and runs the demo in examples/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
venv="build/venv"
if [ ! -x "$venv/bin/python" ]; then
  echo "demo: creating the virtual environment $venv"
  python3 -m venv --system-site-packages "$venv"
fi
# The extension's build compiles every source file under src: the core, the Python bindings,
# and the C library that the same build makes beside them.
sources="$(find src -name '*.cpp' | wc -l)"
echo "demo: building the Python module and installing it into $venv"
echo "demo: (a first build compiles $sources files, a few minutes; a rebuild takes seconds)"
bash scripts/with_progress.sh "demo: building" build/wheel "$sources" build/demo-install.log -- \
  "$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir=build/wheel .
echo "demo: running examples/demo.py"
exec "$venv/bin/python" examples/demo.py
