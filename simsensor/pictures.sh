#!/usr/bin/env bash
# Writes the pictures of simsensor/README.md (docs/simsensor/*.png) from scene
# frames: skelcastSimSnapshot renders them, ImageMagick (convert, montage)
# scales and labels them.
#   simsensor/pictures.sh [build-dir]        (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
snapshot=$build/simsensor/skelcastSimSnapshot
out=$root/docs/simsensor
[[ -x $snapshot ]] || { echo "pictures.sh: $snapshot not built (cmake --build $build --target skelcastSimSnapshot)" >&2; exit 1; }
command -v montage >/dev/null || { echo "pictures.sh: ImageMagick's montage not found (apt-get install imagemagick)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# tile SCENE FRAME LABEL: one labelled frame
tiles=()
tile() {
  "$snapshot" "$1" "$2" "$work/$1"
  tiles+=(-label "$3" "$work/$1-$2.ppm")
}

tile four 40 "four: slim+skirt, average, heavy+coat, average"
montage "${tiles[@]}" -font DejaVu-Sans -pointsize 13 -geometry 400x300+2+2 "$work/bodies.png"
convert "$work/bodies.png" +dither -colors 48 -strip "$out/bodies.png"

tiles=()
tile moves 430 "moves: waving"
tile moves 490 "reaching forward"
tile moves 545 "reaching up"
tile moves 605 "bending"
tile moves 690 "squatting"
tile moves 755 "turned 60 degrees"
tile moves 865 "a kick"
tile seated 300 "seated: on the chair"
tile crossing 232 "crossing: one hides the other"
tile tilt 100 "tilt: 1.8 m, 10 degrees down"
tile near 200 "near: 1.2 m"
tile far 150 "far: 4.5 m"
montage "${tiles[@]}" -font DejaVu-Sans -pointsize 12 -tile 4x -geometry 240x180+2+2 "$work/motions.png"
convert "$work/motions.png" +dither -colors 48 -strip "$out/motions.png"
echo "wrote $out/bodies.png $out/motions.png"
