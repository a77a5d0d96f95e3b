#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own. The layers, bottom up:
#   link < image < flash < sim < drivers < device < records < live < front ends (app, cli, tools)
# A layer may include its own headers and those of the layers it is allowed to reach; each
# layer is one CMake target that links only those below it. The compiler cannot tell: every
# target has the source tree's root on its include path, so this check reads the includes.
#
# An include names a project header when its first folder is one of the project's folders,
# whichever form it is written in ("device/session.h" or <device/session.h>); a header beside
# the file (no folder) and a system header (<sys/stat.h>, <nlohmann/json.hpp>) are not checked.
# Every folder of the tree that holds sources must be either a layer below or one left out on
# purpose, so that a new folder cannot escape the check.
#
# scripts/check-layers.sh [ROOT]: checks the tree at ROOT (default: this script's tree).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# What each layer may include: a folder name allows the folder, a path one header of it
# (the image tool shares only the command-line programs' message catalogue).
declare -A reaches=(
    [link]="link"
    [image]="image link"
    [flash]="flash image link"
    [sim]="sim flash image link"
    [drivers]="drivers sim flash image link"
    [device]="device flash image link"
    [records]="records device flash image link"
    [live]="live records device flash image link"
    [app]="app records device drivers sim flash image link"
    [cli]="cli live records device drivers sim flash image link"
    [tools]="tools cli/translate.h flash image link"
)
# Folders that may include any layer: they test, measure or fuzz them.
left_out=" tests bench fuzz "

is_source() { [[ $1 == *.h || $1 == *.cpp ]]; }

include_form='^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"]'
status=0
for folder in */; do
    folder=${folder%/}
    [ -f "$folder/CMakeCache.txt" ] && continue  # a build tree
    [[ $left_out == *" $folder "* ]] && continue
    if [ -z "${reaches[$folder]+set}" ]; then
        if [ -n "$(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print -quit)" ]; then
            echo "$folder/: holds sources but is no layer (add it to scripts/check-layers.sh)" >&2
            status=1
        fi
    fi
done

for layer in "${!reaches[@]}"; do
    [ -d "$layer" ] || continue
    allowed=" ${reaches[$layer]} "
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        is_source "$file" || continue
        [[ $rest =~ $include_form ]] || continue
        included=${BASH_REMATCH[1]}
        dir=${included%%/*}
        [ "$dir" = "$included" ] && continue              # a header beside the file
        [ -n "${reaches[$dir]+set}" ] || continue         # not a project folder: a system header
        [[ $allowed == *" $dir "* || $allowed == *" $included "* ]] && continue
        echo "$file:$line: $layer/ includes $included, from a layer it may not reach" >&2
        status=1
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' "$layer" \
                 --include='*.h' --include='*.cpp' || true)
done
[ $status -eq 0 ] && echo "layers: every include reaches down"
exit $status
