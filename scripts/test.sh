#!/usr/bin/env bash
# Builds (if needed) and runs every test: the C++ suite through CTest, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build -j "$(nproc)" --output-on-failure
if [ -d tests/python ]; then
  set +e
  PYTHONPATH="$PWD/build/python:$PWD/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 -m pytest -q tests/python
  rc=$?
  set -e
  # pytest exits 5 when it collected nothing; that is not a failure here.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then exit "$rc"; fi
fi
