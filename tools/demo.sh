#!/usr/bin/env bash
# The main job: installs what is missing, builds the Linux calvenor-publish and the 64-bit launcher
# (trusting a throw-away test signing authority and a throw-away release key), publishes signed
# demo releases with the tool and runs the launcher under wine64 against a local nginx serving
# them. CALVENOR_DEMO_SLOW=1 serves the large file slowly enough to press Close during its
# download.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
thumbprint=$(tools/make-test-ca.sh build/test-ca)
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target calvenor-publish >/dev/null
# A throw-away release key for the demo (kept in build/demo, never committed); its public half is
# built into the demo's launcher as RELEASE_KEYS, in a build folder of its own so that the test
# builds keep the default setting.
mkdir -p build/demo
if [ ! -f build/demo/release.key ] || [ ! -s build/demo/release-key.txt ]; then
  rm -f build/demo/release.key build/demo/release-key.txt
  build/native/calvenor-publish --new-release-key build/demo/release.key \
    > build/demo/release-key.txt
fi
cmake --preset win64 -B build/demo/launcher -DTRUSTED_PUBLISHER="$thumbprint" \
  -DRELEASE_KEYS="$(cat build/demo/release-key.txt)" \
  -DHTTP_TEST_SERVER="$PWD/build/native/tests/support/http_test_server" >/dev/null
cmake --build build/demo/launcher -j "$(nproc)" --target Calvenor_System stand_in_main_application \
  >/dev/null
# The demo reaches the test rig as the tests do: on PYTHONPATH.
PYTHONPATH="$PWD/tools/rig" exec /usr/bin/python3 -u tools/demo_scenario.py
