#!/usr/bin/env bash
# Writes Motion-JPEG seeds for the fuzz target fuzz_mjpeg into DIR: real
# JPEGs of several sizes (odd ones too) and chroma subsamplings made with
# cjpeg, some with a restart marker after every MCU row or every second, and
# damaged copies of some of them (cut short, bytes flipped, no end marker,
# header only).
# Usage: make_jpeg_seeds.sh DIR
set -euo pipefail
out="$1"
command -v cjpeg >/dev/null || { echo "cjpeg missing (libjpeg-turbo-progs)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
export LC_ALL=C
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# A binary PPM with a colour gradient and a few hard edges.
ppm() {
  local w=$1 h=$2 file=$3 x y r g b
  {
    printf 'P6\n%d %d\n255\n' "$w" "$h"
    for ((y = 0; y < h; y++)); do
      local row=""
      for ((x = 0; x < w; x++)); do
        r=$(((x * 255 / (w > 1 ? w - 1 : 1)) & 255))
        g=$(((y * 255 / (h > 1 ? h - 1 : 1)) & 255))
        b=$((((x / 4 + y / 4) % 2) * 200 + 20))
        row+=$(printf '\\%03o\\%03o\\%03o' "$r" "$g" "$b")
      done
      printf "$row"
    done
  } >"$file"
}

sizes=("1 1" "2 2" "7 5" "16 8" "33 17" "64 48" "127 3")
for s in "${sizes[@]}"; do
  read -r w h <<<"$s"
  ppm "$w" "$h" "$tmp/in.ppm"
  for samp in 1x1 2x1 2x2; do
    cjpeg -quality 75 -sample "$samp" "$tmp/in.ppm" >"$out/${w}x${h}-$samp.jpg"
  done
  cjpeg -quality 75 -grayscale "$tmp/in.ppm" >"$out/${w}x${h}-grey.jpg"
done

ppm 33 17 "$tmp/in.ppm"
cjpeg -progressive "$tmp/in.ppm" >"$out/33x17-progressive.jpg"
cjpeg -restart 1 -sample 2x2 "$tmp/in.ppm" >"$out/33x17-restart.jpg"
cjpeg -arithmetic "$tmp/in.ppm" >"$out/33x17-arithmetic.jpg"
cjpeg -optimize -quality 100 "$tmp/in.ppm" >"$out/33x17-q100.jpg"
cjpeg -quality 1 -sample 2x1 "$tmp/in.ppm" 2>/dev/null >"$out/33x17-q1.jpg"

# Restart markers on MCU rows, which the bands take on.
ppm 50 70 "$tmp/in.ppm"
for samp in 1x1 2x1 2x2 1x2; do
  cjpeg -quality 75 -restart 1 -sample "$samp" "$tmp/in.ppm" >"$out/50x70-$samp-rows.jpg"
done
cjpeg -quality 75 -restart 2 -sample 2x1 "$tmp/in.ppm" >"$out/50x70-2x1-2rows.jpg"
cjpeg -quality 75 -restart 1 -grayscale "$tmp/in.ppm" >"$out/50x70-grey-rows.jpg"

# Damaged copies.
for f in 64x48-2x1 33x17-progressive 7x5-grey 16x8-2x2 50x70-2x2-rows; do
  src="$out/$f.jpg"
  n=$(stat -c %s "$src")
  head -c $((n / 2)) "$src" >"$out/$f-half.jpg"
  head -c $((n - 2)) "$src" >"$out/$f-noeoi.jpg"
  head -c 20 "$src" >"$out/$f-header.jpg"
  cp "$src" "$out/$f-flipped.jpg"
  for pos in $((n / 3)) $((n / 2)) $((n * 3 / 4)); do
    printf '\377' | dd of="$out/$f-flipped.jpg" bs=1 seek="$pos" conv=notrunc status=none
  done
done
cat "$out/7x5-1x1.jpg" "$out/16x8-2x2.jpg" >"$out/two-in-one.jpg"
printf '\377\330\377\331' >"$out/soi-eoi.jpg"
: >"$out/empty.jpg"
echo "$(ls "$out" | wc -l) seeds in $out"
