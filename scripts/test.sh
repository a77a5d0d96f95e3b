#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the layer check, a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a short run of each fuzz target.
#
# scripts/test.sh --quick: the layer check and the tests labelled `unit` (in one process, no
# database, no window, no program run), in the normal build; for daily work.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# The test trees keep line tables only (-g1): enough for every stack trace a failure or a
# sanitizer prints, and a quarter less compile time than full debug information.
test_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
unit_suites="image_tests link_tests flash_tests sim_tests driver_tests device_tests ftdi_emulation_tests app_units_tests app_shell_tests
             console_tests live_tests"

echo "== layers"
scripts/check-layers.sh

if [ "${1:-}" = "--quick" ]; then
    TARGETS="$unit_suites" scripts/build.sh build "${test_flags[@]}"
    ctest --test-dir build --output-on-failure -j "$jobs" -L unit
    exit 0
fi

scripts/install-deps.sh
fuzz_seconds=${FLASHFEEDER_FUZZ_SECONDS:-20}

# Records that test runs leave go to a folder of their own, never to the user's data folder.
XDG_DATA_HOME=$(mktemp -d /tmp/ff-test-data.XXXXXX)
export XDG_DATA_HOME
# A throwaway PostgreSQL server for the records tests, stopped and removed however the run ends.
pg_dir=$(tests/records/throwaway_postgres.sh start)
trap 'tests/records/throwaway_postgres.sh stop "$pg_dir"; rm -rf "$XDG_DATA_HOME"' EXIT
FLASHFEEDER_TEST_POSTGRES=$(cat "$pg_dir/url")
FLASHFEEDER_TEST_POSTGRES_CTL="$pg_dir/ctl"
export FLASHFEEDER_TEST_POSTGRES FLASHFEEDER_TEST_POSTGRES_CTL

echo "== normal build"
scripts/build.sh build "${test_flags[@]}"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== address + undefined behaviour sanitizers"
scripts/build.sh build-asan "${test_flags[@]}" -DFLASHFEEDER_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== thread sanitizer, threaded parts"
tsan_suites="link_tests sim_tests flash_tests device_tests ftdi_emulation_tests cli_tests records_tests postgres_tests"
TARGETS="$tsan_suites live_tests main_form_tests flashfeeder-cli" scripts/build.sh build-tsan "${test_flags[@]}" -DFLASHFEEDER_SANITIZE=thread
for suite in $tsan_suites live/live_tests; do
    TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/$suite --gtest_brief=1
done
# The window with its write job's thread; Qt itself is not instrumented (see the suppressions).
QT_QPA_PLATFORM=offscreen FLASHFEEDER_SILENT=1 \
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan-qt.supp" build-tsan/tests/main_form_tests -silent

echo "== fuzz targets, ${fuzz_seconds}s each"
fuzz_targets="fuzz_image fuzz_version fuzz_replies fuzz_scenario fuzz_settings fuzz_image_json"
TARGETS="$fuzz_targets" scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DFLASHFEEDER_FUZZ=ON \
    -DFLASHFEEDER_TESTS=OFF -DFLASHFEEDER_SANITIZE=address,undefined
for target in $fuzz_targets; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    if { [ "$target" = fuzz_image ] || [ "$target" = fuzz_image_json ]; } && [ ! -e "$corpus/seed.eraw" ]; then
        printf 'payload' >"$corpus/seed.payload"
        build/flashfeeder-image pack --firmware-version 'PRMA-10.65;' --date '12.11.2014 10:13:23' \
            "$corpus/seed.payload" -o "$corpus/seed.eraw" >/dev/null
        rm "$corpus/seed.payload"
    fi
    if [ "$target" = fuzz_scenario ] && [ ! -e "$corpus/seed.json" ]; then
        cp docs/scenarios/demo.json "$corpus/seed.json"
    fi
    if [ "$target" = fuzz_settings ] && [ ! -e "$corpus/seed.ini" ]; then
        printf '[COMMON]\nMainForm=100,200\nLastFile=/images/\xcf\xf0.eraw\n[FILES]\n0=/a.eraw\n1=\n2=/b\xe9.eraw\n' >"$corpus/seed.ini"
    fi
    echo "-- $target"
    build-fuzz/fuzz/$target -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=0 \
        "$corpus" 2>&1 | tail -n 2
done
echo "fuzz: no crash, no leak"

echo "== Debian packages: build, lintian, install, run"
scripts/package-check.sh

# A clean Debian 12 root: slow (debootstrap and a mirror), so only when asked.
if [ "${FLASHFEEDER_ROOT_CHECK:-0}" = 1 ]; then
    echo "== Debian packages in a clean Debian 12 root"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo scripts/package-root-check.sh
fi
