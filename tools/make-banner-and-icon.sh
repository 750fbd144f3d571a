#!/usr/bin/env bash
# Regenerates src/app/res/banner.bmp (186x77, 24-bit BMP3) and src/app/res/Calvenor_System.ico
# (16/32/48/64 px, 32-bit) with ImageMagick; needs fonts-dejavu-core.
# Usage: tools/make-banner-and-icon.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
res="$root/src/app/res"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
if [[ ! -f "$font" ]]; then
    echo "make-banner-and-icon.sh: $font missing; install fonts-dejavu-core" >&2
    exit 1
fi

# One palette for both pictures: deep slate blue into steel blue, white lettering.
dark='#1E3A56'
light='#3F7FA6'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Banner: horizontal gradient, two faint rings on the right, the name, and a thin pale rule
# along the bottom edge that separates it from the grey window background.
convert -size 186x77 -define gradient:direction=east "gradient:$dark-$light" \
    -fill none -stroke 'rgba(255,255,255,0.10)' -strokewidth 10 \
    -draw 'circle 170,38 170,84' \
    -stroke 'rgba(255,255,255,0.07)' -strokewidth 6 \
    -draw 'circle 170,38 170,62' \
    -stroke none -fill 'rgba(0,0,0,0.25)' -font "$font" -pointsize 25 \
    -gravity west -annotate +15+1 'Calvenor' \
    -fill white -annotate +14+0 'Calvenor' \
    -gravity northwest -fill 'rgba(255,255,255,0.55)' -draw 'rectangle 0,75 185,76' \
    -alpha off -type TrueColor -depth 8 -compress None \
    "BMP3:$res/banner.bmp"

# Icon master at 256 px: rounded square in the banner gradient carrying a white "C", a ring
# with a 90 degree wedge cut away on the right.
convert -size 256x256 -define gradient:direction=southeast "gradient:$light-$dark" \
    \( -size 256x256 xc:none -fill white -draw 'roundrectangle 8,8 247,247 48,48' \) \
    -compose CopyOpacity -composite -compose Over \
    \( -size 256x256 xc:none -fill none -stroke white -strokewidth 44 -draw 'circle 128,128 128,66' \
    \( -size 256x256 xc:none -stroke none -fill black -draw 'polygon 128,128 256,0 256,256' \) \
    -compose DstOut -composite \) \
    -compose Over -composite \
    "$work/master.png"

for size in 16 32 48 64; do
    convert "$work/master.png" -filter Lanczos -resize "${size}x${size}" \
        -alpha on -type TrueColorAlpha -depth 8 "PNG32:$work/icon-$size.png"
done

# Write each frame as an uncompressed 32-bit DIB so every Windows version reads it.
convert "$work/icon-16.png" "$work/icon-32.png" "$work/icon-48.png" "$work/icon-64.png" \
    "ICO:$res/Calvenor_System.ico"
