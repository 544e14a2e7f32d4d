#!/usr/bin/env bash
# Draws the desktop's icons of Kalvenor (hicolor theme) from the window icon's design. The
# outputs are committed, so building and packaging need none of these tools; run this only to
# change them (make_pictures.sh runs it after drawing app_icon.ico). Needs ImageMagick,
# rsvg-convert, Python's fontTools and the DejaVu fonts (scripts/install-deps.sh --pictures).
#   kalvenor.svg              the scalable icon: make_pictures.sh's icon drawing as SVG
#   kalvenor-32.png           the window icon itself, app_icon.ico's 16 colours and mask
#   kalvenor-{48,64,128,256}.png  kalvenor.svg rendered at those sizes
set -euo pipefail
cd "$(dirname "$0")"

bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
png_options=(-strip -define 'png:exclude-chunks=date,time')

/usr/bin/python3 make_icon_svg.py "$bold" kalvenor.svg
convert app_icon.ico "${png_options[@]}" PNG32:kalvenor-32.png
for size in 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" kalvenor.svg -o "kalvenor-$size.png"
done

# The SVG copies the drawing's shapes by hand; make sure it still shows the window icon. At
# 32 pixels, both on white, the two differ only by the icon's 16-colour rounding (about 2 %
# RMSE); a letter or a bar out of place by one pixel gives 8 % and more.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rsvg-convert -w 32 -h 32 kalvenor.svg -o "$work/svg32.png"
convert "$work/svg32.png" -background white -flatten "$work/a.png"
convert kalvenor-32.png -background white -flatten "$work/b.png"
# compare exits 1 whenever the pictures differ at all.
difference=$( (compare -metric RMSE "$work/a.png" "$work/b.png" null: 2>&1 || true) | sed 's/.*(\(.*\))/\1/')
if ! awk -v d="$difference" 'BEGIN { exit !(d < 0.04) }'; then
    echo "kalvenor.svg no longer matches app_icon.ico (RMSE $difference)" >&2
    exit 1
fi
echo "kalvenor.svg matches app_icon.ico at 32 pixels (RMSE $difference)"
