#!/usr/bin/env bash
# The layer check against a copy of the tree's sources: the copy as it is passes; each planted
# include that runs up the layers (either include form, in a header or a source, in a core layer,
# a front end or the live page) makes it fail and name the file and the header; a planted
# include that reaches down, a system header and a header beside the file keep it passing.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
check="$source_root/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sources only: no build tree, which holds generated sources of its own.
tree="$work/tree"
mkdir "$tree"
(cd "$source_root" && for folder in */; do
     folder=${folder%/}
     [ -f "$folder/CMakeCache.txt" ] && continue
     find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -exec cp --parents -t "$tree" {} +
 done)

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

if ! "$check" "$tree" >"$work/out" 2>&1; then
    fail "the tree as it is does not pass:"; cat "$work/out"
fi

# file | line planted at its end | what the check must print
upward=(
    'flash/sector_maps.h|#include <device/session.h>|flash/sector_maps.h:.*device/session.h'
    'live/board.cpp|#include "cli/commands.h"|live/board.cpp:.*cli/commands.h'
    'flash/write_firmware.cpp|#include "device/session.h"|flash/write_firmware.cpp:.*device/session.h'
    'link/usb_link.h|  #  include<image/firmware_image.h>|link/usb_link.h:.*image/firmware_image.h'
    'device/session.cpp|#include "records/record.h"|device/session.cpp:.*records/record.h'
    'device/discovery.cpp|#include <drivers/registry.h>|device/discovery.cpp:.*drivers/registry.h'
    'records/record.h|#include "live/board.h"|records/record.h:.*live/board.h'
    'live/server.h|#include <app/main_form.h>|live/server.h:.*app/main_form.h'
    'app/main_form.cpp|#include "cli/console.h"|app/main_form.cpp:.*cli/console.h'
    'cli/commands.cpp|#include <app/settings.h>|cli/commands.cpp:.*app/settings.h'
    'tools/image_tool.cpp|#include "cli/commands.h"|tools/image_tool.cpp:.*cli/commands.h'
)
for row in "${upward[@]}"; do
    IFS='|' read -r file planted expected <<<"$row"
    cp "$tree/$file" "$work/saved"
    echo "$planted" >>"$tree/$file"
    if "$check" "$tree" >"$work/out" 2>&1; then
        fail "$file with '$planted' passed the check"
    elif ! grep -qE "$expected" "$work/out"; then
        fail "$file with '$planted': the check did not name it:"; cat "$work/out"
    fi
    cp "$work/saved" "$tree/$file"
done

downward=(
    'device/session.cpp|#include <flash/sector_maps.h>'
    'live/board.cpp|#include "records/record.h"'
    'flash/sector_maps.cpp|#include <sys/types.h>'
    'flash/sector_maps.cpp|#include "sector_maps.h"'
    'tools/image_tool.cpp|#include "cli/translate.h"'
)
for row in "${downward[@]}"; do
    IFS='|' read -r file planted <<<"$row"
    cp "$tree/$file" "$work/saved"
    echo "$planted" >>"$tree/$file"
    "$check" "$tree" >"$work/out" 2>&1 || { fail "$file with '$planted' failed the check:"; cat "$work/out"; }
    cp "$work/saved" "$tree/$file"
done

# A new folder of sources must be given a layer before it can include anything.
mkdir "$tree/newlayer"
echo '#include "link/text.h"' >"$tree/newlayer/thing.cpp"
if "$check" "$tree" >"$work/out" 2>&1; then
    fail "a folder of sources with no layer passed the check"
elif ! grep -q "newlayer/" "$work/out"; then
    fail "the check did not name the folder with no layer:"; cat "$work/out"
fi

[ $failures -eq 0 ] || exit 1
echo "layer check: the tree passes, each upward include fails it and is named"
