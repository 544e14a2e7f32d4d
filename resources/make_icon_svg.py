#!/usr/bin/env python3
"""Writes the scalable icon: the 32 x 32 window icon's drawing (make_pictures.sh) as SVG.

The same shapes in a 32 x 32 view box: the blue rounded square, the white "K" of DejaVu Sans
Bold at 22 pixels with its baseline at (4, 25), and the three light bars. ImageMagick fills
whole pixels from the first to the last coordinate given, so its "rectangle 23,8 26,10" is
the SVG rectangle x 23, y 8, 4 wide and 3 high, and its "roundrectangle 1,1 30,30 6,6" comes
out as a 30 x 30 square with a corner radius of 7. The "K" is written as its outline from the
font, so the icon does not depend on the fonts of the machine that shows it.

Usage: make_icon_svg.py FONT.ttf OUTPUT.svg
"""
import sys

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

BLUE = '#1f5fa8'
BAR = '#8fb8e8'
LETTER_PIXELS = 22
BASELINE = (4, 25)
BARS_Y = (8, 14, 20)


def letter_path(font_file):
    font = TTFont(font_file)
    glyphs = font.getGlyphSet()
    scale = LETTER_PIXELS / font['head'].unitsPerEm
    pen = SVGPathPen(glyphs, ntos=lambda v: ('%.3f' % v).rstrip('0').rstrip('.'))
    # Font units grow upwards from the baseline; the view box grows downwards.
    placed = TransformPen(pen, (scale, 0, 0, -scale, BASELINE[0], BASELINE[1]))
    glyphs[font.getBestCmap()[ord('K')]].draw(placed)
    return pen.getCommands()


def main():
    bars = ''.join(f'<rect x="23" y="{y}" width="4" height="3"/>' for y in BARS_Y)
    svg = (
        '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">\n'
        '  <title>Kalvenor</title>\n'
        f'  <rect x="1" y="1" width="30" height="30" rx="7" fill="{BLUE}"/>\n'
        f'  <path fill="#fff" d="{letter_path(sys.argv[1])}"/>\n'
        f'  <g fill="{BAR}">{bars}</g>\n'
        '</svg>\n')
    with open(sys.argv[2], 'w', encoding='ascii') as out:
        out.write(svg)


if __name__ == '__main__':
    main()
