#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan and runs
# the whole test suite; then builds the service with ThreadSanitizer and runs
# its tests again; then builds the Debian packages, checks them with lintian
# and tries them installed on this machine. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j "$jobs"

scripts/build-packages.sh
python3 tests/package_test.py build/deb
