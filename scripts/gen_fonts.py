#!/usr/bin/env python3
"""Generates firmware/lib/font_glyphs.cpp, the glyph tables of the OLED screen's three fonts.

The designs are the "misc-fixed" fonts of the X Window System, which their authors placed in
the public domain ("Public domain font.  Share and enjoy.", font-misc-misc/COPYING). Debian
ships them in the package xfonts-base as compiled PCF files; this script reads those files
directly, so nothing but that package and Python is needed to regenerate the tables:

    apt-get install xfonts-base
    python3 scripts/gen_fonts.py [--fonts DIR] [--output FILE]

| font         | cell  | source file      | how it is fitted                              |
|--------------|-------|------------------|-----------------------------------------------|
| FONT_MIREL8  | 5 x 8 | 5x8.pcf.gz       | as it is                                      |
| FONT_MIREL10 | 6 x 10| 6x10.pcf.gz      | as it is                                      |
| FONT_MIREL14 | 9 x 14| 9x15.pcf.gz      | the cell's top row is dropped: no printable   |
|              |       |                  | ASCII glyph uses it (checked below)           |

Each glyph is stored as `width` 16-bit column words, left to right; in a word bit 0 is the
glyph's bottom row and bit height - 1 its top row. Characters 32 to 126 only.
The generated file is committed: the firmware build does not need this script.
"""
import argparse
import gzip
import os
import struct
import sys

FIRST, LAST = 32, 126

# (enumerator, table name, source file, width, height, rows dropped at the top of the cell)
FONTS = [
    ("FONT_MIREL8", "font_mirel8", "5x8.pcf.gz", 5, 8, 0),
    ("FONT_MIREL10", "font_mirel10", "6x10.pcf.gz", 6, 10, 0),
    ("FONT_MIREL14", "font_mirel14", "9x15.pcf.gz", 9, 14, 1),
]

PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8
PCF_ACCELERATORS = 1 << 1
PCF_COMPRESSED_METRICS = 0x100
PCF_BYTE_MASK = 1 << 2  # set: most significant byte first
PCF_BIT_MASK = 1 << 3   # set: most significant bit first


class PcfError(Exception):
    pass


class Pcf:
    """The parts of a PCF font file needed to rasterise its glyphs."""

    def __init__(self, data):
        if data[:4] != b"\x01fcp":
            raise PcfError("not a PCF font")
        count, = struct.unpack_from("<i", data, 4)
        self.data = data
        self.tables = {}
        for i in range(count):
            kind, fmt, size, offset = struct.unpack_from("<iiii", data, 8 + 16 * i)
            self.tables[kind] = (fmt, offset)
        self.metrics = self._metrics()
        self.bitmaps = self._bitmaps()
        self.encoding = self._encodings()
        self.ascent, self.descent = self._accelerators()

    def _table(self, kind):
        if kind not in self.tables:
            raise PcfError(f"table {kind:#x} missing")
        _, offset = self.tables[kind]
        fmt, = struct.unpack_from("<i", self.data, offset)
        endian = ">" if fmt & PCF_BYTE_MASK else "<"
        return fmt, offset + 4, endian

    def _metrics(self):
        fmt, pos, e = self._table(PCF_METRICS)
        metrics = []
        if fmt & PCF_COMPRESSED_METRICS:
            n, = struct.unpack_from(e + "h", self.data, pos)
            pos += 2
            for i in range(n):
                lsb, rsb, width, asc, desc = (b - 0x80 for b in self.data[pos + 5 * i:pos + 5 * i + 5])
                metrics.append((lsb, rsb, width, asc, desc))
        else:
            n, = struct.unpack_from(e + "i", self.data, pos)
            pos += 4
            for i in range(n):
                metrics.append(struct.unpack_from(e + "hhhhh", self.data, pos + 12 * i))
        return metrics

    def _bitmaps(self):
        fmt, pos, e = self._table(PCF_BITMAPS)
        n, = struct.unpack_from(e + "i", self.data, pos)
        offsets = struct.unpack_from(e + f"{n}i", self.data, pos + 4)
        pad = fmt & 3
        base = pos + 4 + 4 * n + 16  # after the four bitmap sizes (one per padding)
        if fmt & (3 << 4):
            raise PcfError("scan units other than bytes are not handled")
        self.msb_first = bool(fmt & PCF_BIT_MASK)
        self.row_pad = 1 << pad
        return [base + off for off in offsets]

    def _encodings(self):
        _, pos, e = self._table(PCF_BDF_ENCODINGS)
        min2, max2, min1, max1, _default = struct.unpack_from(e + "hhhhh", self.data, pos)
        cols = max2 - min2 + 1
        count = cols * (max1 - min1 + 1)
        indices = struct.unpack_from(e + f"{count}H", self.data, pos + 10)
        table = {}
        for i, glyph in enumerate(indices):
            if glyph != 0xFFFF:
                table[((min1 + i // cols) << 8) | (min2 + i % cols)] = glyph
        return table

    def _accelerators(self):
        kind = PCF_BDF_ACCELERATORS if PCF_BDF_ACCELERATORS in self.tables else PCF_ACCELERATORS
        _, pos, e = self._table(kind)
        ascent, descent = struct.unpack_from(e + "ii", self.data, pos + 8)
        return ascent, descent

    def cell(self, code):
        """The glyph of `code` as rows (top first) of booleans over the font's cell."""
        if code not in self.encoding:
            raise PcfError(f"character {code} missing")
        glyph = self.encoding[code]
        lsb, rsb, width, asc, desc = self.metrics[glyph]
        height = self.ascent + self.descent
        rows = [[False] * width for _ in range(height)]
        stride = ((rsb - lsb + 7) // 8 + self.row_pad - 1) // self.row_pad * self.row_pad
        start = self.bitmaps[glyph]
        for j in range(asc + desc):
            y = self.ascent - asc + j
            for i in range(rsb - lsb):
                byte = self.data[start + j * stride + i // 8]
                bit = (byte >> (7 - i % 8)) & 1 if self.msb_first else (byte >> (i % 8)) & 1
                x = lsb + i
                if bit and 0 <= y < height and 0 <= x < width:
                    rows[y][x] = True
                elif bit:
                    raise PcfError(f"character {code}: ink outside the cell")
        return rows


def glyph_words(pcf, code, width, height, drop_top):
    rows = pcf.cell(code)
    if len(rows[0]) != width or len(rows) - drop_top != height:
        raise PcfError(f"character {code}: cell {len(rows[0])}x{len(rows)} does not fit {width}x{height}")
    if any(any(row) for row in rows[:drop_top]):
        raise PcfError(f"character {code}: ink on a dropped row")
    rows = rows[drop_top:]
    words = []
    for x in range(width):
        word = 0
        for y in range(height):
            if rows[y][x]:
                word |= 1 << (height - 1 - y)  # bit 0 is the bottom row
        words.append(word)
    return words


def generate(font_dir):
    out = ["// Generated by scripts/gen_fonts.py from the public-domain misc-fixed fonts of the X Window",
           "// System (Debian package xfonts-base). Do not edit: change the script and run it again.",
           '#include "lib/font.hpp"',
           "",
           "namespace qx {",
           ""]
    for enum, name, source, width, height, drop in FONTS:
        with gzip.open(os.path.join(font_dir, source), "rb") as f:
            pcf = Pcf(f.read())
        out.append(f"// {enum}: {width} x {height}, from {source}; one line per character.")
        out.append(f"const uint16_t {name}[{(LAST - FIRST + 1) * width}] = {{")
        for code in range(FIRST, LAST + 1):
            words = glyph_words(pcf, code, width, height, drop)
            text = ", ".join(f"0x{w:04x}" for w in words)
            shown = {32: "space", 92: "backslash"}.get(code, chr(code))
            out.append(f"    {text}, // {code} {shown}")
        out.append("};")
        out.append("")
    out.append("} // namespace qx")
    return "\n".join(out) + "\n"


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fonts", default="/usr/share/fonts/X11/misc",
                        help="folder of the misc-fixed PCF files (xfonts-base)")
    parser.add_argument("--output", default=os.path.join(here, "..", "firmware", "lib", "font_glyphs.cpp"))
    args = parser.parse_args(argv)
    try:
        text = generate(args.fonts)
    except (OSError, PcfError) as err:
        print(f"gen_fonts: {err}", file=sys.stderr)
        return 2
    with open(args.output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
