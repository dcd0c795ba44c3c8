#!/usr/bin/env bash
# Installs what is missing, builds Melodin and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j2)

# The behaviour tests again, built with AddressSanitizer, LeakSanitizer and UBSan.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DMELODIN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target tst_ring tst_protocol tst_platform tst_mediaplayer tst_enginelink tst_form tst_mpris tst_look tst_heard tst_mediasystem tst_firstpiece
cd build-asan
ctest --output-on-failure -j2 -L behaviour
