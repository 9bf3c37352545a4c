#!/usr/bin/python3
"""Measures how well `pelloran` erases shadowed text from lossy frames.

Each case is a real photo (scikit-image's packaged data) with a few lines of a
chat log drawn on it in a TTF font without anti-aliasing, every glyph pixel
with a pure black shadow pixel one down and one right. The clean photo and the
photo with text are encoded alike (H.264, HEVC, JPEG), both are decoded by
pelloran_decode_frame (the command's own converter), and the command's output
for the text clip is compared with the decoded clean clip. See README.md.
"""

import argparse
import concurrent.futures
import fnmatch
import hashlib
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field

import numpy as np
from PIL import Image, ImageDraw, ImageFont

try:
    import cv2
except ImportError:  # reported when the oracle row is needed, with the package to install
    cv2 = None

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"

# A pixel counts as visibly different when its largest channel difference is over this.
VISIBLE_STEP = 24
# Pixels farther than this (Chebyshev distance) from any text or shadow pixel are "far".
FAR_DISTANCE = 3
# Margin around the text and its shadow that makes the rectangle.
RECT_MARGIN = 6

# ----------------------------------------------------------------------------
# Fonts and text


FONT_FILES = {
    "DejaVuSans": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "DejaVuSansMono": "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "LiberationSans": "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "LiberationSerif": "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "LiberationMono": "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
    "NotoSans": "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "IPAGothic": "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
}

LOG = [
    "[21:04] <Arden> anyone up for the raid tonight?",
    "[21:04] Mira joined the party.",
    "[21:05] You receive loot: Ember Shard x3",
    "[21:05] <Tobias> gg wp, that boss was brutal",
    "[21:06] Kestrel has been slain by a Cave Troll!",
    "[21:06] Quest updated: Find the lost caravan (2/5)",
    "[21:07] <Guild> Vera: meeting at the north gate",
    "> /roll 100 -> 73",
    "HP 1240/1500  MP 310/420  XP +85",
    "[21:08] <Arden> brb, getting coffee",
]

# A Japanese game log: a timestamp column, then messages with full-width
# punctuation (colons, brackets, the ideographic comma and full stop) whose
# wide side bearings leave gaps of 15-20 px after "]" and around them.
CJK_LOG = [
    "[21:04] アルデン：今夜のレイドに行く人いる？",
    "[21:04] ミラがパーティーに参加しました。",
    "[21:05] 戦利品：「残り火の欠片」×３",
    "[21:05] トビアス：おつかれ、あのボス強かった",
    "[21:06] ケストレルは洞窟トロルに倒された！",
    "[21:06] 依頼更新：失われた隊商を探せ（２/５）",
]


def cjk_lines(first, count, colours):
    return [(CJK_LOG[(first + i) % len(CJK_LOG)], colours[i % len(colours)]) for i in range(count)]


WHITE = (255, 255, 255)
YELLOW = (255, 230, 80)
CYAN = (100, 220, 255)
LIGHT_GREEN = (150, 255, 120)
PINK = (255, 150, 210)
ORANGE = (255, 170, 60)
DARK_BLUE = (20, 40, 160)
DARK_RED = (150, 20, 20)
DARK_GREEN = (20, 110, 30)
PURPLE = (90, 20, 120)

BRIGHT = [WHITE, YELLOW, CYAN, LIGHT_GREEN, PINK, ORANGE]
DARK = [DARK_BLUE, DARK_RED, DARK_GREEN, PURPLE]


def log_lines(first, count, colours):
    return [(LOG[(first + i) % len(LOG)], colours[i % len(colours)]) for i in range(count)]


# ----------------------------------------------------------------------------
# Backgrounds: scikit-image's photos, cropped to even sizes


def load_photo(name):
    path = os.path.join(SKIMAGE_DATA, name)
    if not os.path.exists(path):
        raise SystemExit(f"measure.py: {path} is missing (install python3-skimage)")
    return np.asarray(Image.open(path).convert("RGB"))


def crop(image, x, y, w, h):
    if y + h > image.shape[0] or x + w > image.shape[1]:
        raise ValueError(f"crop {x},{y},{w},{h} outside a {image.shape[1]}x{image.shape[0]} photo")
    return np.ascontiguousarray(image[y : y + h, x : x + w])


def tint(image, factors):
    """Gives a grey texture a colour, so chroma is as busy as in a real scene."""
    tinted = image.astype(np.float32) * np.array(factors, dtype=np.float32)
    return np.clip(np.rint(tinted), 0, 255).astype(np.uint8)


def resized(image, w, h):
    return np.asarray(Image.fromarray(image).resize((w, h), Image.LANCZOS))


def letterboxed(picture, top, bottom):
    h, w, _ = picture.shape
    frame = np.zeros((top + h + bottom, w, 3), dtype=np.uint8)
    frame[top : top + h] = picture
    return frame


def with_black_panel(image, x, y, w, h):
    image = image.copy()
    image[y : y + h, x : x + w] = 0
    return image


# ----------------------------------------------------------------------------
# Cases


@dataclass
class Case:
    name: str
    about: str
    background: callable  # () -> HxWx3 uint8, even sizes
    font: str
    size: int
    lines: list  # [(text, (r, g, b))]
    # Where the top-left corner of the glyphs' tight box goes; a callable gets
    # (frame height, frame width, block height, block width).
    place: object
    tags: list = field(default_factory=list)


def _cases():
    def astronaut():
        return load_photo("astronaut.png")

    def chelsea():
        return crop(load_photo("chelsea.png"), 0, 0, 450, 300)

    def coffee():
        return load_photo("coffee.png")

    def rocket():
        return crop(load_photo("rocket.jpg"), 0, 0, 640, 426)

    def camera():
        return load_photo("camera.png")

    def grass():
        return tint(load_photo("grass.png"), (0.75, 1.0, 0.55))

    def gravel():
        return tint(load_photo("gravel.png"), (1.05, 0.95, 0.8))

    def brick():
        return tint(load_photo("brick.png"), (1.15, 0.75, 0.6))

    def garage_panel():
        garage = crop(load_photo("motorcycle_left.png"), 50, 10, 640, 480)
        return with_black_panel(garage, 0, 330, 230, 150)

    def hubble():
        return crop(load_photo("hubble_deep_field.jpg"), 180, 200, 640, 480)

    def garage_letterbox():
        return letterboxed(crop(load_photo("motorcycle_left.png"), 50, 70, 640, 360), 60, 60)

    def astronaut_letterbox():
        return letterboxed(crop(load_photo("astronaut.png"), 0, 64, 512, 384), 64, 64)

    def retina():
        return crop(resized(load_photo("retina.jpg"), 520, 520), 20, 20, 480, 480)

    # The letterbox cases put the log against the band: its first glyph row is
    # the first picture row below a top band, or its lines cross into a bottom band.
    def below_top_band(band):
        return lambda h, w, bh, bw: (8, band)

    def across_bottom_band(band, inside):
        return lambda h, w, bh, bw: (10, h - band - bh + inside)

    return [
        Case("astronaut", "flag and wall, mixed texture; bright text", astronaut, "DejaVuSans", 14,
             log_lines(0, 5, BRIGHT), (6, 8), ["textured", "smooth", "bright"]),
        Case("chelsea_dark", "cat fur; dark text", chelsea, "LiberationSerif", 16,
             log_lines(1, 4, DARK), (10, 150), ["textured", "dark"]),
        Case("coffee_wood", "wood grain and saucer; bright text", coffee, "NotoSans", 13,
             log_lines(2, 6, BRIGHT), (8, 276), ["textured", "bright"]),
        Case("rocket_sky", "smooth night sky; bright text", rocket, "LiberationSans", 12,
             log_lines(3, 5, BRIGHT), (140, 20), ["smooth", "bright"]),
        Case("camera_sky", "smooth light sky; dark text", camera, "LiberationMono", 15,
             log_lines(4, 4, DARK), (56, 14), ["smooth", "dark"]),
        Case("grass_mono", "grass texture; bright small mono text", grass, "DejaVuSansMono", 11,
             log_lines(5, 7, BRIGHT), (12, 200), ["textured", "bright"]),
        Case("gravel_dark", "gravel texture; dark text", gravel, "LiberationSans", 18,
             log_lines(6, 4, DARK), (8, 300), ["textured", "dark"]),
        Case("brick_large", "brick wall; large bright text", brick, "DejaVuSans", 20,
             log_lines(7, 4, BRIGHT), (10, 20), ["textured", "bright"]),
        Case("black_panel", "log over a pure black chat panel and the garage floor", garage_panel,
             "LiberationSans", 15, log_lines(8, 6, BRIGHT[:3] + [DARK_BLUE] + BRIGHT[3:]),
             (8, 348), ["black", "textured", "bright", "dark"]),
        Case("hubble", "near-black star field; bright text", hubble, "NotoSans", 14,
             log_lines(0, 6, BRIGHT), (20, 40), ["black", "bright"]),
        Case("letterbox_top", "first line touching a top letterbox band", garage_letterbox,
             "DejaVuSans", 16, log_lines(1, 5, [WHITE, YELLOW, DARK_RED, CYAN]),
             below_top_band(60), ["letterbox", "black", "bright", "dark"]),
        Case("letterbox_bottom", "lines crossing into a bottom letterbox band",
             astronaut_letterbox, "LiberationSerif", 14,
             log_lines(3, 5, [WHITE, ORANGE, DARK_BLUE, LIGHT_GREEN, PINK]),
             across_bottom_band(64, 38), ["letterbox", "black", "bright", "dark"]),
        Case("retina_smooth", "smooth orange fundus; dark and bright text", retina, "NotoSans", 17,
             log_lines(6, 4, [DARK_BLUE, WHITE, DARK_GREEN, YELLOW]), (40, 170),
             ["smooth", "dark", "bright"]),
        Case("cjk_night", "Japanese log over the near-black star field", hubble, "IPAGothic", 16,
             cjk_lines(0, 6, BRIGHT), (16, 60), ["cjk", "black", "bright"]),
        Case("cjk_letterbox", "Japanese log crossing into a bottom letterbox band",
             garage_letterbox, "IPAGothic", 15, cjk_lines(2, 5, [WHITE, YELLOW, CYAN, ORANGE]),
             across_bottom_band(60, 40), ["cjk", "letterbox", "black", "bright"]),
        Case("cjk_large", "large Japanese log over the black chat panel and the garage floor",
             garage_panel, "IPAGothic", 22, cjk_lines(3, 4, [WHITE, CYAN, YELLOW, LIGHT_GREEN]),
             (6, 340), ["cjk", "black", "textured", "bright"]),
    ]


CASES = _cases()

# ----------------------------------------------------------------------------
# Rendering


def render_lines(case, shape):
    """Glyph masks of the log's lines (one per line, all at their final place)."""
    h, w = shape
    font = ImageFont.truetype(FONT_FILES[case.font], case.size)
    ascent, descent = font.getmetrics()
    step = ascent + descent + 2
    # Draw at a provisional origin on a canvas large enough, then move the block so
    # the tight box of its glyphs starts where the case asks.
    pad = 4 * case.size
    canvas_h = step * len(case.lines) + 2 * pad
    masks = []
    widest = max(int(math.ceil(font.getlength(text))) for text, _ in case.lines)
    canvas_w = widest + 2 * pad
    for index, (text, _) in enumerate(case.lines):
        layer = Image.new("L", (canvas_w, canvas_h), 0)
        draw = ImageDraw.Draw(layer)
        draw.fontmode = "1"  # no anti-aliasing: every glyph pixel has the flat line colour
        draw.text((pad, pad + index * step), text, font=font, fill=255)
        masks.append(np.asarray(layer) > 127)
    union = np.logical_or.reduce(masks)
    rows = np.flatnonzero(union.any(axis=1))
    cols = np.flatnonzero(union.any(axis=0))
    top, left = rows[0], cols[0]
    block_h, block_w = rows[-1] - top + 1, cols[-1] - left + 1
    x, y = case.place(h, w, block_h, block_w) if callable(case.place) else case.place
    if x < 0 or y < 0 or x + block_w + 1 > w or y + block_h + 1 > h:
        raise SystemExit(f"measure.py: case {case.name}: the log ({block_w}x{block_h} at {x},{y}) "
                         f"does not fit its {w}x{h} frame")
    placed = []
    for mask in masks:
        frame_mask = np.zeros((h, w), dtype=bool)
        block = mask[top : top + block_h, left : left + block_w]
        frame_mask[y : y + block_h, x : x + block_w] = block
        placed.append(frame_mask)
    return placed


def shifted_down_right(mask):
    out = np.zeros_like(mask)
    out[1:, 1:] = mask[:-1, :-1]
    return out


def dilate(mask, radius):
    """Square dilation: true where a true pixel is within `radius` (Chebyshev)."""
    h, w = mask.shape
    padded = np.pad(mask, radius)
    out = np.zeros_like(mask)
    for dy in range(2 * radius + 1):
        for dx in range(2 * radius + 1):
            out |= padded[dy : dy + h, dx : dx + w]
    return out


def text_rectangle(mask, h, w):
    """Tight box of text and shadow plus the margin, kept one pixel inside the frame."""
    rows = np.flatnonzero(mask.any(axis=1))
    cols = np.flatnonzero(mask.any(axis=0))
    x0 = max(1, cols[0] - RECT_MARGIN)
    y0 = max(1, rows[0] - RECT_MARGIN)
    x1 = min(w - 2, cols[-1] + RECT_MARGIN)
    y1 = min(h - 2, rows[-1] + RECT_MARGIN)
    return int(x0), int(y0), int(x1 - x0 + 1), int(y1 - y0 + 1)


def prepare_case(case, work):
    folder = os.path.join(work, case.name)
    os.makedirs(folder, exist_ok=True)
    clean = case.background()
    h, w, _ = clean.shape
    if h % 2 or w % 2:
        raise SystemExit(f"measure.py: case {case.name}: {w}x{h} is not an even size")
    line_masks = render_lines(case, (h, w))
    glyphs = np.logical_or.reduce(line_masks)
    shadow_cast = shifted_down_right(glyphs)
    text = clean.copy()
    text[shadow_cast] = 0  # every shadow first, so no line's shadow covers a glyph
    for mask, (_, colour) in zip(line_masks, case.lines):
        text[mask] = colour
    shadow = shadow_cast & ~glyphs
    rect = text_rectangle(glyphs | shadow, h, w)

    save_png(os.path.join(folder, "clean.png"), clean)
    save_png(os.path.join(folder, "text.png"), text)
    save_png(os.path.join(folder, "text_mask.png"), glyphs.astype(np.uint8) * 255)
    save_png(os.path.join(folder, "shadow_mask.png"), shadow.astype(np.uint8) * 255)
    with open(os.path.join(folder, "case.json"), "w") as out:
        json.dump({"name": case.name, "about": case.about, "width": w, "height": h,
                   "font": case.font, "size": case.size, "rect": rect,
                   "lines": [{"text": t, "colour": c} for t, c in case.lines],
                   "text_pixels": int(glyphs.sum()), "shadow_pixels": int(shadow.sum()),
                   "tags": case.tags}, out, indent=1)
    return {"case": case, "folder": folder, "clean": clean, "text": text, "glyphs": glyphs,
            "shadow": shadow, "rect": rect}


# ----------------------------------------------------------------------------
# Encoding and decoding

BT709_LIMITED = ["-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                 "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                 "-color_range", "tv"]


@dataclass
class Encode:
    name: str
    about: str
    extension: str
    ffmpeg_args: list = None  # None: a JPEG written by libjpeg through Pillow
    jpeg_quality: int = 0


ENCODES = [
    Encode("x264_crf18", "H.264 libx264 crf 18, 4:2:0, BT.709 limited", "mkv",
           BT709_LIMITED + ["-c:v", "libx264", "-preset", "medium", "-crf", "18"]),
    Encode("x264_crf23", "H.264 libx264 crf 23, 4:2:0, BT.709 limited", "mkv",
           BT709_LIMITED + ["-c:v", "libx264", "-preset", "medium", "-crf", "23"]),
    Encode("x265_crf23", "HEVC libx265 crf 23, 4:2:0, BT.709 limited", "mkv",
           BT709_LIMITED + ["-c:v", "libx265", "-preset", "medium", "-crf", "23",
                            "-x265-params", "log-level=error"]),
    Encode("jpeg_q90", "JPEG quality 90, 4:2:0 (libjpeg through Pillow)", "jpg", None, 90),
]


def save_png(path, array):
    Image.fromarray(array).save(path, compress_level=1)


def load_png(path):
    return np.asarray(Image.open(path).convert("RGB"))


def run(command, what):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed (exit {result.returncode}): {shlex.join(command)}\n"
                           f"{result.stderr.strip()}")
    return result


def encode(source_png, target, encoding):
    if encoding.ffmpeg_args is None:
        Image.open(source_png).convert("RGB").save(target, quality=encoding.jpeg_quality,
                                                   subsampling=2)
        return
    run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source_png,
         "-frames:v", "1", *encoding.ffmpeg_args, target], "ffmpeg")


def file_digest(path):
    with open(path, "rb") as source:
        return hashlib.sha256(source.read()).hexdigest()


def reusable(key_path, key, products):
    if not all(os.path.exists(product) for product in products):
        return False
    try:
        with open(key_path) as stored:
            return stored.read() == key
    except FileNotFoundError:
        return False


# ----------------------------------------------------------------------------
# Metrics


def largest_difference(a, b):
    return np.abs(a.astype(np.int16) - b.astype(np.int16)).max(axis=2)


def rect_mask(rect, shape):
    x, y, w, h = rect
    mask = np.zeros(shape, dtype=bool)
    mask[y : y + h, x : x + w] = True
    return mask


def psnr(a, b, where):
    diff = a[where].astype(np.float64) - b[where].astype(np.float64)
    mse = float(np.mean(diff * diff)) if diff.size else 0.0
    return 99.0 if mse == 0 else 10 * math.log10(255.0 * 255.0 / mse)


def share(flags, where):
    count = int(where.sum())
    return float(flags[where].sum()) / count if count else 0.0


def score(output, clean_dec, text_dec, prepared, free_output=None):
    glyphs, shadow = prepared["glyphs"], prepared["shadow"]
    marked = glyphs | shadow
    inside = rect_mask(prepared["rect"], glyphs.shape)
    far_region = inside & ~dilate(marked, FAR_DISTANCE)
    to_clean = largest_difference(output, clean_dec)
    to_input = largest_difference(output, text_dec)
    row = {
        "visible": share(to_clean > VISIBLE_STEP, marked),
        "psnr": psnr(output, clean_dec, inside),
        "outside": int(((to_input > 0) & ~inside).sum()),
        "far": share(to_input > VISIBLE_STEP, far_region),
    }
    if free_output is not None:
        free_change = largest_difference(free_output, clean_dec)
        row["textfree"] = share(free_change > 0, inside)
        row["textfree_visible"] = share(free_change > VISIBLE_STEP, inside)
        row["outside_textfree"] = int(((free_change > 0) & ~inside).sum())
    return row


def oracle(text_dec, prepared):
    """Telea inpainting of the true text and shadow, grown by one pixel, in the rectangle."""
    inside = rect_mask(prepared["rect"], prepared["glyphs"].shape)
    mask = dilate(prepared["glyphs"] | prepared["shadow"], 1) & inside
    filled = cv2.inpaint(np.ascontiguousarray(text_dec), mask.astype(np.uint8) * 255, 3,
                         cv2.INPAINT_TELEA)
    result = text_dec.copy()
    result[inside] = filled[inside]
    return result


def visibility_map(output, clean_dec, prepared):
    """White: text or shadow still visible; grey: text or shadow erased; the rest dimmed."""
    marked = prepared["glyphs"] | prepared["shadow"]
    visible = marked & (largest_difference(output, clean_dec) > VISIBLE_STEP)
    picture = (output // 3).astype(np.uint8)
    picture[marked] = 110
    picture[visible] = 255
    return picture


def measure_one(prepared, encoding, options):
    case = prepared["case"]
    folder = os.path.join(prepared["folder"], encoding.name)
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)
    clip_clean, clip_text = path(f"clean.{encoding.extension}"), path(f"text.{encoding.extension}")
    sources = [os.path.join(prepared["folder"], name) for name in ("clean.png", "text.png")]
    # The clips and their decodes depend only on the case, the encode, ffmpeg and the
    # decoder; a later run that measures another pelloran reuses them.
    key = json.dumps({"sources": [file_digest(source) for source in sources],
                      "encode": [encoding.ffmpeg_args, encoding.jpeg_quality],
                      "ffmpeg": options.ffmpeg_version, "decoder": options.decoder_digest})
    products = [clip_clean, clip_text, path("clean_dec.png"), path("text_dec.png")]
    if options.fresh or not reusable(path("decoded.key"), key, products):
        encode(sources[0], clip_clean, encoding)
        encode(sources[1], clip_text, encoding)
        for clip, decoded in ((clip_clean, "clean_dec.png"), (clip_text, "text_dec.png")):
            run([options.decoder, clip, path(decoded)], "pelloran_decode_frame")
        with open(path("decoded.key"), "w") as out:
            out.write(key)
    clean_dec, text_dec = load_png(path("clean_dec.png")), load_png(path("text_dec.png"))

    x, y, w, h = prepared["rect"]
    timings = {}
    for clip, result, key in ((clip_text, "out_text.png", "text"),
                              (clip_clean, "out_textfree.png", "textfree")):
        command = [options.pelloran, "--rect", f"{x},{y},{w},{h}", *options.extra, "--overwrite",
                   "--quiet", clip, path(result)]
        if os.path.exists(path(result)):
            os.remove(path(result))  # no stale output can pass for this run's
        started = time.perf_counter()
        completed = run(command, f"pelloran on {case.name}/{encoding.name}")
        timings[key] = time.perf_counter() - started
        with open(path(result.replace(".png", ".log")), "w") as log:
            log.write(shlex.join(command) + "\n" + completed.stderr)
    output, free_output = load_png(path("out_text.png")), load_png(path("out_textfree.png"))

    oracle_output = oracle(text_dec, prepared)
    save_png(path("oracle.png"), oracle_output)
    save_png(path("visible_out.png"), visibility_map(output, clean_dec, prepared))
    save_png(path("visible_oracle.png"), visibility_map(oracle_output, clean_dec, prepared))

    codec_psnr = psnr(clean_dec, prepared["clean"], np.ones(clean_dec.shape[:2], dtype=bool))
    return {
        "case": case.name,
        "encode": encoding.name,
        "tags": case.tags,
        "rect": [x, y, w, h],
        "codec_psnr": codec_psnr,
        "pelloran_seconds": timings,
        "pelloran": score(output, clean_dec, text_dec, prepared, free_output),
        "input": score(text_dec, clean_dec, text_dec, prepared),
        "oracle": score(oracle_output, clean_dec, text_dec, prepared),
    }


# ----------------------------------------------------------------------------
# Report

METRICS = ["visible", "psnr", "outside", "far", "textfree", "textfree_visible"]


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def average(rows, method):
    scores = [row[method] for row in rows]
    result = {}
    for metric in METRICS:
        values = [s.get(metric) for s in scores if metric in s]
        if not values:
            continue
        if metric == "outside":
            result[metric] = sum(values) + sum(s.get("outside_textfree", 0) for s in scores)
        else:
            result[metric] = mean(values)
    return result


def percent(value):
    return "-" if value is None else f"{100 * value:.2f}"


def tiny_percent(value):
    return "-" if value is None else f"{100 * value:.3f}"


def decibels(value):
    return "-" if value is None else f"{value:.2f}"


def markdown(rows, encodes, command_line):
    lines = [f"Command: `{command_line}`", "",
             "Per case (pelloran's output; input and oracle for reference):", "",
             "| case | encode | visible % | PSNR dB | outside | far % | text-free changed % "
             "| text-free >24 % | input visible % | input PSNR | oracle visible % | oracle PSNR |",
             "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for row in rows:
        p, i, o = row["pelloran"], row["input"], row["oracle"]
        outside = p["outside"] + p["outside_textfree"]
        lines.append(
            f"| {row['case']} | {row['encode']} | {percent(p['visible'])} | {decibels(p['psnr'])} "
            f"| {outside} | {percent(p['far'])} | {tiny_percent(p['textfree'])} "
            f"| {tiny_percent(p['textfree_visible'])} | {percent(i['visible'])} "
            f"| {decibels(i['psnr'])} | {percent(o['visible'])} | {decibels(o['psnr'])} |")
    lines += ["", "Averages (outside: total count):", "",
              "| encode | rows | what | visible % | PSNR dB | outside | far % "
              "| text-free changed % | text-free >24 % |",
              "|---|--:|---|--:|--:|--:|--:|--:|--:|"]
    groups = [(encoding.name, [r for r in rows if r["encode"] == encoding.name]) for encoding in encodes]
    groups = [(name, group) for name, group in groups if group]
    groups.append(("all", rows))
    summary = {}
    for name, group in groups:
        summary[name] = {}
        for method in ("pelloran", "input", "oracle"):
            a = average(group, method)
            summary[name][method] = a
            lines.append(
                f"| {name} | {len(group)} | {method} | {percent(a.get('visible'))} "
                f"| {decibels(a.get('psnr'))} | {a.get('outside', '-')} | {percent(a.get('far'))} "
                f"| {tiny_percent(a.get('textfree'))} "
                f"| {tiny_percent(a.get('textfree_visible'))} |")
    tags = []
    for row in rows:
        tags += [tag for tag in row["tags"] if tag not in tags]
    lines += ["", "By kind of case (all encodes; a case has several kinds):", "",
              "| kind | rows | pelloran visible % | pelloran PSNR "
              "| oracle visible % | oracle PSNR |",
              "|---|--:|--:|--:|--:|--:|"]
    by_tag = {}
    for tag in tags:
        group = [r for r in rows if tag in r["tags"]]
        p, o = average(group, "pelloran"), average(group, "oracle")
        by_tag[tag] = {"rows": len(group), "pelloran": p, "oracle": o}
        lines.append(f"| {tag} | {len(group)} | {percent(p['visible'])} | {decibels(p['psnr'])} "
                     f"| {percent(o['visible'])} | {decibels(o['psnr'])} |")
    return "\n".join(lines) + "\n", summary, by_tag


# ----------------------------------------------------------------------------
# Command line


def pick(items, wanted, kind):
    if not wanted:
        return items
    chosen = []
    for pattern in wanted.split(","):
        matches = [item for item in items if fnmatch.fnmatch(item.name, pattern.strip())]
        if not matches:
            names = ", ".join(item.name for item in items)
            raise SystemExit(f"measure.py: no {kind} matches '{pattern}' (have: {names})")
        chosen += [m for m in matches if m not in chosen]
    return chosen


def parse_arguments(argv):
    # "--args --exact" would read "--exact" as an option of this script; joining
    # the value to its option keeps a value that starts with a dash.
    joined = []
    index = 0
    while index < len(argv):
        if argv[index] == "--args" and index + 1 < len(argv):
            joined.append("--args=" + argv[index + 1])
            index += 2
        else:
            joined.append(argv[index])
            index += 1
    parser = argparse.ArgumentParser(
        description="Measures pelloran on lossy copies of photos with shadowed text.")
    parser.add_argument("--pelloran", default=os.path.join(REPO_ROOT, "build", "pelloran"),
                        help="the pelloran command (default: build/pelloran in this repository)")
    parser.add_argument("--decoder", default=None,
                        help="pelloran_decode_frame (default: beside --pelloran)")
    parser.add_argument("--args", default="",
                        help='extra pelloran arguments, e.g. --args "--exact" '
                        'or --args="--tolerance 6"')
    parser.add_argument("--work", default="/tmp/lossy-quality",
                        help="folder for every picture, clip and result "
                        "(default: /tmp/lossy-quality)")
    parser.add_argument("--cases", default="", help="comma-separated case names or patterns")
    parser.add_argument("--encodes", default="", help="comma-separated encode names or patterns")
    parser.add_argument("--json", default=None, help="results file (default: WORK/results.json)")
    parser.add_argument("--jobs", type=int, default=4, help="cases measured at once (default: 4)")
    parser.add_argument("--fresh", action="store_true",
                        help="encode and decode again even where WORK has the clips already")
    parser.add_argument("--list", action="store_true", help="list the cases and encodes and stop")
    options = parser.parse_args(joined)
    options.extra = shlex.split(options.args)
    if options.decoder is None:
        options.decoder = os.path.join(os.path.dirname(os.path.abspath(options.pelloran)),
                                       "pelloran_decode_frame")
    return options


def check_tools(options):
    for tool, hint in ((options.pelloran, "build it, or name it with --pelloran"),
                       (options.decoder, "build it, or name it with --decoder")):
        if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
            raise SystemExit(f"measure.py: {tool} is not an executable ({hint})")
    if shutil.which("ffmpeg") is None:
        raise SystemExit("measure.py: ffmpeg is missing (tools/lossy-quality/install.sh)")
    if cv2 is None:
        raise SystemExit("measure.py: OpenCV is missing for the oracle row "
                         "(tools/lossy-quality/install.sh installs python3-opencv)")
    for name, path in FONT_FILES.items():
        if not os.path.exists(path):
            raise SystemExit(f"measure.py: font {name} is missing: {path} "
                             "(tools/lossy-quality/install.sh)")


def run_jobs(jobs, measure, options, tool):
    """Runs measure(prepared, encoding, options) for every job, options.jobs at
    a time; the rows in order, or None after printing the first failure."""
    rows = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        futures = [pool.submit(measure, p, encoding, options) for p, encoding in jobs]
        try:
            for future in futures:
                rows.append(future.result())
        except RuntimeError as error:
            for future in futures:
                future.cancel()
            print(f"{tool}: {error}", file=sys.stderr)
            return None
    return rows


def main(argv):
    options = parse_arguments(argv)
    cases = pick(CASES, options.cases, "case")
    encodes = pick(ENCODES, options.encodes, "encode")
    if options.list:
        for case in CASES:
            print(f"case   {case.name:18} {case.font} {case.size}px, {case.about}")
        for encoding in ENCODES:
            print(f"encode {encoding.name:18} {encoding.about}")
        return 0
    check_tools(options)
    options.pelloran = os.path.abspath(options.pelloran)
    options.decoder = os.path.abspath(options.decoder)
    options.decoder_digest = file_digest(options.decoder)
    options.ffmpeg_version = run(["ffmpeg", "-hide_banner", "-version"],
                                 "ffmpeg -version").stdout.splitlines()[0]
    os.makedirs(options.work, exist_ok=True)

    started = time.perf_counter()
    prepared = [prepare_case(case, options.work) for case in cases]
    jobs = [(p, encoding) for p in prepared for encoding in encodes]
    rows = run_jobs(jobs, measure_one, options, "measure.py")
    if rows is None:
        return 1
    elapsed = time.perf_counter() - started

    command_line = shlex.join([options.pelloran, "--rect", "X,Y,W,H", *options.extra,
                               "--overwrite", "--quiet", "INPUT", "OUTPUT.png"])
    report, summary, by_kind = markdown(rows, encodes, command_line)
    print(report)
    print(f"{len(rows)} measurements in {elapsed:.1f} s; pictures in {options.work}")
    if any(r["pelloran"]["outside"] or r["pelloran"]["outside_textfree"] for r in rows):
        print("measure.py: pixels outside the rectangle changed (see the outside column)",
              file=sys.stderr)
    results = {"command": command_line, "pelloran_args": options.extra, "work": options.work,
               "seconds": elapsed, "visible_step": VISIBLE_STEP, "far_distance": FAR_DISTANCE,
               "rows": rows, "averages": summary, "by_kind": by_kind}
    json_path = options.json or os.path.join(options.work, "results.json")
    with open(json_path, "w") as out:
        json.dump(results, out, indent=1)
    with open(os.path.join(options.work, "results.md"), "w") as out:
        out.write(report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
