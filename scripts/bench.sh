#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark. Each one runs and prints its figures
# even when an earlier one missed a target; the script exits non-zero at the end if any did (or
# could not run at all), naming them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
TARGETS="flashfeeder-cli flashfeeder-image flash_bench stop_latency settings_bench records_bench live_bench" scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DFLASHFEEDER_TESTS=OFF

missed=()
run() {
    local name=$1
    shift
    echo "== $name"
    if ! "$@"; then
        missed+=("$name")
    fi
}

run flash_bench build-bench/flash_bench build-bench/flashfeeder-cli
run stop_latency build-bench/stop_latency build-bench/flashfeeder-cli
run settings_bench build-bench/settings_bench
run live_bench build-bench/live_bench build-bench/flashfeeder-cli
# Records: a throwaway PostgreSQL server for the ten-station part, removed afterwards.
if pg_dir=$(tests/records/throwaway_postgres.sh start); then
    trap 'tests/records/throwaway_postgres.sh stop "$pg_dir"' EXIT
    run records_bench build-bench/records_bench build-bench/flashfeeder-cli "$(cat "$pg_dir/url")"
else
    echo "records_bench: the throwaway PostgreSQL server did not start"
    missed+=(records_bench)
fi

if ((${#missed[@]} > 0)); then
    echo "== targets missed in: ${missed[*]}"
    exit 1
fi
echo "== every benchmark met its targets"
