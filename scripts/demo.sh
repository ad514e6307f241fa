#!/usr/bin/env bash
# Builds the Python extension and runs the demo in examples/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
venv="build/venv"
[ -x "$venv/bin/python" ] || python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir=build/wheel .
exec "$venv/bin/python" examples/demo.py
