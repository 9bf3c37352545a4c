#!/usr/bin/python3
"""Writes the clip tools/bench-e2e.sh times: a camera panning over a photo
(scikit-image's) with a chat log burnt in, as a game recorder stores it.

  tools/bench-clip.py OUT WIDTH HEIGHT FRAMES CODEC

CODEC is `h264` (crf 20, 4:2:0, BT.709 limited, AAC, as recorders write) or
`ffv1` (bgr0: a lossless capture). Prints the --rect that holds the log.
"""

import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
PHOTO = "/usr/lib/python3/dist-packages/skimage/data/coffee.png"
LINES = [
    ("[21:04] <Arden> anyone up for the raid tonight?", (255, 255, 255)),
    ("[21:04] Mira joined the party.", (255, 230, 80)),
    ("[21:05] You receive loot: Ember Shard x3", (100, 220, 255)),
    ("[21:05] <Tobias> gg wp, that boss was brutal", (150, 255, 120)),
    ("[21:06] Kestrel has been slain by a Cave Troll!", (255, 150, 210)),
    ("[21:06] Quest updated: Find the lost caravan (2/5)", (255, 170, 60)),
    ("[21:07] <Guild> Vera: meeting at the north gate", (255, 255, 255)),
]


def log_layer(scale):
    """The log as RGBA: flat-colour glyphs, each with a black pixel down-right."""
    font = ImageFont.truetype(FONT, 15 * scale)
    step = 23 * scale
    w, h = 400 * scale, 170 * scale
    ink = np.zeros((h, w, 4), np.uint8)
    for index, (text, colour) in enumerate(LINES):
        layer = Image.new("L", (w, h), 0)
        draw = ImageDraw.Draw(layer)
        draw.fontmode = "1"
        draw.text((4, 4 + index * step), text, font=font, fill=255)
        mask = np.asarray(layer) > 127
        shadow = np.zeros_like(mask)
        shadow[1:, 1:] = mask[:-1, :-1]
        ink[shadow & ~mask] = (0, 0, 0, 255)
        ink[mask] = (*colour, 255)
    return Image.fromarray(ink, "RGBA")


def main():
    out, width, height, frames, codec = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        int(sys.argv[4]), sys.argv[5]
    scale = width // 1920
    x, y = 40 * scale, height - 220 * scale
    with tempfile.TemporaryDirectory() as work:
        log = f"{work}/log.png"
        log_layer(scale).save(log)
        # The photo enlarged past the frame, panned across it at 2 px a frame, with a
        # sensor's grain.
        pan_w = width + 2 * frames + 16
        background = (f"[0]scale={pan_w}:{height + 64}:flags=bicubic,loop=-1:1,"
                      f"crop={width}:{height}:'2*n':32,setpts=N/30/TB,noise=alls=8:allf=t[bg];"
                      f"[bg][1]overlay={x}:{y}:format=rgb")
        common = ["ffmpeg", "-v", "error", "-y", "-i", PHOTO, "-i", log, "-f", "lavfi", "-i",
                  f"sine=f=440:d={frames / 30 + 1}"]
        if codec == "h264":
            graph = background + ",scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v]"
            encode = ["-c:v", "libx264", "-crf", "20", "-preset", "medium", "-colorspace", "bt709",
                      "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
                      "-c:a", "aac"]
        else:
            graph = background + ",format=bgr0[v]"
            encode = ["-c:v", "ffv1", "-c:a", "pcm_s16le"]
        subprocess.run(common + ["-filter_complex", graph, "-map", "[v]", "-map", "2:a",
                                 "-frames:v", str(frames), "-r", "30", "-shortest"] + encode +
                       [out], check=True)
    print(f"{x},{y},{400 * scale},{170 * scale}")


if __name__ == "__main__":
    main()
