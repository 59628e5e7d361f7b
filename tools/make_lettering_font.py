#!/usr/bin/env python3
"""Writes the lettering font of translated manga pages into the front-end build.

The page loads a TrueType file, /fonts/ComicNeue-Bold.ttf. Debian ships Comic Neue as OpenType
with PostScript outlines, so the cubic outlines are turned into quadratic TrueType glyphs here;
the licence travels beside the font.

Usage: make_lettering_font.py OUT_DIR
"""
import os
import shutil
import sys

from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

SOURCE = "/usr/share/fonts/opentype/comic-neue/ComicNeue-Bold.otf"
LICENCE = "/usr/share/doc/fonts-comic-neue/copyright"
# Largest distance, in font units, between a cubic curve and its quadratic replacement.
MAX_ERROR = 1.0


def to_truetype(source: str, target: str) -> None:
    font = TTFont(source)
    order = font.getGlyphOrder()
    glyphs = font.getGlyphSet()
    glyf = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = {}
    for name in order:
        pen = TTGlyphPen(glyphs)
        # PostScript outlines run counter-clockwise, TrueType ones clockwise.
        glyphs[name].draw(Cu2QuPen(pen, MAX_ERROR, reverse_direction=True))
        glyf[name] = pen.glyph()
    font["glyf"] = glyf
    font["loca"] = newTable("loca")

    maxp = font["maxp"]
    maxp.tableVersion = 0x00010000
    for field in ("maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs", "maxInstructionDefs",
                  "maxStackElements", "maxSizeOfInstructions", "maxComponentElements", "maxComponentDepth"):
        setattr(maxp, field, 1 if field == "maxZones" else 0)
    font["head"].glyphDataFormat = 0
    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = order
    for table in ("CFF ", "VORG"):
        if table in font:
            del font[table]
    font.sfntVersion = "\x00\x01\x00\x00"
    font.save(target)


def main() -> None:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    to_truetype(SOURCE, os.path.join(out, "ComicNeue-Bold.ttf"))
    shutil.copyfile(LICENCE, os.path.join(out, "ComicNeue-OFL.txt"))


if __name__ == "__main__":
    main()
