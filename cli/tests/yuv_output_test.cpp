// Lossy recordings written back in their own YUV: the frames reach the
// encoder as decoded but for the pixels the erasure changed, and those come
// out as the whole-picture path gives them.
#include <cstdio>
#include <cstring>
#include <random>

#include "cli/host/picture_rect.h"
#include "cli/media/frame_pool.h"
#include "cli/media/video_reader.h"
#include "cli/media/yuv_area.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace pelloran::cli_test {
namespace {

// Every recording's frame rate.
constexpr AVRational kFrameRate = {25, 1};

// `frames` as H.264 in `pixelFormat` at crf 20, as a recorder stores them.
void WriteRecording(const TempDir &dir, const std::string &name, const std::string &pixelFormat,
                    const std::vector<RgbImage> &frames) {
  // An RGB clip first, then turned into BT.709 limited-range YUV and encoded lossily at crf 20,
  // with the tags set to match so readers see the same matrix and range.
  WriteTestClip(dir.File("rgb.mkv"), VideoContainer::kMatroska, frames, kFrameRate, {});
  const RunResult run = RunProgram({"ffmpeg", "-v", "error", "-y", "-i", dir.File("rgb.mkv"), "-vf",
                                    "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt",
                                    pixelFormat, "-c:v", "libx264", "-crf", "20", "-colorspace",
                                    "bt709", "-color_range", "tv", dir.File(name)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

// Every frame of `path` as raw planes in `pixelFormat`, frame after frame.
std::string RawPlanes(const TempDir &dir, const std::string &path, const std::string &pixelFormat) {
  // The dump is written next to `path`; `dir` is not used.
  const std::string raw = path + ".raw";
  const RunResult run = RunProgram(
      {"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, raw});
  // EXPECT, not ASSERT, since the function returns a value; a failure is still recorded and the
  // returned bytes then fail the size checks.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  (void)dir;
  return ReadFileBytes(raw);
}

// One plane in a rawvideo dump: size in samples, bytes per sample, and where the plane starts from
// the start of its frame.
struct Plane {
  int width, height, bytes;
  size_t offset;  // within a frame
};

std::vector<Plane> PlanesOf(const std::string &pixelFormat, int w, int h) {
  const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(av_get_pix_fmt(pixelFormat.c_str()));
  // Above 8 bits each sample takes two bytes, as in yuv420p10le.
  const int bytes = descriptor->comp[0].depth > 8 ? 2 : 1;
  // -((-w) >> s) divides rounding up: 63 with shift 1 gives 32; 160 gives 80.
  const int chromaW = -((-w) >> descriptor->log2_chroma_w);
  const int chromaH = -((-h) >> descriptor->log2_chroma_h);
  const size_t luma = static_cast<size_t>(w) * h * bytes;
  const size_t chroma = static_cast<size_t>(chromaW) * chromaH * bytes;
  // Planar YUV with three planes, luma then U then V, one after another, as rawvideo writes them;
  // formats with other plane layouts would not fit.
  return {
      {w, h, bytes, 0}, {chromaW, chromaH, bytes, luma}, {chromaW, chromaH, bytes, luma + chroma}};
}

// Reads the sample at (x, y) of `plane` in the frame starting at frameStart; two-byte samples are
// little-endian, as in yuv420p10le.
int Sample(const std::string &raw, size_t frameStart, const Plane &plane, int x, int y) {
  const size_t at = frameStart + plane.offset +
                    (static_cast<size_t>(y) * plane.width + x) * static_cast<size_t>(plane.bytes);
  const auto byte = [&raw](size_t index) { return static_cast<uint8_t>(raw[index]); };
  return plane.bytes == 1 ? byte(at) : byte(at) | byte(at + 1) << 8;
}

TEST(YuvOutput, OnlyTheErasedPixelsDifferFromTheDecodedFramesInEachLayout) {
  // An odd rectangle at an odd place, the text in it; 4:2:0, 4:2:2 and
  // 4:4:4, and 10 bits passed through as 10 bits.
  const char *pixelFormats[] = {"yuv420p", "yuv422p", "yuv444p", "yuv420p10le"};
  // 160 by 90 keeps every chroma plane an exact division; the rectangle's odd position and size
  // cut through chroma samples.
  const int w = 160, h = 90;
  const PictureRect rect{3, 5, 97, 41};
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < 4; ++frame) frames.push_back(TextPicture(w, h, 3, frame));
  for (const std::string pixelFormat : pixelFormats) {
    SCOPED_TRACE(pixelFormat);
    TempDir dir;
    WriteRecording(dir, "in.mkv", pixelFormat, frames);
    // --crf 0 is lossless, so that what reached the encoder can be checked.
    const RunResult run = RunPelloran({"--quiet", "--crf", "0", "--preset", "ultrafast", "--rect",
                                       rect.text(), dir.File("in.mkv"), dir.File("out.mkv")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const DecodedClip out = ReadClip(dir.File("out.mkv"));
    // The output stays in the input's pixel format, 10 bits included.
    EXPECT_EQ(out.pixelFormat, pixelFormat);
    const std::string before = RawPlanes(dir, dir.File("in.mkv"), pixelFormat);
    const std::string after = RawPlanes(dir, dir.File("out.mkv"), pixelFormat);
    ASSERT_EQ(before.size(), after.size());
    const std::vector<Plane> planes = PlanesOf(pixelFormat, w, h);
    // One frame is luma plus two equal chroma planes: for yuv420p at 160 by 90, 14400 + 3600 +
    // 3600 = 21600 bytes.
    const size_t frameBytes = planes[2].offset + (planes[2].offset - planes[1].offset);
    int changedInside = 0, changedOutside = 0;
    for (size_t frameStart = 0; frameStart < before.size(); frameStart += frameBytes) {
      for (size_t index = 0; index < planes.size(); ++index) {
        const Plane &plane = planes[index];
        // Each plane's subsampling from its size: for 4:2:0 chroma 160 / 80 gives shift 1 both
        // ways, for 4:2:2 only across, for 4:4:4 none.
        const int shiftX = w / plane.width > 1 ? 1 : 0, shiftY = h / plane.height > 1 ? 1 : 0;
        for (int y = 0; y < plane.height; ++y) {
          for (int x = 0; x < plane.width; ++x) {
            const int difference = std::abs(Sample(before, frameStart, plane, x, y) -
                                            Sample(after, frameStart, plane, x, y));
            // A chroma sample that covers a pixel of the rectangle may change.
            const bool inside = (x + 1) << shiftX > rect.x && x << shiftX < rect.x + rect.w &&
                                (y + 1) << shiftY > rect.y && y << shiftY < rect.y + rect.h;
            (inside ? changedInside : changedOutside) += difference != 0 ? 1 : 0;
          }
        }
      }
    }
    // More than 500 changes inside shows the erasure happened; none outside shows the rest went to
    // the encoder as decoded.
    EXPECT_GT(changedInside, 500);
    EXPECT_EQ(changedOutside, 0);
  }
}

// Inside the rectangle the pixels written are those of the whole-picture path
// (--lossless, RGB), turned into the input's YUV: the same luma within one
// level of rounding.
TEST(YuvOutput, ErasedPixelsAreThoseOfTheWholePicturePath) {
  // The same picture, rectangle and recording as above, in 4:2:0.
  const int w = 160, h = 90;
  const PictureRect rect{3, 5, 97, 41};
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < 3; ++frame) frames.push_back(TextPicture(w, h, 3, frame));
  TempDir dir;
  WriteRecording(dir, "in.mkv", "yuv420p", frames);
  // One output through the YUV path made lossless with --crf 0, and one through the whole-picture
  // path with --lossless.
  for (const char *output : {"yuv.mkv", "lossless.mkv"}) {
    std::vector<std::string> arguments{"--quiet", "--rect", rect.text(), dir.File("in.mkv"),
                                       dir.File(output)};
    const std::vector<std::string> how = std::string(output) == "yuv.mkv"
                                             ? std::vector<std::string>{"--crf", "0"}
                                             : std::vector<std::string>{"--lossless"};
    arguments.insert(arguments.begin(), how.begin(), how.end());
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // The lossless RGB output back into the input's YUV, as the writer turns RGB into it.
  const RunResult converted =
      RunProgram({"ffmpeg", "-v", "error", "-y", "-i", dir.File("lossless.mkv"), "-vf",
                  "scale=out_color_matrix=bt709:out_range=tv:flags=area+accurate_rnd", "-pix_fmt",
                  "yuv420p", "-f", "rawvideo", dir.File("rgb.raw")});
  ASSERT_EQ(converted.exitCode, 0) << converted.err;
  const std::string expected = ReadFileBytes(dir.File("rgb.raw"));
  const std::string actual = RawPlanes(dir, dir.File("yuv.mkv"), "yuv420p");
  const std::string decoded = RawPlanes(dir, dir.File("in.mkv"), "yuv420p");
  ASSERT_EQ(expected.size(), actual.size());
  const Plane luma = PlanesOf("yuv420p", w, h)[0];
  // w * h * 3 / 2 is exact for 4:2:0 because both sizes are even.
  const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
  int repainted = 0, largest = 0;
  for (size_t frameStart = 0; frameStart < actual.size(); frameStart += frameBytes) {
    for (int y = rect.y; y < rect.y + rect.h; ++y) {
      for (int x = rect.x; x < rect.x + rect.w; ++x) {
        // Pixels the erasure did not touch are still as decoded; only those it changed are
        // compared with the whole-picture path.
        if (Sample(actual, frameStart, luma, x, y) == Sample(decoded, frameStart, luma, x, y)) {
          continue;
        }
        ++repainted;
        largest = std::max(largest, std::abs(Sample(actual, frameStart, luma, x, y) -
                                             Sample(expected, frameStart, luma, x, y)));
      }
    }
  }
  // More than 500 changed luma samples, each within one level of the whole-picture path's.
  EXPECT_GT(repainted, 500);
  EXPECT_LE(largest, 1);
}

// The area's RGB is the whole frame's, away from the area's cut edges; pixels
// written back change only themselves and the chroma that covers them.
TEST(YuvArea, ConvertsAsTheWholeFrameAndWritesBackOnlyWhatChanged) {
  // Limited and full range, 4:2:0 and 4:2:2, 8 and 10 bits.
  for (const AVPixelFormat format :
       {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P10LE}) {
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    const int w = 96, h = 64;
    AvFramePtr frame = MakeFrame();
    frame->format = format;
    frame->width = w;
    frame->height = h;
    // Alignment 0 lets FFmpeg choose, so rows can be wider than w and the fill below covers the
    // padding as well.
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    std::mt19937 random(7);
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
    const int depth = descriptor->comp[0].depth;
    // The fill runs to the end of each row's linesize, padding included.
    for (int plane = 0; plane < 3; ++plane) {
      const int planeH = plane == 0 ? h : -((-h) >> descriptor->log2_chroma_h);
      for (int y = 0; y < planeH; ++y) {
        for (int x = 0; x < frame->linesize[plane] / (depth > 8 ? 2 : 1); ++x) {
          // Smooth with some noise, as decoded pictures are.
          const int value = ((x * 3 + y * 2) % 200 + 20 + static_cast<int>(random() % 9))
                            << (depth - 8);
          if (depth > 8) {
            reinterpret_cast<uint16_t *>(frame->data[plane] + y * frame->linesize[plane])[x] =
                static_cast<uint16_t>(value);
          } else {
            frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(value);
          }
        }
      }
    }
    frame->colorspace = AVCOL_SPC_BT709;
    // The frame's range follows its format, but both areas below are given the same colourspace
    // and range, so the comparison tests only the cut.
    frame->color_range = format == AV_PIX_FMT_YUVJ420P ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    const WorkRectangle whole{0, 0, w, h}, area{16, 8, 80, 50};
    YuvArea wholeFrame(format, w, h, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, whole);
    YuvArea part(format, w, h, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, area);
    RgbImage all, inside;
    wholeFrame.ToRgb(*frame, all);
    part.ToRgb(*frame, inside);
    // Near the area's edges its conversion may see other neighbours than the whole frame's, so a
    // margin of 4 pixels is left out.
    constexpr int kCutEffect = 4;
    for (int y = kCutEffect; y < area.height() - kCutEffect; ++y) {
      for (int x = kCutEffect; x < area.width() - kCutEffect; ++x) {
        for (int c = 0; c < 3; ++c) {
          // Area coordinates moved by the area's origin into the whole frame's.
          ASSERT_EQ(inside.row(y)[3 * x + c], all.row(y + area.y0)[3 * (x + area.x0) + c])
              << x << "," << y;
        }
      }
    }

    // Nothing changed: the frame is left as it is, shared buffers and all.
    AvFramePtr shared = MakeFrame();
    // Shares frame's buffers, so shared is not writable.
    ASSERT_GE(av_frame_ref(shared.get(), frame.get()), 0);
    // Same before and after: nothing counted, and no copy made, so the buffers stay shared.
    EXPECT_EQ(part.WriteChanged(inside, inside, *shared), 0);
    EXPECT_EQ(shared->data[0], frame->data[0]);

    // One pixel at an odd place: its luma changes, and its chroma sample alone.
    RgbImage repainted = inside;
    const int changedX = 21, changedY = 13;
    // Flipping the top bit of one pixel's first channel changes it by 128.
    repainted.row(changedY)[3 * changedX] ^= 0x80;
    // One changed pixel counted, and the change must land in a copy, never in the buffers still
    // shared with `frame`.
    EXPECT_EQ(part.WriteChanged(inside, repainted, *shared), 1);
    EXPECT_NE(shared->data[0], frame->data[0]) << "written into the decoder's buffer";
    for (int plane = 0; plane < 3; ++plane) {
      const int shiftX = plane == 0 ? 0 : descriptor->log2_chroma_w;
      const int shiftY = plane == 0 ? 0 : descriptor->log2_chroma_h;
      const int bytes = depth > 8 ? 2 : 1;
      for (int y = 0; y < (plane == 0 ? h : -((-h) >> shiftY)); ++y) {
        for (int x = 0; x < (plane == 0 ? w : -((-w) >> shiftX)); ++x) {
          // The chroma sample covering the changed pixel: its position in the frame shifted down
          // by the plane's subsampling.
          const bool covers =
              x == (changedX + area.x0) >> shiftX && y == (changedY + area.y0) >> shiftY;
          const int differs =
              std::memcmp(shared->data[plane] + y * shared->linesize[plane] + x * bytes,
                          frame->data[plane] + y * frame->linesize[plane] + x * bytes, bytes);
          if (!covers) {
            // All samples not covering the pixel must be unchanged; the luma under it must change,
            // and its chroma is allowed to.
            ASSERT_EQ(differs, 0) << "plane " << plane << " at " << x << "," << y;
          } else if (plane == 0) {
            EXPECT_NE(differs, 0);
          }
        }
      }
    }
  }
}

// A frame that shares its buffers becomes a copy, pixels and properties; the
// copy's buffers come back to the pool once it is let go, and serve again.
TEST(FramePool, CopiesSharedFramesIntoBuffersUsedAgain) {
  // NV12 adds a layout where U and V share one plane.
  for (const AVPixelFormat format :
       {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_NV12}) {
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    AvFramePtr decoded = MakeFrame();
    decoded->format = format;
    // Odd sizes make chroma round up: 23 rows give 12 chroma rows.
    decoded->width = 37;  // odd sizes: chroma rounds up
    decoded->height = 23;
    ASSERT_GE(av_frame_get_buffer(decoded.get(), 0), 0);
    // Every buffer filled to its end, padding included, with a pattern that differs by plane.
    for (int plane = 0; plane < 4 && decoded->buf[plane] != nullptr; ++plane) {
      for (size_t at = 0; at < decoded->buf[plane]->size; ++at) {
        decoded->buf[plane]->data[at] = static_cast<uint8_t>(at * 7 + plane);
      }
    }
    // Properties the copy must keep along with the pixels.
    decoded->pts = 42;
    decoded->colorspace = AVCOL_SPC_BT709;
    FramePool pool;
    const uint8_t *firstCopy = nullptr;
    // Two rounds: the first round's shared frame is released at its end, so the second must get
    // the same buffer back from the pool.
    for (int round = 0; round < 2; ++round) {
      AvFramePtr shared = MakeFrame();
      ASSERT_GE(av_frame_ref(shared.get(), decoded.get()), 0);
      // 0 means the frame now has buffers of its own.
      ASSERT_EQ(pool.MakeWritable(*shared), 0);
      ASSERT_TRUE(av_frame_is_writable(shared.get()));
      EXPECT_NE(shared->data[0], decoded->data[0]);
      EXPECT_EQ(shared->pts, 42);
      EXPECT_EQ(shared->colorspace, AVCOL_SPC_BT709);
      const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
      // Planes reached through components; NV12's U and V both map to plane 1, which is then
      // compared twice.
      for (int component = 0; component < descriptor->nb_components; ++component) {
        const int plane = descriptor->comp[component].plane;
        const bool chroma = component == 1 || component == 2;
        // Only rows and bytes inside the picture are compared, since padding need not be copied.
        const int rows = chroma ? AV_CEIL_RSHIFT(23, descriptor->log2_chroma_h) : 23;
        const int bytes =
            av_image_get_linesize(format, 37, plane);  // the row's bytes without padding
        for (int y = 0; y < rows; ++y) {
          ASSERT_EQ(std::memcmp(shared->data[plane] + y * shared->linesize[plane],
                                decoded->data[plane] + y * decoded->linesize[plane],
                                static_cast<size_t>(bytes)),
                    0)
              << "plane " << plane << " row " << y;
        }
      }
      if (round == 0)
        firstCopy = shared->data[0];
      else
        EXPECT_EQ(shared->data[0], firstCopy) << "the released copy's buffer was not used again";
    }
    // A writable frame stays as it is.
    const uint8_t *own = decoded->data[0];
    // After both rounds no other frame references decoded's buffers, so it is writable and the
    // pool must leave it untouched.
    ASSERT_EQ(pool.MakeWritable(*decoded), 0);
    EXPECT_EQ(decoded->data[0], own);
  }
}

}  // namespace
}  // namespace pelloran::cli_test
