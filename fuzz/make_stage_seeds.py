#!/usr/bin/env python3
"""Writes the seeds of fuzz_lossy_stage, fuzz_ring_fill, fuzz_text_finder and
fuzz_options into fuzz/corpus/<target without fuzz_>/.

The pictures are laid out as fuzz/picture_input.h reads them: a count of extra
palette colours, then one palette index a pixel. Each shows shadowed text (white
or yellow strokes with a one-pixel black shadow down-right) on the backgrounds
natural marks come from: flat grey, a dark area, a letterbox edge.
    python3 fuzz/make_stage_seeds.py [CORPUS_DIR]
"""
import os
import sys

BLACK, NEAR_BLACK, WHITE, YELLOW, DARK, GREY = range(6)

# Strokes of three glyphs, 5 x 7 each: "A", "7", "E"; text is "A7EA7".
GLYPHS = [
    [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    ["#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."],
    ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
]


def picture(w, h, background, text_at=None, colour=WHITE, letterbox=0):
    rows = [[background] * w for _ in range(h)]
    for y in range(min(letterbox, h)):
        rows[y] = [BLACK] * w
    if text_at is not None:
        left, top = text_at
        strokes = set()
        for index, glyph in enumerate(GLYPHS + GLYPHS[:2]):
            for gy, line in enumerate(glyph):
                for gx, cell in enumerate(line):
                    if cell == "#":
                        strokes.add((left + index * 7 + gx, top + gy))
        for x, y in strokes:
            if (x + 1, y + 1) not in strokes and x + 1 < w and y + 1 < h:
                rows[y + 1][x + 1] = BLACK
        for x, y in strokes:
            if x < w and y < h:
                rows[y][x] = colour
    return rows


def marks_of(rows, rect):
    """One bit a pixel of rect: set on text pixels whose shadow lies down-right."""
    x0, y0, x1, y1 = rect
    bits = []
    for y in range(y0, y1):
        for x in range(x0, x1):
            text = rows[y][x] in (WHITE, YELLOW)
            shadowed = y + 1 < len(rows) and x + 1 < len(rows[0]) and rows[y + 1][x + 1] == BLACK
            bits.append(1 if text and shadowed else 0)
    out = bytearray()
    for start in range(0, len(bits), 8):
        byte = 0
        for offset, bit in enumerate(bits[start:start + 8]):
            byte |= bit << offset
        out.append(byte)
    return bytes(out)


def rect_bytes(w, h, rect):
    x0, y0, x1, y1 = rect
    return bytes([x0, y0, (x1 - x0 - 1) % (w - x0), (y1 - y0 - 1) % (h - y0)])


def picture_bytes(rows, extras=()):
    out = bytearray([len(extras)])
    for colour in extras:
        out += bytes(colour)
    for row in rows:
        out += bytes(row)
    return bytes(out)


def stage_seeds():
    seeds = {}
    cases = [
        ("text_on_grey", 40, 12, GREY, (2, 2), WHITE, 0, (0, 0, 40, 12), 10, 0),
        ("text_on_dark", 40, 12, DARK, (2, 3), YELLOW, 0, (1, 1, 38, 12), 4, 1),
        ("letterbox_edge", 40, 14, GREY, (3, 5), WHITE, 3, (0, 0, 40, 14), 64, 2),
        ("rect_at_corner", 24, 10, GREY, (1, 1), WHITE, 0, (20, 7, 24, 10), 10, 4),
        ("tiny", 2, 2, GREY, None, WHITE, 0, (0, 0, 2, 2), 1, 6),
    ]
    for name, w, h, background, text_at, colour, letterbox, rect, tolerance, flags in cases:
        rows = picture(w, h, background, text_at, colour, letterbox)
        data = bytes([w - 1, h - 1, 0x21]) + rect_bytes(w, h, rect)
        data += bytes([tolerance - 1, flags]) + marks_of(rows, rect) + picture_bytes(rows)
        seeds[name] = data
    return seeds


def fill_seeds():
    seeds = {}
    cases = [
        ("stroke_hole", 40, 12, GREY, (2, 2), WHITE, (0, 0, 40, 12), 0),
        ("hole_at_edges_alpha", 24, 10, DARK, (0, 0), YELLOW, (0, 0, 24, 10), 1),
        ("quick_form", 40, 12, GREY, (2, 2), WHITE, (1, 1, 39, 11), 2),
    ]
    for name, w, h, background, text_at, colour, rect, flags in cases:
        rows = picture(w, h, background, text_at, colour)
        extras = [(200, 60, 40), (40, 90, 200)]
        # Stripes of the extra colours behind the text, for lines to follow.
        for y in range(h):
            for x in range(w):
                if rows[y][x] == background and (x + y) // 3 % 2 == 0:
                    rows[y][x] = 6 + (x // 5) % 2
        data = bytes([w - 1, h - 1, flags]) + rect_bytes(w, h, rect)
        data += marks_of(rows, rect) + picture_bytes(rows, extras)
        seeds[name] = data
    return seeds


def finder_seeds():
    seeds = {}
    w, h = 48, 24
    for name, background, tolerance, mode in [
        ("exact_text", GREY, 0, 1),
        ("tolerant_text_alpha", DARK, 10, 3),
    ]:
        rows = picture(w, h, background, (2, 2), WHITE)
        lower = picture(w, h, background, (20, 13), YELLOW)
        rows = rows[:12] + lower[12:]
        seeds[name] = bytes([mode, w - 1, h - 1, 4, tolerance]) + picture_bytes(rows)
    # Counts: a block of text marks in every frame, with shadows, and specks.
    for name, frames, margin in [("counts_one_frame", 1, 4), ("counts_many_frames", 120, 250)]:
        rows = picture(w, h, GREY, (4, 4), WHITE)
        counts = bytearray()
        for y in range(h):
            for x in range(w):
                if rows[y][x] == WHITE:
                    counts.append(frames % 128)
                elif rows[y][x] == BLACK:
                    counts.append(0x80)
                else:
                    counts.append(1 if (x * 7 + y * 3) % 23 == 0 else 0)
        seeds[name] = bytes([0, w - 1, h - 1, margin, frames - 1]) + bytes(counts)
    return seeds


def options_seeds():
    command_lines = [
        ["--rect", "10,20,300,40", "in.mkv", "out.mkv"],
        ["--rect=auto", "--margin", "8", "--from", "1:02.5", "--to", "01:03:04.25", "in.mp4", "out.mp4"],
        ["--find", "--tolerance", "12", "in.png", "found.png"],
        ["--rect", "all", "--crf", "18.5", "--preset", "veryslow", "--tolerant", "in.mkv", "out.mp4"],
        ["--preview", "--time", "12.000001", "in.mkv", "frame.png"],
        ["--rect", "0,0,1,1", "--frame", "3", "--exact", "--no-subtitles", "--overwrite",
         "--quiet", "--module", "./Pelloran.auf", "--", "-in.png", "out.png"],
        ["--help"],
        ["--version"],
    ]
    return {
        "line%d" % index: b"\0".join(argument.encode() for argument in line)
        for index, line in enumerate(command_lines)
    }


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    for target, seeds in [
        ("lossy_stage", stage_seeds()),
        ("ring_fill", fill_seeds()),
        ("text_finder", finder_seeds()),
        ("options", options_seeds()),
    ]:
        directory = os.path.join(corpus, target)
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as seed:
                seed.write(data)


if __name__ == "__main__":
    main()
