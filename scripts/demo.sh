#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
TARGETS=flashfeeder-image scripts/build.sh build
build/flashfeeder-image inspect --builtin
