#!/usr/bin/env bash
# Installs what building and testing vrelmox needs, and only what is missing.
# Idempotent and quiet when everything is already present.
set -euo pipefail

apt_packages=(g++ cmake ninja-build pkg-config zstd libzstd-dev libssl-dev nlohmann-json3-dev
              libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev python3-venv)
missing=()
for p in "${apt_packages[@]}"; do
  # A tool that is already on PATH (cmake and ninja often come from pip) needs no package.
  case "$p" in
    cmake|ninja-build|g++) command -v "${p%-build}" >/dev/null 2>&1 && continue ;;
    python3-venv) python3 -c 'import venv, ensurepip' >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

py_missing=()
python3 -c 'import pytest' >/dev/null 2>&1 || py_missing+=(pytest)
python3 -c 'import hypothesis' >/dev/null 2>&1 || py_missing+=(hypothesis)
python3 -c 'import scikit_build_core' >/dev/null 2>&1 || py_missing+=(scikit-build-core)
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "setup: pip installing ${py_missing[*]}"
  python3 -m pip install -q "${py_missing[@]}"
fi
