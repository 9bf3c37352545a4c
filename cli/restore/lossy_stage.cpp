#include "cli/restore/lossy_stage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include <tmmintrin.h>
#define PELLORAN_CLEAN_SSSE3 1
#endif

#include "cli/host/frame_processor.h"
#include "cli/restore/ring_fill.h"
#include "cli/vector_code.h"

namespace pelloran {

namespace {

// One 8-bit level in the host's pixels (full-scale y 4096 for 255).
constexpr int kYcPerLevel = 16;
// The farthest black pixel a diagonal run reaches.
constexpr int kLongestRun = 13;
// Ground before a long stroke counts as dark up to 1 / kDarkGroundRatio of
// the stroke's luma.
constexpr int kDarkGroundRatio = 6;
// Runs through the glyphs of 11-20 px fonts are at most 5 pixels long in
// 99.9 % of cases; longer runs of near-equal pixels are smooth natural content,
// so cleaning stops equalizing there and the module's rule does not fire.
constexpr int kLongestGlyphRun = 5;

constexpr PIXEL_YC kBlack = {0, 0, 0};

// Codec noise moves luma less than chroma, so each has its own limits.
struct Thresholds {
  int closeLuma;
  int closeChroma;
  int blackLuma;
  int blackChroma;
  int distinct;  // how far above near-black a glyph pixel lies
  int dimShadowLuma;
};

// Measured on H.264 and HEVC at crf 18-23 and JPEG, with the tolerance in
// 8-bit levels: in text, 99 % of diagonal glyph pairs lie within 1.5 times the
// tolerance in luma and 3 times in chroma, and shadows within 2 times in luma
// of black; a one-pixel shadow shares its 4:2:0 chroma with the glyph and the
// background, which moves it up to 8 times the tolerance at crf 23. How far a
// glyph lies from its shadow does not grow with the codec's noise: 99 % of dark
// glyphs are 27 levels (440) or more away, and a lower bound lets dim natural
// specks pass for glyphs.
constexpr int kGlyphAboveShadow = 440;
// On smooth backgrounds a codec lifts a one-pixel shadow well above
// near-black (up to 40 levels at crf 23) while it stays far darker than the
// glyph before it and the background after it. A pixel at most 1 / 5 of both
// those neighbours' luma (and within kDimShadowLevels times the tolerance) is
// taken for black too. Dark gaps in texture (grass, wood) sit among
// neighbours 4-6 times brighter too; the marks they leave are dropped after
// the module's call with the other marks of natural content.
constexpr int kDimShadowRatio = 5;
constexpr int kDimShadowLevels = 5;

Thresholds ThresholdsFor(int tolerance) {
  const int level = tolerance * kYcPerLevel;
  return Thresholds{level * 3 / 2, 3 * level,         2 * level,
                    8 * level,     kGlyphAboveShadow, kDimShadowLevels * level};
}

int Distance(const PIXEL_YC &a, const PIXEL_YC &b) {
  return std::max({std::abs(a.y - b.y), std::abs(a.cb - b.cb), std::abs(a.cr - b.cr)});
}

bool IsNearBlack(const PIXEL_YC &pixel, const Thresholds &limits) {
  return pixel.y <= limits.blackLuma && std::abs(pixel.cb) <= limits.blackChroma &&
         std::abs(pixel.cr) <= limits.blackChroma;
}

// `downRight` is the next pixel on the diagonal, not yet cleaned.
bool IsDimShadow(const PIXEL_YC &pixel, const PIXEL_YC &upLeft, const PIXEL_YC &downRight,
                 const Thresholds &limits) {
  return pixel.y <= limits.dimShadowLuma && std::abs(pixel.cb) <= limits.blackChroma &&
         std::abs(pixel.cr) <= limits.blackChroma &&
         kDimShadowRatio * pixel.y <= std::min(upLeft.y, downRight.y);
}

bool IsClose(const PIXEL_YC &a, const PIXEL_YC &b, const Thresholds &limits) {
  return std::abs(a.y - b.y) <= limits.closeLuma && std::abs(a.cb - b.cb) <= limits.closeChroma &&
         std::abs(a.cr - b.cr) <= limits.closeChroma;
}

// Cleans one pixel against its up-left neighbour (already cleaned) and its
// down-right one (raw; none in the last column and row); returns how many
// pixels of a run up the diagonal it ends.
uint8_t CleanPixel(PIXEL_YC &pixel, const PIXEL_YC &upLeft, const PIXEL_YC *downRight,
                   int runUpLeft, const Thresholds &limits) {
  const bool dark = IsNearBlack(pixel, limits) ||
                    (downRight != nullptr && IsDimShadow(pixel, upLeft, *downRight, limits));
  if (dark && Distance(pixel, upLeft) >= limits.distinct) {
    pixel = kBlack;
  } else if (IsClose(pixel, upLeft, limits) && runUpLeft < kLongestGlyphRun) {
    pixel = upLeft;
    return static_cast<uint8_t>(runUpLeft + 1);
  }
  return 1;
}

#if defined(PELLORAN_CLEAN_SSSE3)
// Pixels cleaned at once: eight pixels of three 16-bit samples, 48 bytes.
constexpr int kCleanBlock = 8;

bool HasSsse3() { return VectorCodeInUse() >= VectorCode::kSsse3; }

// The vector code compares in 16 bits; the command's tolerances fit.
bool FitsInSamples(const Thresholds &limits) {
  for (const int limit : {limits.closeLuma, limits.closeChroma, limits.blackLuma,
                          limits.blackChroma, limits.distinct, limits.dimShadowLuma}) {
    if (limit < 1 || limit > INT16_MAX) return false;
  }
  return true;
}

// Byte shuffles between eight pixels' samples as stored (y, cb, cr each,
// in three 16-byte parts) and one sample of each pixel a lane.
struct ShuffleTable {
  // gather[channel][part]: that channel's samples found in that part.
  int8_t gather[3][3][16];
  // spread[part]: each pixel's lane copied to its three samples in that part.
  int8_t spread[3][16];
};

constexpr ShuffleTable MakeShuffleTable() {
  ShuffleTable table{};
  for (int channel = 0; channel < 3; ++channel) {
    for (int part = 0; part < 3; ++part) {
      for (int pixel = 0; pixel < kCleanBlock; ++pixel) {
        const int sample = 3 * pixel + channel;
        const bool here = sample / 8 == part;
        table.gather[channel][part][2 * pixel] = here ? static_cast<int8_t>(2 * (sample % 8)) : -1;
        table.gather[channel][part][2 * pixel + 1] =
            here ? static_cast<int8_t>(2 * (sample % 8) + 1) : -1;
      }
    }
  }
  for (int part = 0; part < 3; ++part) {
    for (int lane = 0; lane < 8; ++lane) {
      const int pixel = (8 * part + lane) / 3;
      table.spread[part][2 * lane] = static_cast<int8_t>(2 * pixel);
      table.spread[part][2 * lane + 1] = static_cast<int8_t>(2 * pixel + 1);
    }
  }
  return table;
}

constexpr ShuffleTable kShuffles = MakeShuffleTable();

__attribute__((target("ssse3"))) inline __m128i Load(const int8_t (&bytes)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
}

__attribute__((target("ssse3"))) inline __m128i Channel(const __m128i (&parts)[3], int channel) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(parts[0], Load(kShuffles.gather[channel][0])),
                                   _mm_shuffle_epi8(parts[1], Load(kShuffles.gather[channel][1]))),
                      _mm_shuffle_epi8(parts[2], Load(kShuffles.gather[channel][2])));
}

// Lanes where a <= limit (signed 16-bit).
__attribute__((target("ssse3"))) inline __m128i AtMost(__m128i a, __m128i limit) {
  return _mm_xor_si128(_mm_cmpgt_epi16(a, limit), _mm_set1_epi16(-1));
}

// Lanes where |a - b| <= limit, without overflow.
__attribute__((target("ssse3"))) inline __m128i Within(__m128i a, __m128i b, __m128i limit) {
  return _mm_and_si128(AtMost(_mm_subs_epi16(a, b), limit), AtMost(_mm_subs_epi16(b, a), limit));
}

// Lanes where -limit <= a <= limit.
__attribute__((target("ssse3"))) inline __m128i Small(__m128i a, __m128i limit) {
  return _mm_andnot_si128(
      _mm_or_si128(_mm_cmpgt_epi16(a, limit),
                   _mm_cmpgt_epi16(_mm_sub_epi16(_mm_setzero_si128(), limit), a)),
      _mm_set1_epi16(-1));
}

// CleanPixel on `blocks` times eight pixels of a row, each with a down-right
// neighbour: `line` the first pixel, `upLeft` and `downRight` its
// neighbours, `runUpLeft` and `run` the run lengths at the up-left neighbour
// and at the first pixel.
__attribute__((target("ssse3"))) void CleanRowSsse3(PIXEL_YC *line, const PIXEL_YC *upLeft,
                                                    const PIXEL_YC *downRight,
                                                    const uint8_t *runUpLeft, uint8_t *run,
                                                    int blocks, const Thresholds &limits) {
  const __m128i closeLuma = _mm_set1_epi16(static_cast<int16_t>(limits.closeLuma));
  const __m128i closeChroma = _mm_set1_epi16(static_cast<int16_t>(limits.closeChroma));
  const __m128i blackLuma = _mm_set1_epi16(static_cast<int16_t>(limits.blackLuma));
  const __m128i blackChroma = _mm_set1_epi16(static_cast<int16_t>(limits.blackChroma));
  const __m128i notDistinct = _mm_set1_epi16(static_cast<int16_t>(limits.distinct - 1));
  const __m128i dimLuma = _mm_set1_epi16(static_cast<int16_t>(limits.dimShadowLuma));
  // kDimShadowRatio * y stays in 16 bits up to here; above it the
  // comparison is false whatever the neighbours.
  const __m128i ratioFits = _mm_set1_epi16(static_cast<int16_t>(INT16_MAX / kDimShadowRatio));
  const __m128i longestRun = _mm_set1_epi16(kLongestGlyphRun);
  const __m128i one = _mm_set1_epi16(1);
  for (int block = 0; block < blocks; ++block) {
    __m128i pixels[3], ups[3], downs[3];
    const auto *pixelBytes = reinterpret_cast<const __m128i *>(line);
    const auto *upBytes = reinterpret_cast<const __m128i *>(upLeft);
    const auto *downBytes = reinterpret_cast<const __m128i *>(downRight);
    for (int part = 0; part < 3; ++part) {
      pixels[part] = _mm_loadu_si128(pixelBytes + part);
      ups[part] = _mm_loadu_si128(upBytes + part);
      downs[part] = _mm_loadu_si128(downBytes + part);
    }
    const __m128i y = Channel(pixels, 0), cb = Channel(pixels, 1), cr = Channel(pixels, 2);
    const __m128i upY = Channel(ups, 0), upCb = Channel(ups, 1), upCr = Channel(ups, 2);
    const __m128i downY = Channel(downs, 0);

    __m128i scaledY = y;
    for (int times = 1; times < kDimShadowRatio; ++times) scaledY = _mm_adds_epi16(scaledY, y);
    const __m128i dimShadow = _mm_and_si128(_mm_and_si128(AtMost(y, dimLuma), AtMost(y, ratioFits)),
                                            AtMost(scaledY, _mm_min_epi16(upY, downY)));
    const __m128i dark =
        _mm_and_si128(_mm_and_si128(Small(cb, blackChroma), Small(cr, blackChroma)),
                      _mm_or_si128(AtMost(y, blackLuma), dimShadow));
    const __m128i alike =
        _mm_and_si128(_mm_and_si128(Within(y, upY, notDistinct), Within(cb, upCb, notDistinct)),
                      Within(cr, upCr, notDistinct));
    const __m128i black = _mm_andnot_si128(alike, dark);
    const __m128i runs = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(runUpLeft)), _mm_setzero_si128());
    const __m128i close = _mm_and_si128(
        _mm_and_si128(Within(y, upY, closeLuma), Within(cb, upCb, closeChroma)),
        _mm_and_si128(Within(cr, upCr, closeChroma), _mm_cmplt_epi16(runs, longestRun)));
    const __m128i copy = _mm_andnot_si128(black, close);
    const __m128i newRuns = _mm_add_epi16(one, _mm_and_si128(copy, runs));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(run),
                     _mm_packus_epi16(newRuns, _mm_setzero_si128()));
    auto *out = reinterpret_cast<__m128i *>(line);
    for (int part = 0; part < 3; ++part) {
      const __m128i spread = Load(kShuffles.spread[part]);
      const __m128i copySamples = _mm_shuffle_epi8(copy, spread);
      const __m128i changed = _mm_or_si128(_mm_shuffle_epi8(black, spread), copySamples);
      _mm_storeu_si128(out + part, _mm_or_si128(_mm_andnot_si128(changed, pixels[part]),
                                                _mm_and_si128(copySamples, ups[part])));
    }
    line += kCleanBlock;
    upLeft += kCleanBlock;
    downRight += kCleanBlock;
    runUpLeft += kCleanBlock;
    run += kCleanBlock;
  }
}
#endif

// A shadow's halo is faint beside a glyph's, and where the ground around it
// is textured (a star field, grass) the fill cannot tell it from the ground:
// the pixels the decoded picture holds there are closer to the truth than
// any estimate, and they give the fill known pixels nearer to the glyph. So
// the one-pixel ring is repainted around every mark that is not dark, and
// around the dark ones (shadows) only where the ground is smooth (the pixels
// of a 13 x 13 window around the ring pixel that lie 3 pixels or more from
// every mark span at most kTexturedGround levels of luma, or there are none)
// or where the ring pixel is far darker than all that ground: a shadow's own
// pixel the module missed, or its halo over light ground.
constexpr int kGroundReach = 6;
constexpr int kTexturedGround = 40;

std::vector<uint8_t> RingToRepaint(const RgbImage &image, const MarkMap &marks, int darkest,
                                   const std::vector<uint8_t> &nearMarks) {
  const WorkRectangle &rect = marks.rect;
  const int rectW = rect.width(), rectH = rect.height();
  const auto rowOf = [&](int y) {
    return image.row(rect.y0 + y) + static_cast<size_t>(rect.x0) * image.channels;
  };
  std::vector<uint8_t> lit(marks.marked.size(), 0);
  for (int y = 0; y < rectH; ++y) {
    const uint8_t *marked = marks.marked.data() + static_cast<size_t>(y) * rectW;
    uint8_t *out = lit.data() + static_cast<size_t>(y) * rectW;
    const uint8_t *pixel = rowOf(y);
    for (int x = 0; x < rectW; ++x, pixel += image.channels) {
      if (marked[x] != 0) out[x] = std::max({pixel[0], pixel[1], pixel[2]}) > darkest;
    }
  }
  std::vector<uint8_t> repaint = GrowMask(lit, rectW, rectH, 1);
  // The ring around the dark marks alone, the shadows.
  std::vector<uint8_t> shadowRing = GrowMask(marks.marked, rectW, rectH, 1);
  uint8_t anyShadowRing = 0;
  {
    uint8_t *paint = repaint.data(), *ring = shadowRing.data();
    const uint8_t *marked = marks.marked.data();
    for (size_t at = 0; at < repaint.size(); ++at) {
      paint[at] |= marked[at];
      ring[at] &= static_cast<uint8_t>(paint[at] ^ 1);
      anyShadowRing |= ring[at];
    }
  }
  if (anyShadowRing == 0) return repaint;
  // The lowest and highest luma of the ground in each row's window: pixels
  // near a mark take a value that neither of them takes.
  std::vector<uint8_t> rowLow(repaint.size()), rowHigh(repaint.size());
  std::vector<uint8_t> paddedLow(static_cast<size_t>(rectW + 2 * kGroundReach), 255);
  std::vector<uint8_t> paddedHigh(paddedLow.size(), 0);
  for (int y = 0; y < rectH; ++y) {
    const size_t line = static_cast<size_t>(y) * rectW;
    const uint8_t *near = nearMarks.data() + line;
    const uint8_t *pixel = rowOf(y);
    uint8_t *low = paddedLow.data() + kGroundReach, *high = paddedHigh.data() + kGroundReach;
    if (image.channels == 3) {
      for (int x = 0; x < rectW; ++x) high[x] = static_cast<uint8_t>(Luma(pixel + 3 * x));
    } else {
      for (int x = 0; x < rectW; ++x) {
        high[x] = static_cast<uint8_t>(Luma(pixel + static_cast<size_t>(x) * image.channels));
      }
    }
    for (int x = 0; x < rectW; ++x) {
      const uint8_t off = static_cast<uint8_t>(near[x] != 0 ? 255 : 0);
      low[x] = high[x] | off;
      high[x] = high[x] & static_cast<uint8_t>(~off);
    }
    uint8_t *outLow = rowLow.data() + line, *outHigh = rowHigh.data() + line;
    std::copy_n(paddedLow.data(), rectW, outLow);
    std::copy_n(paddedHigh.data(), rectW, outHigh);
    for (int offset = 1; offset <= 2 * kGroundReach; ++offset) {
      const uint8_t *fromLow = paddedLow.data() + offset;
      const uint8_t *fromHigh = paddedHigh.data() + offset;
      for (int x = 0; x < rectW; ++x) {
        outLow[x] = std::min(outLow[x], fromLow[x]);
        outHigh[x] = std::max(outHigh[x], fromHigh[x]);
      }
    }
  }
  // Then down the window's columns, at the ring's pixels.
  for (int y = 0; y < rectH; ++y) {
    const uint8_t *ring = shadowRing.data() + static_cast<size_t>(y) * rectW;
    const uint8_t *pixel = rowOf(y);
    for (int x = 0; x < rectW; ++x) {
      if (ring[x] == 0) continue;
      uint8_t darkestGround = 255, brightestGround = 0;
      for (int groundY = std::max(0, y - kGroundReach);
           groundY <= std::min(rectH - 1, y + kGroundReach); ++groundY) {
        const size_t ground = static_cast<size_t>(groundY) * rectW + x;
        darkestGround = std::min(darkestGround, rowLow[ground]);
        brightestGround = std::max(brightestGround, rowHigh[ground]);
      }
      repaint[static_cast<size_t>(y) * rectW + x] =
          brightestGround - darkestGround <= kTexturedGround ||
          Luma(pixel + static_cast<size_t>(x) * image.channels) + kTexturedGround < darkestGround;
    }
  }
  return repaint;
}

// A copy of the pixels of `area` grown by the fill's radius, and where in
// the picture it starts.
struct Surroundings {
  RgbImage pixels;
  int left = 0, top = 0;
  WorkRectangle area;  // in the copy's coordinates
};

Surroundings CopySurroundings(const RgbImage &image, const WorkRectangle &area) {
  Surroundings copy;
  copy.left = std::max(0, area.x0 - kFillRadius);
  copy.top = std::max(0, area.y0 - kFillRadius);
  const int right = std::min(image.width, area.x1 + kFillRadius);
  const int bottom = std::min(image.height, area.y1 + kFillRadius);
  copy.pixels = RgbImage(right - copy.left, bottom - copy.top, image.channels);
  for (int y = 0; y < copy.pixels.height; ++y) {
    const uint8_t *from = image.row(copy.top + y) + static_cast<size_t>(copy.left) * image.channels;
    std::copy(from, from + copy.pixels.rowBytes(), copy.pixels.row(y));
  }
  copy.area = WorkRectangle{area.x0 - copy.left, area.y0 - copy.top, area.x1 - copy.left,
                            area.y1 - copy.top};
  return copy;
}

// How far a halo pixel's brightness may lie from its surroundings'.
constexpr int kHaloLift = 32;

// Where `take` is set and `skip` is not, `target` gets the colour of
// `source` at the brightness it has itself.
void TakeColourKeepLuma(const Surroundings &source, const WorkRectangle &rect,
                        const std::vector<uint8_t> &take, const std::vector<uint8_t> &skip,
                        RgbImage &target) {
  const int rectW = rect.width();
  for (int y = 0; y < rect.height(); ++y) {
    for (int x = 0; x < rectW; ++x) {
      const size_t at = static_cast<size_t>(y) * rectW + x;
      if (take[at] == 0 || skip[at] != 0) continue;
      uint8_t *pixel = target.row(rect.y0 + y) + static_cast<size_t>(rect.x0 + x) * target.channels;
      const uint8_t *colour = source.pixels.row(rect.y0 + y - source.top) +
                              static_cast<size_t>(rect.x0 + x - source.left) * target.channels;
      const int lift = Luma(pixel) - Luma(colour);
      // Far from the surroundings' brightness the pixel is an edge of the
      // picture, not a halo, and the colour would not fit it.
      if (std::abs(lift) > kHaloLift) continue;
      for (int c = 0; c < 3; ++c) {
        pixel[c] = static_cast<uint8_t>(std::clamp(colour[c] + lift, 0, 255));
      }
    }
  }
}

// A stroke along the shadow's diagonal can be longer than the runs cleaning
// equalizes (kLongestGlyphRun), as in fonts of 24 px and more and bold ones:
// the module then marks its last run only, and the stroke's first pixels stay.
// They are completed: up-left of a marked run of glyph pixels, the unmarked
// pixels close to the run's first one are marked back to the first pixel that
// is not, as long as the whole run stays within the module's 13 steps.
// Close is within two and a half tolerances in luma and three times that in
// every channel: 4:2:0 moves a thin stroke's colour more than its brightness.
// Over bright ground the pixels before a glyph may as well be background near
// its colour (a highlight beside white text, dark hair beside dark text),
// which is rarely as flat as a glyph: there every pixel added must lie within
// one and a half tolerances of the run's first one in luma, and the stroke be
// brighter than the ground, as shadowed text is drawn.
void CompleteLongStrokes(const RgbImage &image, int tolerance, int darkest, MarkMap &marks) {
  const WorkRectangle &rect = marks.rect;
  const int rectW = rect.width(), rectH = rect.height();
  const int close = tolerance * 5 / 2;
  const int flat = tolerance * 3 / 2;
  const uint8_t *marked = marks.marked.data();
  // In the rectangle's coordinates.
  const auto pixelAt = [&](int x, int y) {
    return image.row(rect.y0 + y) + static_cast<size_t>(rect.x0 + x) * image.channels;
  };
  const auto bright = [&](const uint8_t *pixel) {
    return std::max({pixel[0], pixel[1], pixel[2]}) > darkest;
  };
  std::vector<int32_t> added;
  for (int y = 1; y < rectH; ++y) {
    const uint8_t *line = marked + static_cast<size_t>(y) * rectW;
    for (int x = 1; x < rectW; ++x) {
      // Most of the rectangle is unmarked: eight pixels at a time.
      uint64_t eight = 0;
      if (x + 8 <= rectW) std::memcpy(&eight, line + x, sizeof eight);
      if (x + 8 <= rectW && eight == 0) {
        x += 7;
        continue;
      }
      // The first mark of a run, on a glyph.
      if (line[x] == 0 || line[x - rectW - 1] != 0) continue;
      const uint8_t *first = pixelAt(x, y);
      if (!bright(first)) continue;
      // Up-left to where the stroke starts; only a start needs the marked
      // run's length, which most runs never reach.
      bool flatStroke = true;
      for (int step = 1; step <= std::min({x, y, kLongestRun}); ++step) {
        if (marked[static_cast<size_t>(y - step) * rectW + (x - step)] != 0) break;
        const uint8_t *pixel = pixelAt(x - step, y - step);
        const int lumaStep = std::abs(Luma(pixel) - Luma(first));
        const bool sameStroke = lumaStep <= close && std::abs(pixel[0] - first[0]) <= 3 * close &&
                                std::abs(pixel[1] - first[1]) <= 3 * close &&
                                std::abs(pixel[2] - first[2]) <= 3 * close;
        if (sameStroke) {
          flatStroke = flatStroke && lumaStep <= flat;
          continue;
        }
        // Ground far darker than the stroke (dark, or lit a little by the
        // glow of something nearby) takes any stroke; other ground a flat
        // stroke brighter than itself.
        const bool darkGround = !bright(pixel) || kDarkGroundRatio * Luma(pixel) <= Luma(first);
        if (!darkGround && (!flatStroke || Luma(pixel) >= Luma(first))) break;
        const int longestRun = kLongestRun - (step - 1);
        int run = 1;
        while (run <= longestRun && x + run < rectW && y + run < rectH &&
               marked[static_cast<size_t>(y + run) * rectW + x + run] != 0 &&
               bright(pixelAt(x + run, y + run))) {
          ++run;
        }
        if (run > longestRun) break;
        for (int back = 1; back < step; ++back) {
          added.push_back((y - back) * rectW + (x - back));
        }
        break;
      }
    }
  }
  // Added only now, so that no run sees another's additions.
  for (const int32_t index : added) {
    uint8_t &mark = marks.marked[static_cast<size_t>(index)];
    if (mark != 0) continue;
    mark = 1;
    ++marks.count;
  }
}

}  // namespace

std::vector<uint8_t> GrowMask(const std::vector<uint8_t> &mask, int width, int height, int reach) {
  // Across each row first, then down each column: every pixel within `reach`
  // both ways of a set one.
  std::vector<uint8_t> across(mask.size(), 0);
  std::vector<uint8_t> padded(static_cast<size_t>(width + 2 * reach), 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t *row = mask.data() + static_cast<size_t>(y) * width;
    std::copy(row, row + width, padded.begin() + reach);
    uint8_t *out = across.data() + static_cast<size_t>(y) * width;
    for (int offset = 0; offset <= 2 * reach; ++offset) {
      const uint8_t *from = padded.data() + offset;
      for (int x = 0; x < width; ++x) out[x] |= from[x];
    }
  }
  std::vector<uint8_t> grown(mask.size(), 0);
  for (int y = 0; y < height; ++y) {
    uint8_t *out = grown.data() + static_cast<size_t>(y) * width;
    for (int fromY = std::max(0, y - reach); fromY <= std::min(height - 1, y + reach); ++fromY) {
      const uint8_t *from = across.data() + static_cast<size_t>(fromY) * width;
      for (int x = 0; x < width; ++x) out[x] |= from[x];
    }
  }
  return grown;
}

LossyStage::LossyStage(const FrameGeometry &geometry, const WorkRectangle &rect, int tolerance)
    : geometry_(geometry), rect_(rect), tolerance_(tolerance) {
  if (!rect_.empty()) {
    // Every pixel has an up-left neighbour; runs reach 13 steps down and right.
    cleaned_.x0 = std::max(1, rect_.x0);
    cleaned_.y0 = std::max(1, rect_.y0);
    cleaned_.x1 = std::min(geometry_.pictureW(), rect_.x1 + kLongestRun);
    cleaned_.y1 = std::min(geometry_.pictureH(), rect_.y1 + kLongestRun);
  }
}

void LossyStage::Prepare(PIXEL_YC *edit) const {
  if (cleaned_.empty()) return;
  const Thresholds limits = ThresholdsFor(tolerance_);
#if defined(PELLORAN_CLEAN_SSSE3)
  const bool vectors = HasSsse3() && FitsInSamples(limits);
#endif
  const int64_t maxW = geometry_.maxW;
  // How many pixels of a run, up the diagonal, the pixel in each column
  // ends after cleaning; column cleaned_.x0 - 1 starts no run.
  const int columns = cleaned_.x1 - cleaned_.x0 + 1;
  std::vector<uint8_t> runAbove(static_cast<size_t>(columns), 0);
  std::vector<uint8_t> run(static_cast<size_t>(columns), 0);
  // Raster order: each pixel compares with its up-left neighbour as already
  // cleaned, so a diagonal run takes the colour of its first pixel. The
  // pixels of a row do not read each other, so they are cleaned side by side.
  for (int row = cleaned_.y0; row < cleaned_.y1; ++row) {
    PIXEL_YC *line = edit + geometry_.PictureIndex(0, row);
    const PIXEL_YC *above = line - maxW;
    const PIXEL_YC *below = line + maxW;  // raw yet; read only inside the picture
    // The last picture column and row have no down-right neighbour.
    const int dimColumnEnd = row + 1 < geometry_.pictureH() ? geometry_.pictureW() - 1 : 0;
    int column = cleaned_.x0;
#if defined(PELLORAN_CLEAN_SSSE3)
    if (vectors) {
      const int blocks = std::max(0, std::min(cleaned_.x1, dimColumnEnd) - column) / kCleanBlock;
      const int offset = column - cleaned_.x0 + 1;
      CleanRowSsse3(line + column, above + column - 1, below + column + 1,
                    runAbove.data() + offset - 1, run.data() + offset, blocks, limits);
      column += blocks * kCleanBlock;
    }
#endif
    for (; column < cleaned_.x1; ++column) {
      const int offset = column - cleaned_.x0 + 1;
      run[static_cast<size_t>(offset)] = CleanPixel(
          line[column], above[column - 1], column < dimColumnEnd ? &below[column + 1] : nullptr,
          runAbove[static_cast<size_t>(offset - 1)], limits);
    }
    runAbove.swap(run);
  }
}

void LossyStage::TakeMarks(const PIXEL_YC *temp, MarkMap &marks) const {
  marks.rect = rect_;
  marks.marked.assign(static_cast<size_t>(rect_.area()), 0);
  marks.count = 0;
  uint8_t *target = marks.marked.data();
  for (int row = rect_.y0; row < rect_.y1; ++row) {
    const PIXEL_YC *line = temp + geometry_.PictureIndex(0, row);
    for (int column = rect_.x0; column < rect_.x1; ++column, ++target) {
      *target = IsModuleMark(line[column]) ? 1 : 0;
      marks.count += *target;
    }
  }
}

namespace {

// What a repaint changes, wholly or in colour: codec halos sit in the
// one-pixel ring around the marks; 4:2:0 chroma bleeds one pixel farther,
// where the luma still holds the background.
std::vector<uint8_t> ColourReach(const MarkMap &marks) {
  return GrowMask(marks.marked, marks.rect.width(), marks.rect.height(), 2);
}

}  // namespace

int LossyStage::Darkest() const {
  // A lower tolerance asks for fewer false marks, so it never narrows what
  // counts as dark below the default's.
  return std::max(tolerance_, kDefaultTolerance) * kDarkLevelsPerTolerance;
}

void LossyStage::DropNaturalMarks(const RgbImage &picture, MarkMap &marks) const {
  pelloran::DropNaturalMarks(picture, Darkest(), marks);
}

bool LossyStage::SettleMarks(const RgbImage &image, MarkMap &marks) const {
  const int darkest = Darkest();
  pelloran::DropNaturalMarks(image, darkest, marks, MarksFor::kRepaint);
  DropDimMarks(image, darkest, marks);
  if (marks.count == 0) return false;
  CompleteLongStrokes(image, tolerance_, darkest, marks);
  return true;
}

int64_t LossyStage::Repaint(RgbImage &image, const MarkMap &marks) const {
  if (marks.count == 0) return 0;
  const std::vector<uint8_t> colourOnly = ColourReach(marks);
  const std::vector<uint8_t> repaint = RingToRepaint(image, marks, Darkest(), colourOnly);
  Surroundings filled = CopySurroundings(image, marks.rect);
  // Only the colour ring's estimates are read.
  std::vector<uint8_t> ring(colourOnly.size());
  for (size_t at = 0; at < ring.size(); ++at) ring[at] = colourOnly[at] & (repaint[at] ^ 1);
  FillFromSurroundings(filled.pixels, filled.area, colourOnly, FillDetail::kLayersOnly, &ring);
  TakeColourKeepLuma(filled, marks.rect, colourOnly, repaint, image);
  FillFromSurroundings(image, marks.rect, repaint);
  return std::count(colourOnly.begin(), colourOnly.end(), uint8_t{1});
}

int64_t LossyStage::Finish(RgbImage &image, MarkMap &marks) const {
  if (!SettleMarks(image, marks)) return 0;
  return Repaint(image, marks);
}

int64_t PixelsRepainted(const MarkMap &marks) {
  if (marks.count == 0) return 0;
  const std::vector<uint8_t> reach = ColourReach(marks);
  return std::count(reach.begin(), reach.end(), uint8_t{1});
}

}  // namespace pelloran
