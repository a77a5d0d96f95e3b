#!/usr/bin/env bash
# The program's own environment variables are one list: link/environment.h names them, they are
# read there and nowhere else in the programs' sources, and docs/environment.md lists exactly
# them; any other variable a program reads is a standard one that the page lists too.
set -euo pipefail
cd "$(dirname "$0")/../.."
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

listed=$(grep -oE '"FLASHFEEDER_[A-Z0-9_]+"' link/environment.h | tr -d '"' | sort -u)
documented=$(grep -oE '^\| `FLASHFEEDER_[A-Z0-9_]+`' docs/environment.md | grep -oE 'FLASHFEEDER_[A-Z0-9_]+' | sort -u)
[ -n "$listed" ] || fail "link/environment.h names no variable"
missing=$(comm -23 <(echo "$listed") <(echo "$documented"))
extra=$(comm -13 <(echo "$listed") <(echo "$documented"))
[ -z "$missing" ] || fail "not in docs/environment.md: $missing"
[ -z "$extra" ] || fail "in docs/environment.md but not read by the programs: $extra"

sources=$(find app cli device drivers flash image link live records sim tools -name '*.cpp' -o -name '*.h' |
          grep -v '^link/environment\.')
# A program's own variable read past the list.
if hits=$(grep -nE 'getenv\([^)]*(FLASHFEEDER|Variable)' $sources); then
    fail "read outside link/environment.cpp:"$'\n'"$hits"
fi
# Every other variable read by name is a standard one the page lists.
for name in $(grep -ohE 'getenv\("[A-Za-z0-9_]+"\)' $sources | grep -oE '"[^"]+"' | tr -d '"' | sort -u); do
    grep -qE "\`$name\`" docs/environment.md || fail "$name is read but not listed in docs/environment.md"
done

[ $failures -eq 0 ] || exit 1
echo "environment: $(echo "$listed" | wc -l) variables of the program's own, read in one place and documented"
