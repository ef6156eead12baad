#!/usr/bin/env bash
# Renders the project icon (packaging/vexlo-chat.svg) into the PNG sizes the windows carry and the
# .ico of the Windows programs, in packaging/icons/. The results are committed; run this again
# after changing the SVG. Needs rsvg-convert (librsvg2-bin) and icotool (icoutils).
set -euo pipefail
cd "$(dirname "$0")/.."
out=packaging/icons
mkdir -p "$out"
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" packaging/vexlo-chat.svg -o "$out/vexlo-chat-$size.png"
done
icotool -c -o "$out/vexlo-chat.ico" "$out"/vexlo-chat-{16,32,48,256}.png
