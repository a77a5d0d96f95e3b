#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own. The layers, bottom up:
#   link < image < flash < sim < drivers < device < records < front ends (app, cli, tools)
# A layer may include its own headers and those of the layers it is allowed to reach; each
# layer is one CMake target that links only those below it.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A reaches=(
    [link]="link"
    [image]="image link"
    [flash]="flash image link"
    [sim]="sim flash image link"
    [drivers]="drivers sim flash image link"
    [device]="device flash image link"
    [records]="records device flash image link"
)

status=0
for layer in "${!reaches[@]}"; do
    allowed=" ${reaches[$layer]} "
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$rest")
        dir=${included%%/*}
        [ "$dir" = "$included" ] && continue  # a header beside the file
        if [[ $allowed != *" $dir "* ]]; then
            echo "$file:$line: $layer/ includes $included, from a layer above it" >&2
            status=1
        fi
    done < <(grep -rnE '^\s*#\s*include\s+"' "$layer" --include='*.h' --include='*.cpp' || true)
done
[ $status -eq 0 ] && echo "layers: every include reaches down"
exit $status
