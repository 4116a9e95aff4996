#!/usr/bin/env bash
# Fresh machine: install the dependencies, build, and run the example calculation.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
./build/example_water
