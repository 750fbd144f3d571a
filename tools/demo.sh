#!/usr/bin/env bash
# The main job: installs what is missing, builds the 64-bit launcher (trusting a throw-away test
# signing authority) and the Linux calvenor-publish, publishes a demo release with it and runs
# the launcher under wine64 against a local nginx serving it. CALVENOR_DEMO_SLOW=1 serves the
# large file slowly enough to press Close during its download.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
thumbprint=$(tools/make-test-ca.sh build/test-ca)
cmake --preset win64 -DTRUSTED_PUBLISHER="$thumbprint" >/dev/null
cmake --build --preset win64 -j "$(nproc)" --target Calvenor_System stand_in_main_application \
  >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target calvenor-publish >/dev/null
# The demo reaches the test rig as the tests do: on PYTHONPATH.
PYTHONPATH="$PWD/tools/rig" exec /usr/bin/python3 -u tools/demo_scenario.py
