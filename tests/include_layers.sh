#!/usr/bin/env bash
# src/ is cut into folders by stage, and an include may only name its own
# folder or one below it; nothing runs back up, and every project include
# names its folder. Usage: include_layers.sh SOURCE_DIR
set -uo pipefail
src="$1/src"

# What each folder may include besides itself.
declare -A below=(
  [common]=""
  [pixels]="common"
  [mjpeg]="common"
  [capture]="common pixels mjpeg"
  [display]="common"
  [audio]="common"
  [app]="common pixels mjpeg capture display audio"
)

status=0
checked=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [[ ! -v below[$folder] ]]; then
    echo "FAIL: src/$folder/ has no place in the layers of this test"
    status=1
    continue
  fi
  for file in "$dir"*.h "$dir"*.cpp; do
    [[ -f "$file" ]] || continue
    checked=$((checked + 1))
    while IFS= read -r inc; do
      target="${inc%%/*}"
      if [[ "$inc" != */* ]]; then
        [[ -f "$dir$inc" || -n "$(find "$src" -name "$inc" -print -quit)" ]] &&
          { echo "FAIL: ${file#"$1"/} includes \"$inc\" without its folder"; status=1; }
        continue
      fi
      [[ -d "$src/$target" ]] || continue
      if [[ "$target" != "$folder" && " ${below[$folder]} " != *" $target "* ]]; then
        echo "FAIL: ${file#"$1"/} includes \"$inc\": $folder/ may not reach up to $target/"
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
done
if ((checked < 30)); then
  echo "FAIL: only $checked files found under $src"
  status=1
fi
((status == 0)) && echo "ok: $checked files, every include within its layer"
exit $status
