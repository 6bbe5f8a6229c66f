#!/usr/bin/env bash
# Holds the include direction of the source folders. The folder table lives
# in CONTRIBUTING.md, between the "layers" markers, bottom folder first:
#   | `folder/` | core or gui | folders it may include | what |
# A folder may include only itself and folders listed above it, so the table
# cannot describe a circle. The check fails, naming the file and the line,
# when a file includes a folder its row does not allow, when a core folder
# includes Qt or Qwt, or when a source folder is missing from the table.
#   scripts/check-layers.sh [ROOT]   (default: the checkout this script is in)
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

table=$(sed -n '/<!-- layers begin -->/,/<!-- layers end -->/p' CONTRIBUTING.md |
        grep '^| `' | tr -d '`' || true)
if [ -z "$table" ]; then
  echo "check-layers: CONTRIBUTING.md has no layer table between the layers markers" >&2
  exit 1
fi

declare -A kind allowed
order=()
failures=0
complain() { echo "check-layers: $*" >&2; failures=$((failures + 1)); }

while IFS='|' read -r _ folder layer may _; do
  folder=$(echo "$folder" | tr -d ' /')
  layer=$(echo "$layer" | tr -d ' ')
  may=$(echo "$may" | tr ',/' '  ')
  case "$layer" in core|gui) ;; *) complain "the row of $folder/ says '$layer', not core or gui"; continue ;; esac
  for dep in $may; do
    [ -n "${kind[$dep]+x}" ] || complain "$folder/ may include $dep/, which is not listed above it"
  done
  kind[$folder]=$layer
  allowed[$folder]=" $folder $may "
  order+=("$folder")
done <<< "$table"

# Every folder with sources is in the table (tests and benchmarks may use
# any folder; build folders are not sources).
for dir in */; do
  dir=${dir%/}
  case "$dir" in tests|bench|cmake|scripts|dist|build*) continue ;; esac
  if [ -n "$(find "$dir" -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ] &&
     [ -z "${kind[$dir]+x}" ]; then
    complain "$dir/ has sources but no row in the layer table"
  fi
done

for folder in "${order[@]}"; do
  [ -d "$folder" ] || { complain "$folder/ is in the layer table but not in the tree"; continue; }
  while IFS= read -r -d '' file; do
    while IFS=: read -r line text; do
      target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^/"]*\)\/.*/\1/p' <<< "$text")
      if [ -n "$target" ]; then
        case "${allowed[$folder]}" in
          *" $target "*) ;;
          *) complain "$file:$line: $folder/ may not include $target/ ($(sed 's/^[[:space:]]*//' <<< "$text"))" ;;
        esac
      elif [ "${kind[$folder]}" = core ] && grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(Q|qwt)' <<< "$text"; then
        complain "$file:$line: $folder/ is core and may not include Qt ($(sed 's/^[[:space:]]*//' <<< "$text"))"
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
  done < <(find "$folder" \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
done

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) break the layers" >&2
  exit 1
fi
echo "check-layers: ${#order[@]} folders, every include goes down (${order[*]})"
