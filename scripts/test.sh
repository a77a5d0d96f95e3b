#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the layer check; a normal build,
# with the flags of the Debian packages, which are made from it; an AddressSanitizer +
# UndefinedBehaviorSanitizer build; a ThreadSanitizer build of the threaded parts; a short run of
# each fuzz target; and the packages checked with lintian, unpacked and their programs run (never
# installed into this system: FLASHFEEDER_ROOT_CHECK=1 installs them into a throwaway root).
#
# scripts/test.sh --quick: the layer check and the tests labelled `unit` (in one process, no
# database, no window, no program run), in the normal build; for daily work.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Most cases wait on a program they run, a device's answer or a clock rather than compute, so
# twice as many run at once as there are cores (on 2 cores the normal tree's cases used 49 s of
# processor time in their 150 s one a core; at two a core they take 73 s).
test_jobs=$((jobs * 2))
# The test trees keep line tables only (-g1): enough for every stack trace a failure or a
# sanitizer prints, and a quarter less compile time than full debug information.
test_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# The sanitizer trees are built at -O1, as the sanitizers' own guides advise: the instrumented
# code compiles in little more than half the time it takes at -O2 (the normal tree keeps -O2).
sanitizer_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
unit_suites="image_tests link_tests flash_tests sim_tests driver_tests device_tests ftdi_emulation_tests app_units_tests app_shell_tests
             console_tests live_tests"

echo "== layers"
scripts/check-layers.sh

if [ "${1:-}" = "--quick" ]; then
    TARGETS="$unit_suites" scripts/build.sh build "${test_flags[@]}"
    ctest --test-dir build --output-on-failure -j "$jobs" -L unit
    exit 0
fi

scripts/install-deps.sh test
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

echo "== normal build, with the packages' flags, and the packages from it"
scripts/package.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHFEEDER_TESTS=ON -DFLASHFEEDER_BENCH=ON \
    "${test_flags[@]}"
ctest --test-dir build --output-on-failure -j "$test_jobs"

echo "== address + undefined behaviour sanitizers"
# Built with clang: with these sanitizers it compiles the tree in about 70 % of the processor
# time GCC takes, and the cases run as fast. (The thread sanitizer's tree is the other way round.)
# The fuzz targets are built in the same tree, which is compiled with the fuzzers' coverage
# instrumentation: one tree fewer to compile, and the cases take no longer with it. The cases'
# own code is compiled at -O0, the code they test at -O1: that takes a quarter off the tree's
# compile time; its `unit` cases took 60 s added up instead of 36 s, the others as long as before.
# (In the other two trees it made no difference beyond this machine's spread of about 10 %.)
# The benchmarks, which no test runs, are compiled in the normal tree only.
scripts/build.sh build-asan -DCMAKE_CXX_COMPILER=clang++ "${sanitizer_flags[@]}" \
    -DFLASHFEEDER_SANITIZE=address,undefined -DFLASHFEEDER_FUZZ=ON -DFLASHFEEDER_UNOPTIMISED_CASES=ON \
    -DFLASHFEEDER_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs"

echo "== thread sanitizer, threaded parts"
tsan_suites="link_tests sim_tests flash_tests device_tests ftdi_emulation_tests cli_tests cli_listener_tests records_tests postgres_tests"
TARGETS="$tsan_suites live_tests main_form_tests flashfeeder-cli" scripts/build.sh build-tsan "${sanitizer_flags[@]}" -DFLASHFEEDER_SANITIZE=thread \
    -DFLASHFEEDER_BENCH=OFF
# Through ctest, so that the cases run side by side as in the other trees (most of them wait on
# a program or a clock, and one after the other they took minutes). Besides the cases of the
# suites built above, the tree lists a placeholder for each suite not built (`*_NOT_BUILT`) and
# the tests that are not GoogleTest programs: the window's (gui), run below with their
# suppressions, and the hotplug test, not built here.
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" \
    -LE gui -E '_NOT_BUILT$|^udev_hotplug_tests$'
# The window with its write job's thread; Qt itself is not instrumented (see the suppressions).
QT_QPA_PLATFORM=offscreen FLASHFEEDER_SILENT=1 \
    TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan-qt.supp" build-tsan/tests/main_form_tests -silent

echo "== fuzz targets, ${fuzz_seconds}s each"
fuzz_targets="fuzz_image fuzz_version fuzz_replies fuzz_scenario fuzz_settings fuzz_image_json"
seed_corpus() {
    local target=$1 corpus=build-asan/fuzz/corpus/$1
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
}
# A fuzzer keeps one core busy: as many run at once as there are cores, each for its full time,
# its output kept apart and shown in the order of the list.
fuzz_failed=""
read -ra fuzz_list <<<"$fuzz_targets"
set -- "${fuzz_list[@]}"
while [ $# -gt 0 ]; do
    pids=()
    names=()
    for _ in $(seq "$jobs"); do
        [ $# -gt 0 ] || break
        seed_corpus "$1"
        "build-asan/fuzz/$1" -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=0 \
            "build-asan/fuzz/corpus/$1" >"build-asan/fuzz/$1.log" 2>&1 &
        pids+=($!)
        names+=("$1")
        shift
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || fuzz_failed="$fuzz_failed ${names[$i]}"
    done
done
for target in $fuzz_targets; do
    echo "-- $target"
    if [[ " $fuzz_failed " == *" $target "* ]]; then
        tail -n 60 "build-asan/fuzz/$target.log"
    else
        tail -n 2 "build-asan/fuzz/$target.log"
    fi
done
[ -z "$fuzz_failed" ] || { echo "fuzz: failed:$fuzz_failed"; exit 1; }
echo "fuzz: no crash, no leak"

echo "== Debian packages: lintian, unpacked, run"
scripts/package-check.sh build

# The packages and the tests built for an arm64 station computer, run under emulation.
scripts/test-arm64.sh

# A clean Debian 12 root: slow (debootstrap and a mirror), so only when asked.
if [ "${FLASHFEEDER_ROOT_CHECK:-0}" = 1 ]; then
    echo "== Debian packages in a clean Debian 12 root"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo scripts/package-root-check.sh
fi
