#!/usr/bin/env bash
# Draws shell-ui/logo.webp: a 226 x 60 mark and wordmark on a transparent ground, lossy WebP
# with alpha and an sRGB ICC profile. Needs Debian's imagemagick, webp and libgs-common (the
# profile) and fonts-dejavu-core. Run it from anywhere; it writes beside itself.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
profile=/usr/share/color/icc/ghostscript/srgb.icc

# The mark: a rounded square in the page's orange-to-pink gradient with a white "T".
convert -size 52x52 -define gradient:direction=SouthEast gradient:'#f97316-#ec4899' "$work/grad.png"
convert -size 52x52 xc:none -fill white -draw 'roundrectangle 0,0 51,51 13,13' "$work/mask.png"
convert "$work/grad.png" -alpha set "$work/mask.png" -compose DstIn -composite -compose Over \
  -fill white -draw 'roundrectangle 13,13 39,20 3,3' -draw 'roundrectangle 22,13 30,40 3,3' \
  "$work/mark.png"

# The wordmark, filled with the same gradient so it reads on light and dark cards.
convert -background none -fill white -font "$font" -pointsize 31 label:'Ternivaldo' -trim +repage "$work/word_mask.png"
read -r ww wh < <(identify -format '%w %h\n' "$work/word_mask.png")
convert -size "${ww}x${wh}" -define gradient:direction=East gradient:'#f97316-#ec4899' "$work/word_grad.png"
convert "$work/word_grad.png" -alpha set "$work/word_mask.png" -compose DstIn -composite "$work/word.png"

convert -size 226x60 xc:none \
  "$work/mark.png" -geometry +2+4 -composite \
  \( "$work/word.png" -resize '164x40>' \) -gravity west -geometry +60+0 -composite \
  -strip "$work/logo.png"
cwebp -quiet -q 90 -alpha_q 100 "$work/logo.png" -o "$work/logo.webp"
webpmux -set icc "$profile" "$work/logo.webp" -o "$here/logo.webp" >/dev/null
