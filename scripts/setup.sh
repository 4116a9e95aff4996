#!/usr/bin/env bash
# Fresh machine: install the dependencies, build, and run the water RHF + MP2 example from Python.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/water_mp2.py
