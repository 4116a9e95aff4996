#!/usr/bin/env bash
# Builds (if needed) and runs every test through CTest: the C++ programs, the
# pytest suite of the Python package (one CTest test) and the installed-prefix check.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build -j 6 --output-on-failure
