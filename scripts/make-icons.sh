#!/usr/bin/env bash
# Draws the application's icon set into icons/: the ink square with the accent
# ring, at every size the packages need. Needs ImageMagick and icnsutils.
#   scripts/make-icons.sh [output-dir]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$here/icons}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ink='#0c0e0a'
accent='#c9ff3e'
master=1024  # drawn large once; every size is an area average of it, which gives soft edges

# On a side of 32 the ring's outer diameter is 24 and its hole 10.
outer=$((master * 12 / 32))
hole=$((master * 5 / 32))
c=$((master / 2))
convert -size "${master}x${master}" "xc:$ink" \
  -fill "$accent" -draw "circle $c,$c $c,$((c - outer))" \
  -fill "$ink" -draw "circle $c,$c $c,$((c - hole))" \
  "$work/master.png"

# Fully opaque RGB, no time stamps: the same input always gives the same bytes.
scaled() {  # size destination
  convert "$work/master.png" -filter Box -resize "$1x$1" -alpha off -strip \
    -define png:exclude-chunks=date,time -define png:color-type=2 "PNG24:$2"
}

scaled 32 "$out/32x32.png"
scaled 128 "$out/128x128.png"
scaled 256 "$out/128x128@2x.png"

for size in 16 32 48 128 256 512; do
  scaled "$size" "$work/$size.png"
done
png2icns "$out/icon.icns" "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" \
  "$work/512.png" >/dev/null
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$out/icon.ico"
