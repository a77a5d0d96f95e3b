#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
TARGETS="flashfeeder-cli flash_bench stop_latency settings_bench records_bench live_bench" scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DFLASHFEEDER_TESTS=OFF
build-bench/flash_bench build-bench/flashfeeder-cli
build-bench/stop_latency build-bench/flashfeeder-cli
build-bench/settings_bench
build-bench/live_bench build-bench/flashfeeder-cli
# Records: a throwaway PostgreSQL server for the ten-station part, removed afterwards.
pg_dir=$(tests/records/throwaway_postgres.sh start)
trap 'tests/records/throwaway_postgres.sh stop "$pg_dir"' EXIT
build-bench/records_bench build-bench/flashfeeder-cli "$(cat "$pg_dir/url")"
