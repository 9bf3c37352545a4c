#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_filter_proc: the detection rule's edge cases,
the preview's edge cases and the maxima rule, in the layout of filter_input.h."""
import os
import struct
import sys

G, T, U, Z, K = (1000, 100, -100), (3000, -500, 700), (2000, 300, 300), (0, 5, 0), None
PALETTE_INDEX = {K: 0, G: 4, T: 5, U: 6, Z: 7}


def track(value, side, maximum):
    if value - 1 < side + 3:
        return value - 1
    return 0x8000 | ((value - 1) % maximum)


def seed(w, h, max_w, max_h, tracks, pixels, check=0, saving=False, ones=False):
    x, y, tw, th = tracks
    header = bytes([w, h, max_w - w, max_h - h])
    header += struct.pack("<HHHH", track(x, w, 1920), track(y, h, 1080),
                          track(tw, w, 1920), track(th, h, 1080))
    header += bytes([(check & 3) | (4 if saving else 0) | (8 if ones else 0), 4])
    for colour in (G, T, U, Z):
        header += struct.pack("<hhh", *colour)
    body = [PALETTE_INDEX[G]] * (max_w * max_h)
    for (column, row), value in pixels.items():
        body[row * max_w + column] = PALETTE_INDEX[value]
    return header + bytes(body)


def diagonal(value, first, last):
    return {(i, i): value for i in range(first, last + 1)}


S = (1, 1, 4, 4)
L = (1, 1, 18, 18)
cases = {
    "one_glyph_pixel": seed(6, 6, 6, 6, S, {(2, 2): T, (3, 3): K}),
    "vertical_stroke": seed(6, 6, 6, 6, S, {(2, 1): T, (2, 2): T, (2, 3): T,
                                            (3, 2): K, (3, 3): K, (3, 4): K}),
    "run_of_13": seed(20, 20, 20, 20, L, {**diagonal(T, 1, 13), (14, 14): K}),
    "run_of_14": seed(20, 20, 20, 20, L, {**diagonal(T, 1, 14), (15, 15): K}),
    "two_colours": seed(6, 6, 6, 6, S, {(1, 1): T, (2, 2): U, (3, 3): K}),
    "zero_luma_start": seed(6, 6, 6, 6, S, {(2, 2): Z, (3, 3): K}),
    "shadow_outside": seed(8, 8, 8, 8, (1, 1, 3, 4), {(3, 2): T, (4, 3): K, (2, 4): T, (3, 5): K}),
    "end_in_spare_column": seed(6, 8, 8, 8, (1, 1, 5, 6), {(4, 1): T, (5, 2): T, (6, 3): K}),
    "spare_columns_black": seed(6, 8, 8, 8, (1, 1, 5, 6),
                                {(c, r): K for c in (6, 7) for r in range(8)}),
    "run_into_next_row": seed(6, 8, 6, 8, (1, 1, 5, 6), {(4, 1): T, (5, 2): T, (0, 4): K}),
    "end_beyond_buffer": seed(6, 6, 6, 6, S, {(2, 4): T, (3, 5): T}),
    "end_in_spare_row": seed(6, 6, 6, 7, S, {(2, 4): T, (3, 5): T, (4, 6): K}),
    "end_is_last_pixel": seed(6, 6, 6, 6, S, {(3, 3): T, (4, 4): T, (5, 5): K}),
    "preview_box": seed(7, 6, 7, 6, (2, 2, 3, 2), {(3, 3): T, (4, 4): K}, check=1),
    "preview_saving": seed(7, 6, 7, 6, (2, 2, 3, 2), {(3, 3): T, (4, 4): K}, check=1, saving=True),
    "preview_right_edge": seed(8, 8, 8, 8, (8, 2, 5, 3), {}, check=1),
    "preview_origin_beyond": seed(8, 8, 10, 9, (1920, 1080, 1920, 1080), {}, check=1),
    "maxima_all_ones": seed(16, 12, 16, 12, (1, 1, 14, 10), {(5, 5): T, (6, 6): K}, ones=True),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                          "corpus", "filter_proc")
os.makedirs(out, exist_ok=True)
for name, data in cases.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
