#!/usr/bin/env bash
# Installs what is missing, builds, and writes the built-in image into a device: the simulated
# one (with a realistic timing model) unless FLASHFEEDER_DRIVER names another driver.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
TARGETS="flashfeeder-cli flashfeeder-image" scripts/build.sh build
build/flashfeeder-image inspect --builtin
exec build/flashfeeder-cli --driver="${FLASHFEEDER_DRIVER:-sim:docs/scenarios/demo.json}" flash
