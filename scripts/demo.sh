#!/usr/bin/env bash
# Installs what is missing (the demo's set: a compiler, CMake, Ninja and the command-line
# programs' libraries), builds the two command-line programs in build-demo/ (without the window,
# the tests or the benchmarks), and writes the built-in image into a device: the simulated one
# (with a realistic timing model) unless FLASHFEEDER_DRIVER names another driver. The build's
# output goes to build-demo/build.log and is shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
mkdir -p build-demo
echo "Building flashfeeder-cli and flashfeeder-image (build-demo/build.log)"
if ! TARGETS="flashfeeder-cli flashfeeder-image" scripts/build.sh build-demo -DFLASHFEEDER_WINDOW=OFF \
    -DFLASHFEEDER_TESTS=OFF -DFLASHFEEDER_BENCH=OFF >build-demo/build.log 2>&1; then
    tail -n 40 build-demo/build.log
    exit 1
fi
build-demo/flashfeeder-image inspect --builtin
exec build-demo/flashfeeder-cli --driver="${FLASHFEEDER_DRIVER:-sim:docs/scenarios/demo.json}" flash
