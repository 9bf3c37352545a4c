#!/usr/bin/python3
"""Measures how well and how steadily `pelloran` erases shadowed text from lossy video.

Each case of measure.py becomes a short clip: the photo pans slowly under a
still chat log drawn as measure.py draws it, and in the middle the log scrolls
up by one line while a new line appears at the bottom. The clean clip is the
same without text. Both are encoded alike, `pelloran --rect` runs on each
(lossless FFV1 output), and every output frame is compared with the clean
clip's frame decoded as the command converts it. Besides measure.py's figures
this reports flicker: how many text pixels turn from erased to visible or back
from one frame to the next. See README.md.
"""

import argparse
import hashlib
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import time

import numpy as np
from PIL import ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (the cases, drawing, encodes and metrics)

# Frames of each clip, their rate, and the frame at which the log scrolls.
FRAMES = 60
RATE = 30
SCROLL_FRAME = FRAMES // 2
# The background moves this many pixels left per frame; the frame is narrower
# than the photo by the whole pan.
PAN_STEP = 1
PAN_MARGIN = PAN_STEP * FRAMES

DEFAULT_CASES = "astronaut,chelsea_dark,rocket_sky,grass_mono"
VIDEO_ENCODES = [e for e in measure.ENCODES if e.ffmpeg_args is not None]
DEFAULT_ENCODES = "x264_crf18,x264_crf23"

# How the command converts a 4:2:0 BT.709 limited-range frame to RGB; checked
# against pelloran_decode_frame on the first and last frame of every clip.
DECODE_LIKE_PELLORAN = ["-sws_flags", "bicubic+accurate_rnd+full_chroma_int+bitexact",
                        "-vf", "scale=in_color_matrix=bt709:in_range=tv,format=rgb24"]


# ----------------------------------------------------------------------------
# Clips


def line_step(case):
    font = ImageFont.truetype(measure.FONT_FILES[case.font], case.size)
    ascent, descent = font.getmetrics()
    return ascent + descent + 2  # as measure.render_lines spaces its lines


def shifted_up(mask, rows):
    out = np.zeros_like(mask)
    out[:-rows] = mask[rows:]
    return out


def scrolled_case(case):
    """The case with one more line of the log: the one that appears after the scroll."""
    first = measure.LOG.index(case.lines[0][0])
    count = len(case.lines)
    lines = list(case.lines) + [(measure.LOG[(first + count) % len(measure.LOG)],
                                 case.lines[0][1])]
    return measure.Case(case.name, case.about, case.background, case.font, case.size, lines,
                        case.place, case.tags)


def prepare_clip(case, work):
    """Frames of the clean and the text clip, with every frame's glyph and shadow masks."""
    folder = os.path.join(work, case.name)
    os.makedirs(folder, exist_ok=True)
    photo = case.background()
    photo_h, photo_w, _ = photo.shape
    h, w = photo_h, photo_w - PAN_MARGIN
    longer = scrolled_case(case)
    # Lines 0 .. n-1 in slots 0 .. n-1 before the scroll; line k in slot k - 1 after it.
    masks = measure.render_lines(longer, (h, w))
    step = line_step(case)
    count = len(case.lines)
    before = [(masks[k], longer.lines[k][1]) for k in range(count)]
    after = [(shifted_up(masks[k], step), longer.lines[k][1]) for k in range(1, count + 1)]

    clean = np.empty((FRAMES, h, w, 3), dtype=np.uint8)
    text = np.empty_like(clean)
    glyphs = np.empty((FRAMES, h, w), dtype=bool)
    shadow = np.empty_like(glyphs)
    for index in range(FRAMES):
        offset = index * PAN_STEP
        background = photo[:, offset : offset + w]
        lines = before if index < SCROLL_FRAME else after
        frame_glyphs = np.logical_or.reduce([mask for mask, _ in lines])
        cast = measure.shifted_down_right(frame_glyphs)
        picture = background.copy()
        picture[cast] = 0  # every shadow first, so no line's shadow covers a glyph
        for mask, colour in lines:
            picture[mask] = colour
        clean[index] = background
        text[index] = picture
        glyphs[index] = frame_glyphs
        shadow[index] = cast & ~frame_glyphs
    rect = measure.text_rectangle((glyphs | shadow).any(axis=0), h, w)
    measure.save_png(os.path.join(folder, "text_first.png"), text[0])
    measure.save_png(os.path.join(folder, "text_last.png"), text[-1])
    with open(os.path.join(folder, "clip.json"), "w") as out:
        json.dump({"name": case.name, "width": w, "height": h, "frames": FRAMES, "rate": RATE,
                   "scroll_frame": SCROLL_FRAME, "pan_step": PAN_STEP, "rect": rect,
                   "lines": [{"text": t, "colour": c} for t, c in longer.lines]}, out, indent=1)
    return {"case": case, "folder": folder, "clean": clean, "text": text, "glyphs": glyphs,
            "shadow": shadow, "rect": rect, "size": (w, h)}


def frames_digest(frames):
    return hashlib.sha256(np.ascontiguousarray(frames).tobytes()).hexdigest()


def encode_frames(frames, target, encoding):
    count, h, w, _ = frames.shape
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", str(RATE),
               "-i", "-", *encoding.ffmpeg_args, target]
    result = subprocess.run(command, input=np.ascontiguousarray(frames).tobytes(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"ffmpeg failed (exit {result.returncode}): {shlex.join(command)}\n"
                           f"{result.stderr.decode(errors='replace').strip()}")


def decode_frames(clip, size, convert):
    w, h = size
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", clip,
               *convert, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"ffmpeg failed (exit {result.returncode}): {shlex.join(command)}\n"
                           f"{result.stderr.decode(errors='replace').strip()}")
    frames = np.frombuffer(result.stdout, dtype=np.uint8)
    if frames.size % (w * h * 3):
        raise RuntimeError(f"{clip}: decoded size is not whole {w}x{h} RGB frames")
    return frames.reshape(-1, h, w, 3)


def check_decode(options, clip, decoded, folder):
    """ffmpeg's conversion must be the command's own, frame for frame."""
    for index in (0, len(decoded) - 1):
        reference = os.path.join(folder, f"check_{index}.png")
        measure.run([options.decoder, clip, reference, str(index)], "pelloran_decode_frame")
        if not np.array_equal(measure.load_png(reference), decoded[index]):
            raise RuntimeError(f"{clip}: frame {index} converted by ffmpeg differs from "
                               "pelloran_decode_frame's")
        os.remove(reference)


def decoded_clip(options, prepared, encoding, which, folder):
    frames = prepared[which]
    clip = os.path.join(folder, f"{which}.{encoding.extension}")
    cache = os.path.join(folder, f"{which}_dec.npy")
    key = json.dumps({"frames": frames_digest(frames), "encode": encoding.ffmpeg_args,
                      "ffmpeg": options.ffmpeg_version, "decoder": options.decoder_digest})
    key_path = os.path.join(folder, f"{which}.key")
    if options.fresh or not measure.reusable(key_path, key, [clip, cache]):
        encode_frames(frames, clip, encoding)
        decoded = decode_frames(clip, prepared["size"], DECODE_LIKE_PELLORAN)
        if len(decoded) != len(frames):
            raise RuntimeError(f"{clip}: {len(decoded)} frames decoded, {len(frames)} encoded")
        check_decode(options, clip, decoded, folder)
        np.save(cache, decoded)
        with open(key_path, "w") as out:
            out.write(key)
    return clip, np.load(cache)


# ----------------------------------------------------------------------------
# Metrics


def frame_scores(output, clean_dec, text_dec, glyphs, shadow, inside):
    marked = glyphs | shadow
    far_region = inside & ~measure.dilate(marked, measure.FAR_DISTANCE)
    to_clean = measure.largest_difference(output, clean_dec)
    to_input = measure.largest_difference(output, text_dec)
    return {
        "visible_map": (to_clean > measure.VISIBLE_STEP) & marked,
        "untouched_map": (to_input == 0) & marked,
        "untouched": measure.share(to_input == 0, marked),
        "visible": measure.share(to_clean > measure.VISIBLE_STEP, marked),
        "psnr": measure.psnr(output, clean_dec, inside),
        "outside": int(((to_input > 0) & ~inside).sum()),
        "far": measure.share(to_input > measure.VISIBLE_STEP, far_region),
    }


def clip_scores(outputs, prepared, clean_dec, text_dec, free_outputs=None):
    inside = measure.rect_mask(prepared["rect"], prepared["glyphs"].shape[1:])
    glyphs, shadow, text = prepared["glyphs"], prepared["shadow"], prepared["text"]
    frames = [frame_scores(outputs[i], clean_dec[i], text_dec[i], glyphs[i], shadow[i], inside)
              for i in range(FRAMES)]
    flicker, untouched_flicker = [], []
    for i in range(1, FRAMES):
        # Text and shadow pixels drawn alike in both frames: the text stayed there.
        still = ((glyphs[i] | shadow[i]) & (glyphs[i - 1] | shadow[i - 1])
                 & (text[i] == text[i - 1]).all(axis=2))
        changed = frames[i]["visible_map"] ^ frames[i - 1]["visible_map"]
        flicker.append(measure.share(changed, still))
        untouched_flicker.append(
            measure.share(frames[i]["untouched_map"] ^ frames[i - 1]["untouched_map"], still))
    row = {
        "visible": measure.mean([f["visible"] for f in frames]),
        "psnr": measure.mean([f["psnr"] for f in frames]),
        "outside": sum(f["outside"] for f in frames),
        "far": measure.mean([f["far"] for f in frames]),
        "flicker": measure.mean(flicker),
        "untouched": measure.mean([f["untouched"] for f in frames]),
        "untouched_flicker": measure.mean(untouched_flicker),
        "visible_per_frame": [f["visible"] for f in frames],
    }
    if free_outputs is not None:
        changes = [measure.largest_difference(free_outputs[i], clean_dec[i]) for i in range(FRAMES)]
        row["textfree"] = measure.mean([measure.share(c > 0, inside) for c in changes])
        row["textfree_visible"] = measure.mean(
            [measure.share(c > measure.VISIBLE_STEP, inside) for c in changes])
        row["outside_textfree"] = sum(int(((c > 0) & ~inside).sum()) for c in changes)
    return row


def measure_one(prepared, encoding, options):
    case = prepared["case"]
    folder = os.path.join(prepared["folder"], encoding.name)
    os.makedirs(folder, exist_ok=True)
    clip_clean, clean_dec = decoded_clip(options, prepared, encoding, "clean", folder)
    clip_text, text_dec = decoded_clip(options, prepared, encoding, "text", folder)

    x, y, w, h = prepared["rect"]
    outputs, seconds = {}, {}
    for clip, key in ((clip_text, "text"), (clip_clean, "textfree")):
        result = os.path.join(folder, f"out_{key}.mkv")
        # Lossless output: the erasure is measured, not a second encode.
        command = [options.pelloran, "--rect", f"{x},{y},{w},{h}", "--lossless", *options.extra,
                   "--overwrite", "--quiet", clip, result]
        if os.path.exists(result):
            os.remove(result)  # no stale output can pass for this run's
        started = time.perf_counter()
        completed = measure.run(command, f"pelloran on {case.name}/{encoding.name}")
        seconds[key] = time.perf_counter() - started
        with open(os.path.join(folder, f"out_{key}.log"), "w") as log:
            log.write(shlex.join(command) + "\n" + completed.stderr)
        outputs[key] = decode_frames(result, prepared["size"], [])
        if len(outputs[key]) != FRAMES:
            raise RuntimeError(f"{result}: {len(outputs[key])} frames, expected {FRAMES}")

    pelloran = clip_scores(outputs["text"], prepared, clean_dec, text_dec, outputs["textfree"])
    middle = SCROLL_FRAME - 1
    measure.save_png(os.path.join(folder, "visible_out_mid.png"),
                     measure.visibility_map(outputs["text"][middle], clean_dec[middle],
                                            {"glyphs": prepared["glyphs"][middle],
                                             "shadow": prepared["shadow"][middle]}))
    return {
        "case": case.name,
        "encode": encoding.name,
        "tags": case.tags,
        "rect": [x, y, w, h],
        "pelloran_seconds": seconds,
        "pelloran": pelloran,
        "input": clip_scores(text_dec, prepared, clean_dec, text_dec),
    }



# ----------------------------------------------------------------------------
# Clips of five kinds, for the temporal stage (--kinds)

KIND_FRAMES = 90
# The log scrolls one line up every this many frames.
SCROLL_EVERY = 15
KIND_PAN_MARGIN = PAN_STEP * KIND_FRAMES
# Frames each way the temporal stage looks at: 2 s.
TEMPORAL_WINDOW = 2 * RATE
KINDS = {
    "scroll": "still scene, log scrolling a line every 15 frames",
    "pan": "scene panning 1 px a frame under a still log",
    "both": "panning scene and scrolling log",
    "still": "nothing moving",
    "textfree": "panning scene without text",
}
DEFAULT_KINDS = ",".join(KINDS)


def prepare_kind_clip(case, kind, work):
    """Frames of the clean and the text clip of one kind, with every frame's masks."""
    folder = os.path.join(work, f"{case.name}_{kind}")
    os.makedirs(folder, exist_ok=True)
    photo = case.background()
    photo_h, photo_w, _ = photo.shape
    h, w = photo_h, photo_w - KIND_PAN_MARGIN
    pans = kind in ("pan", "both", "textfree")
    scrolls = kind in ("scroll", "both")
    count = len(case.lines)
    extra = (KIND_FRAMES - 1) // SCROLL_EVERY if scrolls else 0
    first = measure.LOG.index(case.lines[0][0])
    lines = [(measure.LOG[(first + k) % len(measure.LOG)], case.lines[k % count][1])
             for k in range(count + extra)]
    # After s scrolls lines s .. s + count - 1 fill the slots; every log line
    # starts with a full-height "[", so each state's block lines up with the others.
    states = [measure.render_lines(
        measure.Case(case.name, case.about, case.background, case.font, case.size,
                     lines[scrolled : scrolled + count], case.place, case.tags), (h, w))
        for scrolled in range(extra + 1)]
    clean = np.empty((KIND_FRAMES, h, w, 3), dtype=np.uint8)
    text = np.empty_like(clean)
    glyphs = np.zeros((KIND_FRAMES, h, w), dtype=bool)
    shadow = np.zeros_like(glyphs)
    for index in range(KIND_FRAMES):
        offset = index * PAN_STEP if pans else 0
        background = photo[:, offset : offset + w]
        scrolled = index // SCROLL_EVERY if scrolls else 0
        drawn = [(states[scrolled][k], lines[scrolled + k][1]) for k in range(count)]
        picture = background.copy()
        if kind != "textfree":
            frame_glyphs = np.logical_or.reduce([mask for mask, _ in drawn])
            cast = measure.shifted_down_right(frame_glyphs)
            picture[cast] = 0
            for mask, colour in drawn:
                picture[mask] = colour
            glyphs[index] = frame_glyphs
            shadow[index] = cast & ~frame_glyphs
        clean[index] = background
        text[index] = picture
    if kind == "textfree":
        # Where the log would be: the rectangle of the same case with text.
        frame_glyphs = np.logical_or.reduce(states[0])
        rect = measure.text_rectangle(frame_glyphs | measure.shifted_down_right(frame_glyphs),
                                      h, w)
    else:
        rect = measure.text_rectangle((glyphs | shadow).any(axis=0), h, w)
    return {"case": case, "kind": kind, "folder": folder, "clean": clean, "text": text,
            "glyphs": glyphs, "shadow": shadow, "rect": rect, "size": (w, h),
            "pan": PAN_STEP if pans else 0}


def run_temporal(options, clip, rect, window, size, frames, target):
    x, y, w, h = rect
    command = [options.temporal_run, options.module, clip, f"{x},{y},{w},{h}", str(window),
               target]
    started = time.perf_counter()
    completed = measure.run(command, "pelloran_temporal_run")
    seconds = time.perf_counter() - started
    width, height = size
    out = np.fromfile(target, dtype=np.uint8)
    if out.size != frames * width * height * 3:
        raise RuntimeError(f"{target}: {out.size} bytes, expected {frames} frames")
    os.remove(target)
    return out.reshape(frames, height, width, 3), seconds, completed.stdout.strip()


def nearest_bare_bound(prepared, text_dec, per_frame):
    """Each hidden pixel (the true mask grown by 1 px) copied from the nearest
    frame where the same scene point is bare, by the true motion; where no
    frame shows it, the per-frame output."""
    frames = len(text_dec)
    x, y, w, h = prepared["rect"]
    pan = prepared["pan"]
    hidden = np.stack([measure.dilate((prepared["glyphs"][i] | prepared["shadow"][i])
                                      [y : y + h, x : x + w], 1) for i in range(frames)])
    out = per_frame.copy()
    for t in range(frames):
        need = hidden[t].copy()
        fill = text_dec[t][y : y + h, x : x + w].copy()
        for distance in range(1, frames):
            if not need.any():
                break
            for s in (t - distance, t + distance):
                if s < 0 or s >= frames:
                    continue
                # Frame t column c shows what frame s shows at column c + (t - s) * pan.
                shift = (t - s) * pan
                source = text_dec[s][y : y + h, x + shift : x + w + shift]
                bare = ~hidden[s]
                if shift:
                    # Columns of the shifted view that leave the rectangle: their
                    # pixels are bare (no text outside it) if inside the picture.
                    lo, hi = x + shift, x + w + shift
                    full_w = text_dec.shape[2]
                    if lo < 0 or hi > full_w:
                        continue
                    bare = np.ones_like(bare)
                    inner_lo, inner_hi = max(0, -shift), min(w, w - shift)
                    bare[:, inner_lo:inner_hi] = ~hidden[s][:, inner_lo + shift : inner_hi + shift]
                take = need & bare
                fill[take] = source[take]
                need &= ~take
        region = out[t][y : y + h, x : x + w]
        got = hidden[t] & ~need
        region[got] = fill[got]
    return out


def flicker_rms(outputs, clean_dec, glyphs, shadow, inside):
    """RMS of the error of the frame-to-frame difference near the text, in levels."""
    total, count = 0.0, 0
    for i in range(1, len(outputs)):
        near = measure.dilate(glyphs[i] | shadow[i] | glyphs[i - 1] | shadow[i - 1], 2) & inside
        if not near.any():
            continue
        error = ((outputs[i].astype(np.int32) - clean_dec[i])
                 - (outputs[i - 1].astype(np.int32) - clean_dec[i - 1]))
        values = error[near].astype(np.float64)
        total += float((values * values).sum())
        count += values.size
    return math.sqrt(total / count) if count else 0.0


def kind_scores(outputs, prepared, clean_dec, text_dec):
    inside = measure.rect_mask(prepared["rect"], clean_dec.shape[1:3])
    glyphs, shadow = prepared["glyphs"], prepared["shadow"]
    if prepared["kind"] == "textfree":
        changes = [measure.largest_difference(outputs[i], text_dec[i]) for i in range(len(outputs))]
        return {"textfree": int(sum(int((c > 0).sum()) for c in changes)),
                "outside": int(sum(int(((c > 0) & ~inside).sum()) for c in changes))}
    frames = [frame_scores(outputs[i], clean_dec[i], text_dec[i], glyphs[i], shadow[i], inside)
              for i in range(len(outputs))]
    return {
        "visible": measure.mean([f["visible"] for f in frames]),
        "psnr": measure.mean([f["psnr"] for f in frames]),
        "outside": sum(f["outside"] for f in frames),
        "far": measure.mean([f["far"] for f in frames]),
        "flicker": flicker_rms(outputs, clean_dec, glyphs, shadow, inside),
    }


def measure_kind(prepared, encoding, options):
    case = prepared["case"]
    folder = os.path.join(prepared["folder"], encoding.name)
    os.makedirs(folder, exist_ok=True)
    clip_text, text_dec = decoded_clip(options, prepared, encoding, "text", folder)
    if prepared["kind"] == "textfree":
        clean_dec = text_dec
    else:
        _, clean_dec = decoded_clip(options, prepared, encoding, "clean", folder)
    frames = len(text_dec)
    row = {"case": case.name, "kind": prepared["kind"], "encode": encoding.name,
           "rect": list(prepared["rect"]), "seconds": {}, "stage": {}}
    outputs = {}
    for method, window in (("per-frame", 0), ("temporal", TEMPORAL_WINDOW)):
        outputs[method], row["seconds"][method], row["stage"][method] = run_temporal(
            options, clip_text, prepared["rect"], window, prepared["size"], frames,
            os.path.join(folder, f"out_{method}.rgb"))
    if prepared["kind"] != "textfree":
        outputs["bound"] = nearest_bare_bound(prepared, text_dec, outputs["per-frame"])
        x, y, w, h = prepared["rect"]
        middle = frames // 2 + SCROLL_EVERY // 2
        crops = [clean_dec[middle], text_dec[middle], outputs["per-frame"][middle],
                 outputs["temporal"][middle]]
        measure.save_png(os.path.join(folder, "crop_mid.png"),
                         np.concatenate([c[y : y + h, x : x + w] for c in crops], axis=0))
    for method, out in outputs.items():
        row[method] = kind_scores(out, prepared, clean_dec, text_dec)
    return row


KIND_METHODS = ("per-frame", "temporal", "bound")


def kinds_markdown(rows, encodes, command_line):
    lines = [f"Command: `{command_line}`", "",
             f"Per clip ({KIND_FRAMES} frames at {RATE} fps; temporal window "
             f"{TEMPORAL_WINDOW} frames each way):", "",
             "| case | kind | encode | what | visible % | PSNR dB | flicker | far % "
             "| outside | text-free changed |",
             "|---|---|---|---|--:|--:|--:|--:|--:|--:|"]

    def cells(a):
        flicker = "-" if a.get("flicker") is None else f"{a['flicker']:.2f}"
        return (f"{measure.percent(a.get('visible'))} | {measure.decibels(a.get('psnr'))} "
                f"| {flicker} "
                f"| {measure.percent(a.get('far'))} | {a.get('outside', '-')} "
                f"| {a.get('textfree', '-')} |")

    for row in rows:
        for method in KIND_METHODS:
            if method in row:
                lines.append(f"| {row['case']} | {row['kind']} | {row['encode']} | {method} | "
                             + cells(row[method]))
    lines += ["", "Means over the clips with text (outside and text-free: totals):", "",
              "| encode | kind | what | visible % | PSNR dB | flicker | far % | outside "
              "| text-free changed |", "|---|---|---|--:|--:|--:|--:|--:|--:|"]
    summary = {}
    groups = [(e.name, [r for r in rows if r["encode"] == e.name]) for e in encodes]
    groups = [(n, g) for n, g in groups if g] + [("all", rows)]
    for name, group in groups:
        kinds = sorted({r["kind"] for r in group}, key=list(KINDS).index)
        for kind in ["all"] + kinds:
            chosen = [r for r in group if kind == "all" or r["kind"] == kind]
            for method in KIND_METHODS:
                scored = [r[method] for r in chosen if method in r]
                if not scored:
                    continue
                a = {}
                for metric in ("visible", "psnr", "flicker", "far"):
                    values = [sc[metric] for sc in scored if metric in sc]
                    if values:
                        a[metric] = measure.mean(values)
                a["outside"] = sum(sc.get("outside", 0) for sc in scored)
                free = [sc["textfree"] for sc in scored if "textfree" in sc]
                if free:
                    a["textfree"] = sum(free)
                summary.setdefault(name, {}).setdefault(kind, {})[method] = a
                lines.append(f"| {name} | {kind} | {method} | " + cells(a))
    return "\n".join(lines) + "\n", summary


def main_kinds(options, cases, encodes):
    kinds = [k for k in options.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        raise SystemExit(f"measure_video.py: unknown kind(s) {', '.join(unknown)} "
                         f"(kinds: {DEFAULT_KINDS})")
    for tool in (options.temporal_run, options.module):
        if not os.path.isfile(tool):
            raise SystemExit(f"measure_video.py: {tool} is missing (build it)")
    started = time.perf_counter()
    prepared = [prepare_kind_clip(case, kind, options.work) for case in cases for kind in kinds]
    jobs = [(p, encoding) for p in prepared for encoding in encodes]
    rows = measure.run_jobs(jobs, measure_kind, options, "measure_video.py")
    if rows is None:
        return 1
    command_line = shlex.join([options.temporal_run, "MODULE", "INPUT", "X,Y,W,H",
                               "0|" + str(TEMPORAL_WINDOW), "OUTPUT.rgb"])
    report, summary = kinds_markdown(rows, encodes, command_line)
    print(report)
    print(f"{len(rows)} clips measured in {time.perf_counter() - started:.1f} s; "
          f"clips in {options.work}")
    with open(options.json or os.path.join(options.work, "results_kinds.json"), "w") as out:
        json.dump({"rows": rows, "averages": summary, "frames": KIND_FRAMES,
                   "window": TEMPORAL_WINDOW}, out, indent=1)
    with open(os.path.join(options.work, "results_kinds.md"), "w") as out:
        out.write(report)
    return 0

# ----------------------------------------------------------------------------
# Report

METRICS = ["visible", "psnr", "outside", "far", "textfree", "textfree_visible", "flicker",
           "untouched", "untouched_flicker"]


def average(rows, method):
    scores = [row[method] for row in rows]
    result = {}
    for metric in METRICS:
        values = [s[metric] for s in scores if metric in s]
        if not values:
            continue
        if metric == "outside":
            result[metric] = sum(values) + sum(s.get("outside_textfree", 0) for s in scores)
        else:
            result[metric] = measure.mean(values)
    return result


def table_row(first, a):
    return (f"| {first} | {measure.percent(a.get('visible'))} | {measure.decibels(a.get('psnr'))} "
            f"| {a.get('outside', '-')} | {measure.percent(a.get('far'))} "
            f"| {measure.tiny_percent(a.get('textfree'))} "
            f"| {measure.tiny_percent(a.get('textfree_visible'))} "
            f"| {measure.percent(a.get('flicker'))} | {measure.tiny_percent(a.get('untouched'))} "
            f"| {measure.tiny_percent(a.get('untouched_flicker'))} |")


HEADER = ("visible % | PSNR dB | outside | far % | text-free changed % | text-free >24 % "
          "| flicker % | untouched % | untouched flicker % |")
ALIGN = "--:|--:|--:|--:|--:|--:|--:|--:|--:|"


def markdown(rows, encodes, command_line):
    lines = [f"Command: `{command_line}`", "",
             f"Per case ({FRAMES} frames; the log scrolls at frame {SCROLL_FRAME}):", "",
             "| case | encode | " + HEADER, "|---|---|" + ALIGN]
    for row in rows:
        p = dict(row["pelloran"])
        p["outside"] = p["outside"] + p["outside_textfree"]
        lines.append(table_row(f"{row['case']} | {row['encode']}", p))
    lines += ["", "Averages (outside: total count):", "",
              "| encode | rows | what | " + HEADER, "|---|--:|---|" + ALIGN]
    groups = [(e.name, [r for r in rows if r["encode"] == e.name]) for e in encodes]
    groups = [(name, group) for name, group in groups if group]
    groups.append(("all", rows))
    summary = {}
    for name, group in groups:
        summary[name] = {}
        for method in ("pelloran", "input"):
            a = average(group, method)
            summary[name][method] = a
            lines.append(table_row(f"{name} | {len(group)} | {method}", a))
    return "\n".join(lines) + "\n", summary


# ----------------------------------------------------------------------------
# Command line


def parse_arguments(argv):
    joined = []  # "--args --exact": see measure.parse_arguments
    index = 0
    while index < len(argv):
        if argv[index] == "--args" and index + 1 < len(argv):
            joined.append("--args=" + argv[index + 1])
            index += 2
        else:
            joined.append(argv[index])
            index += 1
    parser = argparse.ArgumentParser(
        description="Measures pelloran on lossy clips of panning photos under a still, "
        "once scrolling chat log.")
    parser.add_argument("--pelloran", default=os.path.join(measure.REPO_ROOT, "build", "pelloran"),
                        help="the pelloran command (default: build/pelloran in this repository)")
    parser.add_argument("--decoder", default=None,
                        help="pelloran_decode_frame (default: beside --pelloran)")
    parser.add_argument("--args", default="", help='extra pelloran arguments, e.g. --args "--exact"')
    parser.add_argument("--work", default="/tmp/lossy-quality-video",
                        help="folder for every clip and result (default: /tmp/lossy-quality-video)")
    parser.add_argument("--cases", default=DEFAULT_CASES,
                        help=f"comma-separated case names or patterns (default: {DEFAULT_CASES})")
    parser.add_argument("--encodes", default=DEFAULT_ENCODES,
                        help=f"comma-separated encode names or patterns "
                        f"(default: {DEFAULT_ENCODES})")
    parser.add_argument("--json", default=None, help="results file (default: WORK/results.json)")
    parser.add_argument("--jobs", type=int, default=3, help="clips measured at once (default: 3)")
    parser.add_argument("--fresh", action="store_true",
                        help="encode and decode again even where WORK has the clips already")
    parser.add_argument("--list", action="store_true", help="list the cases and encodes and stop")
    parser.add_argument("--kinds", default=None,
                        help="measure the temporal stage on clips of these kinds instead "
                        f"(comma-separated; all: {DEFAULT_KINDS}) with pelloran_temporal_run")
    parser.add_argument("--temporal-run", default=None,
                        help="pelloran_temporal_run (default: beside --pelloran)")
    parser.add_argument("--module", default=None,
                        help="Pelloran.auf for --kinds (default: beside --pelloran)")
    options = parser.parse_args(joined)
    options.extra = shlex.split(options.args)
    beside = os.path.dirname(os.path.abspath(options.pelloran))
    if options.decoder is None:
        options.decoder = os.path.join(beside, "pelloran_decode_frame")
    if options.temporal_run is None:
        options.temporal_run = os.path.join(beside, "pelloran_temporal_run")
    if options.module is None:
        options.module = os.path.join(beside, "Pelloran.auf")
    return options


def check_tools(options):
    for tool, hint in ((options.pelloran, "build it, or name it with --pelloran"),
                       (options.decoder, "build it, or name it with --decoder")):
        if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
            raise SystemExit(f"measure_video.py: {tool} is not an executable ({hint})")
    if shutil.which("ffmpeg") is None:
        raise SystemExit("measure_video.py: ffmpeg is missing (tools/lossy-quality/install.sh)")
    for name, path in measure.FONT_FILES.items():
        if not os.path.exists(path):
            raise SystemExit(f"measure_video.py: font {name} is missing: {path} "
                             "(tools/lossy-quality/install.sh)")


def main(argv):
    options = parse_arguments(argv)
    if options.list:
        for case in measure.CASES:
            print(f"case   {case.name:18} {case.font} {case.size}px, {case.about}")
        for encoding in VIDEO_ENCODES:
            print(f"encode {encoding.name:18} {encoding.about}")
        return 0
    try:
        cases = measure.pick(measure.CASES, options.cases, "case")
        encodes = measure.pick(VIDEO_ENCODES, options.encodes, "encode")
    except SystemExit as error:
        raise SystemExit(str(error).replace("measure.py", "measure_video.py"))
    check_tools(options)
    options.pelloran = os.path.abspath(options.pelloran)
    options.decoder = os.path.abspath(options.decoder)
    options.decoder_digest = measure.file_digest(options.decoder)
    options.ffmpeg_version = measure.run(["ffmpeg", "-hide_banner", "-version"],
                                         "ffmpeg -version").stdout.splitlines()[0]
    os.makedirs(options.work, exist_ok=True)
    if options.kinds is not None:
        options.temporal_run = os.path.abspath(options.temporal_run)
        options.module = os.path.abspath(options.module)
        return main_kinds(options, cases, encodes)

    started = time.perf_counter()
    prepared = [prepare_clip(case, options.work) for case in cases]
    jobs = [(p, encoding) for p in prepared for encoding in encodes]
    rows = measure.run_jobs(jobs, measure_one, options, "measure_video.py")
    if rows is None:
        return 1
    elapsed = time.perf_counter() - started

    command_line = shlex.join([options.pelloran, "--rect", "X,Y,W,H", *options.extra,
                               "--overwrite", "--quiet", "INPUT", "OUTPUT.mkv"])
    report, summary = markdown(rows, encodes, command_line)
    print(report)
    print(f"{len(rows)} clips measured in {elapsed:.1f} s; clips in {options.work}")
    if any(r["pelloran"]["outside"] or r["pelloran"]["outside_textfree"] for r in rows):
        print("measure_video.py: pixels outside the rectangle changed (see the outside column)",
              file=sys.stderr)
    results = {"command": command_line, "pelloran_args": options.extra, "work": options.work,
               "seconds": elapsed, "frames": FRAMES, "rate": RATE, "scroll_frame": SCROLL_FRAME,
               "pan_step": PAN_STEP, "visible_step": measure.VISIBLE_STEP,
               "far_distance": measure.FAR_DISTANCE, "rows": rows, "averages": summary}
    json_path = options.json or os.path.join(options.work, "results.json")
    with open(json_path, "w") as out:
        json.dump(results, out, indent=1)
    with open(os.path.join(options.work, "results.md"), "w") as out:
        out.write(report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
