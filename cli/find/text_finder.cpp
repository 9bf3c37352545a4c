#include "cli/find/text_finder.h"

#include <algorithm>
#include <climits>
#include <future>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>
#include <utility>

#include "cli/cli_error.h"
#include "cli/find/frame_sampler.h"
#include "cli/host/frame_processor.h"
#include "cli/interrupt.h"
#include "cli/restore/lossy_stage.h"

namespace pelloran {

namespace {

// A pixel is text when the module marked it in this share of the frames
// looked at (1 in kSparseShare, and in two frames at least) or more: a log
// marks its pixels in every frame it shows, natural content now here, now there.
constexpr int kSparseShare = 20;
// ... and when at least this many of its eight neighbours are text too: a
// stroke's marks lie in lines, natural specks alone or in pairs.
constexpr int kDenseNeighbours = 2;
// Dense marks this close join into one area (the gaps between letters and
// between the lines of a log); a group of fewer dense marks is not text.
constexpr int kJoinReach = 3;
constexpr int kMinTextMarks = 12;

// Boxes this close or closer merge: the lines and paragraphs of one log.
constexpr int kMergeGap = 12;

// How far from black a shadow's channels lie on lossy input, per level of
// --tolerance: the lossy stage takes shadows within twice the tolerance in luma.
constexpr int kShadowLevelsPerTolerance = 2;

// Half-open box: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
struct Box {
  int x0, y0, x1, y1;
  int64_t area() const { return static_cast<int64_t>(x1 - x0) * (y1 - y0); }
};

// Pixels between two boxes, horizontally or vertically, whichever is more;
// negative when they overlap.
int Gap(const Box &a, const Box &b) {
  return std::max({a.x0 - b.x1, b.x0 - a.x1, a.y0 - b.y1, b.y0 - a.y1});
}

Box Union(const Box &a, const Box &b) {
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
             std::max(a.y1, b.y1)};
}

// Merges boxes (and their pixel counts) until no two lie `gap` pixels apart or closer.
void MergeClose(std::vector<std::pair<Box, int64_t>> &boxes, int gap) {
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t a = 0; a < boxes.size() && !merged; ++a) {
      for (size_t b = a + 1; b < boxes.size(); ++b) {
        if (Gap(boxes[a].first, boxes[b].first) > gap) continue;
        boxes[a].first = Union(boxes[a].first, boxes[b].first);
        boxes[a].second += boxes[b].second;
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
        break;
      }
    }
  }
}

// A glyph: an 8-connected cluster of text marks, in the area it lies in.
struct Glyph {
  Box box;
  int32_t area;
  int width() const { return box.x1 - box.x0; }
  int height() const { return box.y1 - box.y0; }
};

// Glyph-like clusters: as tall as the glyphs of fonts from 6 px (lossy marks
// lose a row or two) to large titles.
constexpr int kMinGlyphHeight = 3;
constexpr int kMaxGlyphHeight = 96;
constexpr int kMinWordHeight = 6;
// Letters that stand on a row are at least this tall (the small letters of an
// 11 px font); the pieces of a thin bright curve, often aligned, are not.
constexpr int kMinLetterHeight = 5;
// Glyphs of one line stand at most this many of their heights apart (a space,
// or the wide side bearings of full-width characters).
constexpr int kGlyphGapHeights = 2;
// A line of text: this many glyphs side by side, and one in kAlignedShare of
// them at least, ending on the same row (letters stand on a baseline) or
// starting on the same row; the clusters natural content leaves do not line
// up so, even where they follow an edge.
constexpr int kMinGlyphsInLine = 4;
// ... in two clusters at least: one long cluster is as likely a bright edge.
constexpr int kMinClustersInLine = 2;
constexpr int kAlignedShare = 3;
// Areas on the same rows (the columns of one log, a timestamp and its
// message) join across this many line heights.
constexpr int kLineGapHeights = 2;

std::vector<Glyph> FindGlyphs(const std::vector<uint8_t> &boxed, const std::vector<int32_t> &area,
                              int w, int h) {
  std::vector<Glyph> glyphs;
  std::vector<uint8_t> seen(boxed.size(), 0);
  std::vector<size_t> pending;
  for (size_t start = 0; start < boxed.size(); ++start) {
    if (boxed[start] != 1 || seen[start]) continue;
    Box box{w, h, 0, 0};
    pending.assign(1, start);
    seen[start] = 1;
    while (!pending.empty()) {
      const size_t index = pending.back();
      pending.pop_back();
      const int y = static_cast<int>(index / w), x = static_cast<int>(index % w);
      box = Union(box, Box{x, y, x + 1, y + 1});
      for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
          const size_t neighbour = static_cast<size_t>(ny) * w + nx;
          if (boxed[neighbour] != 1 || seen[neighbour]) continue;
          seen[neighbour] = 1;
          pending.push_back(neighbour);
        }
      }
    }
    glyphs.push_back(Glyph{box, area[start]});
  }
  return glyphs;
}

// Rows two boxes share.
int SharedRows(const Box &a, const Box &b) { return std::min(a.y1, b.y1) - std::max(a.y0, b.y0); }

int SharedColumns(const Box &a, const Box &b) {
  return std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
}

int RowGap(const Box &a, const Box &b) { return std::max(a.y0 - b.y1, b.y0 - a.y1); }

// Columns between two boxes; negative when they overlap.
int ColumnGap(const Box &a, const Box &b) { return std::max(a.x0 - b.x1, b.x0 - a.x1); }

// The height of the area's lines of text (the median), or 0 when it holds
// none: glyph-like clusters joined into lines (sharing rows, a short gap
// apart), of which none has kMinGlyphsInLine glyphs standing on one row.
int TextLineHeight(const std::vector<Glyph> &glyphs, int32_t area) {
  std::vector<Glyph> own;
  for (const Glyph &glyph : glyphs) {
    if (glyph.area == area && glyph.height() >= kMinGlyphHeight &&
        glyph.height() <= kMaxGlyphHeight) {
      own.push_back(glyph);
    }
  }
  std::sort(own.begin(), own.end(),
            [](const Glyph &a, const Glyph &b) { return a.box.x0 < b.box.x0; });
  std::vector<int32_t> parent(own.size());
  for (size_t index = 0; index < own.size(); ++index) parent[index] = static_cast<int32_t>(index);
  const auto root = [&](int32_t index) {
    while (parent[static_cast<size_t>(index)] != index) index = parent[static_cast<size_t>(index)];
    return index;
  };
  for (size_t a = 0; a < own.size(); ++a) {
    for (size_t b = a + 1;
         b < own.size() && own[b].box.x0 <= own[a].box.x1 + kGlyphGapHeights * kMaxGlyphHeight;
         ++b) {
      const int taller = std::max(own[a].height(), own[b].height());
      const int shorter = std::min(own[a].height(), own[b].height());
      if (2 * SharedRows(own[a].box, own[b].box) < shorter) continue;
      if (ColumnGap(own[a].box, own[b].box) > kGlyphGapHeights * taller) continue;
      const int32_t rootA = root(static_cast<int32_t>(a)), rootB = root(static_cast<int32_t>(b));
      if (rootA != rootB)
        parent[static_cast<size_t>(std::max(rootA, rootB))] = std::min(rootA, rootB);
    }
  }
  std::vector<std::vector<const Glyph *>> glyphsOfLine(own.size());
  std::vector<Box> lineBox(own.size(), Box{INT32_MAX, INT32_MAX, 0, 0});
  for (size_t index = 0; index < own.size(); ++index) {
    const size_t line = static_cast<size_t>(root(static_cast<int32_t>(index)));
    glyphsOfLine[line].push_back(&own[index]);
    lineBox[line] = Union(lineBox[line], own[index].box);
  }
  std::vector<int> textLineHeights;
  std::vector<int> rows;
  for (size_t line = 0; line < own.size(); ++line) {
    const std::vector<const Glyph *> &members = glyphsOfLine[line];
    // The most glyphs that end on one row (the baseline) or start on one
    // (the height of capitals or of small letters), side by side: of those
    // that overlap in columns (a stroke broken in pieces) one counts. A
    // cluster wider than tall is letters joined by their shadows, as a bold
    // or tightly set word's are: it counts as many glyphs as its width holds
    // its height, if it is as tall as a word (a flat one is more likely a
    // natural stroke).
    int aligned = 0;
    for (const bool bottom : {true, false}) {
      const auto edge = [bottom](const Glyph *glyph) {
        return bottom ? glyph->box.y1 : glyph->box.y0;
      };
      rows.clear();
      for (const Glyph *glyph : members) rows.push_back(edge(glyph));
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      for (const int row : rows) {
        int count = 0, clusters = 0, rightmost = INT32_MIN;
        for (const Glyph *glyph : members) {  // in order of their left columns
          if (edge(glyph) != row || glyph->box.x0 < rightmost) continue;
          if (glyph->height() < kMinLetterHeight) continue;
          count +=
              glyph->height() >= kMinWordHeight ? std::max(1, glyph->width() / glyph->height()) : 1;
          ++clusters;
          rightmost = glyph->box.x1;
        }
        if (clusters >= kMinClustersInLine) aligned = std::max(aligned, count);
      }
    }
    if (aligned >=
        std::max<int>(kMinGlyphsInLine, static_cast<int>(members.size()) / kAlignedShare)) {
      textLineHeights.push_back(lineBox[line].y1 - lineBox[line].y0);
    }
  }
  if (textLineHeights.empty()) return 0;
  std::nth_element(
      textLineHeights.begin(),
      textLineHeights.begin() + static_cast<std::ptrdiff_t>(textLineHeights.size() / 2),
      textLineHeights.end());
  return textLineHeights[textLineHeights.size() / 2];
}

struct Area {
  Box box;
  int64_t textPixels;
  int lineHeight;
};

// Merges areas into those with lines of text until none lies within kMergeGap
// of one, or beside one on the same rows within kLineGapHeights of its line
// height, or below or above it less than a line height away: the words, lines
// and columns of one log, some of which alone would not look like text.
void MergeAlongLines(std::vector<Area> &areas) {
  const auto belong = [](const Area &a, const Area &b) {
    if (a.lineHeight == 0 && b.lineHeight == 0) return false;
    if (Gap(a.box, b.box) <= kMergeGap) return true;
    const int lineHeight = std::max(a.lineHeight, b.lineHeight);
    const int shorter = std::min(a.box.y1 - a.box.y0, b.box.y1 - b.box.y0);
    if (2 * SharedRows(a.box, b.box) >= shorter) {
      return ColumnGap(a.box, b.box) <= kLineGapHeights * lineHeight;
    }
    // Lines of one log above one another, a line left out between them (one
    // whose colours the codec moved too far).
    const int narrower = std::min(a.box.x1 - a.box.x0, b.box.x1 - b.box.x0);
    return 2 * SharedColumns(a.box, b.box) >= narrower && RowGap(a.box, b.box) <= lineHeight;
  };
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t a = 0; a < areas.size() && !merged; ++a) {
      for (size_t b = a + 1; b < areas.size(); ++b) {
        if (!belong(areas[a], areas[b])) continue;
        areas[a].box = Union(areas[a].box, areas[b].box);
        areas[a].textPixels += areas[b].textPixels;
        areas[a].lineHeight = std::max(areas[a].lineHeight, areas[b].lineHeight);
        areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
        break;
      }
    }
  }
}

// Every pixel within `reach` (a square) of a set pixel of `mask`, set.
std::vector<uint8_t> Dilate(const std::vector<uint8_t> &mask, int w, int h, int reach) {
  std::vector<uint8_t> rows(mask.size(), 0), result(mask.size(), 0);
  for (int y = 0; y < h; ++y) {
    const uint8_t *in = mask.data() + static_cast<size_t>(y) * w;
    uint8_t *out = rows.data() + static_cast<size_t>(y) * w;
    int last = -reach - 1;  // the last set column seen
    for (int x = 0; x < std::min(w, reach); ++x)
      if (in[x]) last = x;
    for (int x = 0; x < w; ++x) {
      if (x + reach < w && in[x + reach]) last = x + reach;
      out[x] = last >= x - reach ? 1 : 0;
    }
  }
  for (int x = 0; x < w; ++x) {
    int last = -reach - 1;
    for (int y = 0; y < std::min(h, reach); ++y)
      if (rows[static_cast<size_t>(y) * w + x]) last = y;
    for (int y = 0; y < h; ++y) {
      if (y + reach < h && rows[static_cast<size_t>(y + reach) * w + x]) last = y + reach;
      result[static_cast<size_t>(y) * w + x] = last >= y - reach ? 1 : 0;
    }
  }
  return result;
}

// The areas of pixels marked in `minFrames` frames or more, each with the
// height of its lines of text (0: none), merged along their lines; unpadded.
std::vector<Area> LineAreas(const MarkCounts &counts, int minFrames) {
  const int w = counts.pictureW, h = counts.pictureH;
  const size_t size = static_cast<size_t>(w) * h;
  std::vector<uint8_t> text(size, 0), dense(size, 0);
  for (size_t index = 0; index < size; ++index) text[index] = counts.counts[index] >= minFrames;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t index = static_cast<size_t>(y) * w + x;
      if (!text[index]) continue;
      int neighbours = -1;  // the pixel itself is counted below
      for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
          neighbours += text[static_cast<size_t>(ny) * w + nx];
        }
      }
      dense[index] = neighbours >= kDenseNeighbours;
    }
  }
  // The marks a box takes in: dense ones and those next to one (a stroke's
  // ends), not the lone specks that lie near text by chance; and their shadows.
  std::vector<uint8_t> boxed(size, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t index = static_cast<size_t>(y) * w + x;
      if (!text[index]) continue;
      for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1) && !boxed[index]; ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
          if (dense[static_cast<size_t>(ny) * w + nx]) boxed[index] = 1;
        }
      }
    }
  }
  for (int y = h - 1; y > 0; --y) {
    for (int x = w - 1; x > 0; --x) {
      const size_t index = static_cast<size_t>(y) * w + x;
      if (counts.shadowCounts[index] >= minFrames &&
          boxed[index - static_cast<size_t>(w) - 1] == 1) {
        boxed[index] = 2;
      }
    }
  }
  const std::vector<uint8_t> joined = Dilate(dense, w, h, kJoinReach);

  // Areas: 8-connected groups of the joined mask, each with the box of the
  // text pixels in it.
  std::vector<int32_t> label(size, -1);
  std::vector<std::pair<Box, int64_t>> boxes;
  std::vector<size_t> pending;
  for (size_t start = 0; start < size; ++start) {
    if (!joined[start] || label[start] >= 0) continue;
    const int32_t id = static_cast<int32_t>(boxes.size());
    Box box{w, h, 0, 0};
    int64_t textPixels = 0, densePixels = 0;
    pending.assign(1, start);
    label[start] = id;
    while (!pending.empty()) {
      const size_t index = pending.back();
      pending.pop_back();
      const int y = static_cast<int>(index / w), x = static_cast<int>(index % w);
      if (boxed[index] != 0) box = Union(box, Box{x, y, x + 1, y + 1});
      if (boxed[index] == 1) {
        ++textPixels;
        densePixels += dense[index];
      }
      for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
          const size_t neighbour = static_cast<size_t>(ny) * w + nx;
          if (!joined[neighbour] || label[neighbour] >= 0) continue;
          label[neighbour] = id;
          pending.push_back(neighbour);
        }
      }
    }
    boxes.emplace_back(box, densePixels >= kMinTextMarks ? textPixels : 0);
  }
  // Only areas that hold a line of text: glyph-like clusters side by side.
  const std::vector<Glyph> glyphs = FindGlyphs(boxed, label, w, h);
  std::vector<int> lineHeights(boxes.size(), 0);
  std::vector<Area> candidates;
  for (size_t area = 0; area < boxes.size(); ++area) {
    if (boxes[area].second == 0) continue;
    candidates.push_back(Area{boxes[area].first, boxes[area].second,
                              TextLineHeight(glyphs, static_cast<int32_t>(area))});
  }
  MergeAlongLines(candidates);
  return candidates;
}

// Squares the marks of one frame are gathered in: a group of them with a
// dense mark in each, side by side, is searched for lines by itself, so that
// a frame's search costs as much as its text, not as its picture.
constexpr int kCellSize = 16;
// Room around a group's cells for the marks beside its dense ones and their shadows.
constexpr int kCellGroupPad = 8;

// The areas that hold lines of text in one frame by itself: `marked` is the
// frame's map of marks (one byte a pixel), `where` lists them, `shadows` the
// black pixels down-right of them.
std::vector<FrameTextLines> LinesOfOneFrame(const std::vector<uint8_t> &marked,
                                            const std::vector<int32_t> &where,
                                            const std::vector<int32_t> &shadows, int w, int h) {
  const int cellsW = (w + kCellSize - 1) / kCellSize, cellsH = (h + kCellSize - 1) / kCellSize;
  std::vector<int32_t> denseInCell(static_cast<size_t>(cellsW) * cellsH, 0);
  for (const int32_t index : where) {
    const int y = index / w, x = index % w;
    int neighbours = -1;
    for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
      for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
        neighbours += marked[static_cast<size_t>(ny) * w + nx] != 0;
      }
    }
    if (neighbours >= kDenseNeighbours) {
      ++denseInCell[static_cast<size_t>(y / kCellSize) * cellsW + x / kCellSize];
    }
  }
  std::vector<FrameTextLines> lines;
  std::vector<uint8_t> seen(denseInCell.size(), 0);
  std::vector<size_t> pending;
  for (size_t start = 0; start < denseInCell.size(); ++start) {
    if (denseInCell[start] == 0 || seen[start]) continue;
    Box cells{cellsW, cellsH, 0, 0};
    int64_t dense = 0;
    pending.assign(1, start);
    seen[start] = 1;
    while (!pending.empty()) {
      const size_t cell = pending.back();
      pending.pop_back();
      const int cy = static_cast<int>(cell / cellsW), cx = static_cast<int>(cell % cellsW);
      cells = Union(cells, Box{cx, cy, cx + 1, cy + 1});
      dense += denseInCell[cell];
      for (int ny = std::max(0, cy - 1); ny <= std::min(cellsH - 1, cy + 1); ++ny) {
        for (int nx = std::max(0, cx - 1); nx <= std::min(cellsW - 1, cx + 1); ++nx) {
          const size_t neighbour = static_cast<size_t>(ny) * cellsW + nx;
          if (denseInCell[neighbour] == 0 || seen[neighbour]) continue;
          seen[neighbour] = 1;
          pending.push_back(neighbour);
        }
      }
    }
    if (dense < kMinTextMarks) continue;
    const Box crop{std::max(0, cells.x0 * kCellSize - kCellGroupPad),
                   std::max(0, cells.y0 * kCellSize - kCellGroupPad),
                   std::min(w, cells.x1 * kCellSize + kCellGroupPad),
                   std::min(h, cells.y1 * kCellSize + kCellGroupPad)};
    MarkCounts part;
    part.pictureW = crop.x1 - crop.x0;
    part.pictureH = crop.y1 - crop.y0;
    part.framesLooked = 1;
    part.counts.assign(static_cast<size_t>(part.pictureW) * part.pictureH, 0);
    part.shadowCounts.assign(part.counts.size(), 0);
    for (int y = crop.y0; y < crop.y1; ++y) {
      const uint8_t *row = marked.data() + static_cast<size_t>(y) * w;
      uint16_t *target = part.counts.data() + static_cast<size_t>(y - crop.y0) * part.pictureW;
      for (int x = crop.x0; x < crop.x1; ++x) target[x - crop.x0] = row[x] != 0;
    }
    for (const int32_t index : shadows) {
      const int y = index / w, x = index % w;
      if (x < crop.x0 || x >= crop.x1 || y < crop.y0 || y >= crop.y1) continue;
      part.shadowCounts[static_cast<size_t>(y - crop.y0) * part.pictureW + x - crop.x0] = 1;
    }
    for (const Area &area : LineAreas(part, 1)) {
      if (area.lineHeight == 0) continue;
      lines.push_back(
          FrameTextLines{PictureRect{area.box.x0 + crop.x0, area.box.y0 + crop.y0,
                                     area.box.x1 - area.box.x0, area.box.y1 - area.box.y0},
                         area.textPixels, area.lineHeight});
    }
  }
  return lines;
}

// Adds to `areas` the text that moves: the lines single frames hold, joined
// where they overlap, in `minFrames` frames or more, each covering where it
// lies in all of them. One that meets an area of lines found already widens it.
void AddMovingText(const MarkCounts &counts, int minFrames, std::vector<Area> &areas) {
  struct Seen {
    Box box;
    int64_t textPixels;
    int lineHeight;
    size_t frame;
  };
  std::vector<Seen> seen;
  for (size_t frame = 0; frame < counts.linesOfFrame.size(); ++frame) {
    for (const FrameTextLines &lines : counts.linesOfFrame[frame]) {
      const PictureRect &r = lines.rect;
      seen.push_back(
          Seen{Box{r.x, r.y, r.x + r.w, r.y + r.h}, lines.textPixels, lines.lineHeight, frame});
    }
  }
  std::vector<size_t> parent(seen.size());
  for (size_t index = 0; index < seen.size(); ++index) parent[index] = index;
  const auto root = [&](size_t index) {
    while (parent[index] != index) index = parent[index];
    return index;
  };
  for (size_t a = 0; a < seen.size(); ++a) {
    for (size_t b = a + 1; b < seen.size(); ++b) {
      if (Gap(seen[a].box, seen[b].box) >= 0) continue;
      const size_t rootA = root(a), rootB = root(b);
      if (rootA != rootB) parent[std::max(rootA, rootB)] = std::min(rootA, rootB);
    }
  }
  std::vector<size_t> frames;
  std::vector<int> x0s, y0s, x1s, y1s;
  for (size_t group = 0; group < seen.size(); ++group) {
    if (root(group) != group) continue;
    Area moving{seen[group].box, 0, 0};
    frames.clear();
    x0s.clear();
    y0s.clear();
    x1s.clear();
    y1s.clear();
    for (size_t index = group; index < seen.size(); ++index) {
      if (root(index) != group) continue;
      const Box &box = seen[index].box;
      moving.box = Union(moving.box, box);
      x0s.push_back(box.x0);
      y0s.push_back(box.y0);
      x1s.push_back(-box.x1);
      y1s.push_back(-box.y1);
      moving.textPixels += seen[index].textPixels;
      moving.lineHeight = std::max(moving.lineHeight, seen[index].lineHeight);
      frames.push_back(seen[index].frame);
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    if (static_cast<int>(frames.size()) < minFrames) continue;
    // Each side as far as the text reaches in `minFrames` frames, as the
    // pixels marked often reach: marks of a frame alone take in natural specks
    // beside the text now and then.
    const auto reach = [minFrames](std::vector<int> &sides) {
      std::nth_element(sides.begin(), sides.begin() + (minFrames - 1), sides.end());
      return sides[static_cast<size_t>(minFrames - 1)];
    };
    const Box reached{reach(x0s), reach(y0s), -reach(x1s), -reach(y1s)};
    if (reached.x0 < reached.x1 && reached.y0 < reached.y1) moving.box = reached;
    // As much text as a frame shows there, as the pixels marked often count it.
    moving.textPixels /= static_cast<int64_t>(frames.size());
    const auto found = std::find_if(areas.begin(), areas.end(), [&](const Area &area) {
      return area.lineHeight > 0 && Gap(area.box, moving.box) <= kMergeGap;
    });
    if (found == areas.end()) {
      areas.push_back(moving);
    } else {
      found->box = Union(found->box, moving.box);
      found->textPixels = std::max(found->textPixels, moving.textPixels);
    }
  }
  MergeAlongLines(areas);
}

// While it lives, blocks of a megabyte or more are mapped on their own and
// given back to the system when freed. The search's lookers and decoders
// free theirs on threads that end: glibc would keep them in those threads'
// arenas, where the erasing that follows does not reuse them (at 2160p
// --rect auto peaked 200 MB above the same run with the rectangle given).
// Afterwards the threshold stays at the most glibc raises it to by itself.
class BlocksOfTheirOwn {
 public:
  BlocksOfTheirOwn() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, kSearchThreshold);
#endif
  }
  ~BlocksOfTheirOwn() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, kHighestThreshold);
#endif
  }
  BlocksOfTheirOwn(const BlocksOfTheirOwn &) = delete;
  BlocksOfTheirOwn &operator=(const BlocksOfTheirOwn &) = delete;

 private:
  static constexpr int kSearchThreshold = 1 << 20;
  static constexpr int kHighestThreshold = 32 << 20;
};

// What the frames looked at add up to, from several lookers at once.
class Tally {
 public:
  Tally(int pictureW, int pictureH, FindResult &result) : result_(result) {
    result_.counts.pictureW = pictureW;
    result_.counts.pictureH = pictureH;
    Reset();
  }

  // Forgets the frames added so far.
  void Reset() {
    MarkCounts &counts = result_.counts;
    const size_t size = static_cast<size_t>(counts.pictureW) * counts.pictureH;
    counts.counts.assign(size, 0);
    counts.shadowCounts.assign(size, 0);
    counts.framesLooked = 0;
    counts.marksOfFrame.clear();
    counts.linesOfFrame.clear();
    result_.mostTextFrame = RgbImage();
    result_.mostTextMarks.clear();
    frames_.clear();
    mostMarks_ = 0;
    mostTextIndex_ = 0;
  }

  // `where` lists the frame's marks, `shadows` the shadows beside them.
  void Add(const RgbImage &picture, int frameIndex, const MarkMap &marks,
           std::vector<int32_t> where, const std::vector<int32_t> &shadows,
           std::vector<FrameTextLines> lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    MarkCounts &counts = result_.counts;
    for (const int32_t index : shadows) ++counts.shadowCounts[static_cast<size_t>(index)];
    for (const int32_t index : where) ++counts.counts[static_cast<size_t>(index)];
    ++counts.framesLooked;
    frames_.push_back(Frame{frameIndex, std::move(where), std::move(lines)});
    // The earliest of equals, whatever order the frames come in.
    if (marks.count > mostMarks_ || (marks.count == mostMarks_ && frameIndex < mostTextIndex_)) {
      mostMarks_ = marks.count;
      mostTextIndex_ = frameIndex;
      result_.mostTextFrame = picture;
      result_.mostTextMarks = marks.marked;
    }
  }

  // Each frame's marks in the order of the frames.
  void Finish() {
    std::sort(frames_.begin(), frames_.end(),
              [](const Frame &a, const Frame &b) { return a.index < b.index; });
    for (Frame &frame : frames_) {
      result_.counts.marksOfFrame.push_back(std::move(frame.marks));
      result_.counts.linesOfFrame.push_back(std::move(frame.lines));
    }
    frames_.clear();
  }

 private:
  std::mutex mutex_;
  FindResult &result_;
  struct Frame {
    int index;
    std::vector<int32_t> marks;
    std::vector<FrameTextLines> lines;
  };
  std::vector<Frame> frames_;
  int64_t mostMarks_ = 0;
  int mostTextIndex_ = 0;
};

// Runs the module over whole pictures of one size and hands its marks to a
// tally. Lookers on several threads share the host: its calls take turns.
class FrameLooker {
 public:
  FrameLooker(FilterHost &host, std::mutex &hostTurn, int pictureW, int pictureH,
              std::optional<int> tolerance, Tally &tally)
      : processor_(host, pictureW, pictureH), hostTurn_(hostTurn), tally_(tally) {
    {
      // Setting the rectangle up runs the module.
      std::lock_guard<std::mutex> turn(hostTurn_);
      processor_.PlaceRectangle(PictureRect{0, 0, pictureW, pictureH}, false);
    }
    if (tolerance) {
      stage_.emplace(processor_.geometry(), processor_.workRectangle(), *tolerance);
      darkest_ = *tolerance * kShadowLevelsPerTolerance;
    }
  }

  void Look(const RgbImage &picture, int frameIndex, int frameCount) {
    ThrowIfInterrupted();
    PIXEL_YC *edit = processor_.edit();
    processor_.ToModuleFrame(picture, edit);
    if (stage_) stage_->Prepare(edit);
    {
      std::lock_guard<std::mutex> turn(hostTurn_);
      processor_.Filter(edit, frameIndex, frameCount);
    }
    // Kept from frame to frame: a fresh map of a large picture costs more than filling it.
    MarkMap &marks = marks_;
    if (stage_) {
      stage_->TakeMarks(processor_.marks(), marks);
      stage_->DropNaturalMarks(picture, marks);
    } else {
      ReadMarks(marks);
      // Exact colours do not make natural content look any less like text:
      // a letterbox band's edge is a glyph and its shadow to the module too.
      DropNaturalMarks(picture, kDefaultTolerance * kDarkLevelsPerTolerance, marks);
    }
    // The text's box holds its shadow too: the black pixel down-right of a
    // marked one (a marked pixel may itself be the shadow of a thin stroke).
    const int w = picture.width, h = picture.height;
    shadows_.clear();
    for (int y = 0; y + 1 < h; ++y) {
      for (int x = 0; x + 1 < w; ++x) {
        if (marks.marked[static_cast<size_t>(y) * w + x] == 0) continue;
        const size_t shadow = static_cast<size_t>(y + 1) * w + x + 1;
        const uint8_t *below = picture.row(y + 1) + static_cast<size_t>(x + 1) * picture.channels;
        if (marks.marked[shadow] == 0 && std::max({below[0], below[1], below[2]}) <= darkest_) {
          shadows_.push_back(static_cast<int32_t>(shadow));
        }
      }
    }
    std::vector<int32_t> where;
    where.reserve(static_cast<size_t>(marks.count));
    for (size_t index = 0; index < marks.marked.size(); ++index) {
      if (marks.marked[index] != 0) where.push_back(static_cast<int32_t>(index));
    }
    std::vector<FrameTextLines> lines = LinesOfOneFrame(marks.marked, where, shadows_, w, h);
    tally_.Add(picture, frameIndex, marks, std::move(where), shadows_, std::move(lines));
  }

 private:
  void ReadMarks(MarkMap &marks) const {
    const FrameGeometry &geometry = processor_.geometry();
    const int w = geometry.pictureW(), h = geometry.pictureH();
    marks.rect = WorkRectangle{0, 0, w, h};
    marks.marked.assign(static_cast<size_t>(w) * h, 0);
    marks.count = 0;
    uint8_t *target = marks.marked.data();
    for (int row = 0; row < h; ++row) {
      const PIXEL_YC *line = processor_.marks() + geometry.PictureIndex(0, row);
      for (int column = 0; column < w; ++column, ++target) {
        *target = IsModuleMark(line[column]) ? 1 : 0;
        marks.count += *target;
      }
    }
  }

  FrameProcessor processor_;
  std::mutex &hostTurn_;
  std::optional<LossyStage> stage_;
  Tally &tally_;
  MarkMap marks_;
  std::vector<int32_t> shadows_;
  int darkest_ = 0;  // the lightest level a shadow's channels reach
};

void Conclude(FindResult &result, int margin) {
  result.areas = GroupTextAreas(result.counts, margin);
  result.textPixels = 0;
  for (const TextArea &area : result.areas) result.textPixels += area.textPixels;
  // A frame held text when enough of its marks lie in the areas: natural
  // specks elsewhere do not count.
  MarkCounts &counts = result.counts;
  counts.framesWithText = 0;
  for (const std::vector<int32_t> &where : counts.marksOfFrame) {
    int inAreas = 0;
    for (const int32_t index : where) {
      const int x = index % counts.pictureW, y = index / counts.pictureW;
      for (const TextArea &area : result.areas) {
        const PictureRect &r = area.rect;
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
          ++inAreas;
          break;
        }
      }
    }
    if (inAreas >= kMinTextMarks) ++counts.framesWithText;
  }
}

}  // namespace

std::vector<TextArea> GroupTextAreas(const MarkCounts &counts, int margin) {
  const int w = counts.pictureW, h = counts.pictureH;
  if (counts.framesLooked == 0 || w <= 0 || h <= 0) return {};
  // Of two frames or more, text shows in two at least: a single frame's
  // specks can line up like a stroke.
  const int minFrames = counts.framesLooked == 1
                            ? 1
                            : std::max(2, (counts.framesLooked + kSparseShare - 1) / kSparseShare);
  std::vector<Area> candidates = LineAreas(counts, minFrames);
  if (counts.framesLooked > 1) AddMovingText(counts, minFrames, candidates);
  std::vector<std::pair<Box, int64_t>> boxes;
  for (const Area &area : candidates) {
    if (area.lineHeight > 0) boxes.emplace_back(area.box, area.textPixels);
  }
  for (auto &[box, pixels] : boxes) {
    box = Box{std::max(0, box.x0 - margin), std::max(0, box.y0 - margin),
              std::min(w, box.x1 + margin), std::min(h, box.y1 + margin)};
  }
  // Padded boxes that overlap become one, so that erasing each in turn never
  // goes over a pixel twice.
  MergeClose(boxes, -1);
  // The area with the most and densest text first: on lossy pictures dark
  // natural content can give a box with as many marks as the log's, spread
  // over a larger area.
  const auto score = [](const std::pair<Box, int64_t> &box) {
    return static_cast<double>(box.second) * static_cast<double>(box.second) /
           static_cast<double>(std::max<int64_t>(1, box.first.area()));
  };
  std::sort(boxes.begin(), boxes.end(),
            [&](const auto &a, const auto &b) { return score(a) > score(b); });
  std::vector<TextArea> areas;
  for (const auto &[box, pixels] : boxes) {
    areas.push_back(
        TextArea{PictureRect{box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0}, pixels});
  }
  return areas;
}

FindResult FindTextInPicture(FilterHost &host, const RgbImage &picture,
                             std::optional<int> tolerance, int margin) {
  FindResult result;
  Tally tally(picture.width, picture.height, result);
  std::mutex hostTurn;
  FrameLooker looker(host, hostTurn, picture.width, picture.height, tolerance, tally);
  looker.Look(picture, 0, 1);
  tally.Finish();
  Conclude(result, margin);
  return result;
}

FindResult FindTextInVideo(FilterHost &host, VideoReader &reader, std::optional<int> tolerance,
                           int margin, int64_t firstFrame, int64_t endFrame,
                           const SearchProgress &progress) {
  const VideoInfo &info = reader.info();
  FindResult result;
  Tally tally(info.displayWidth(), info.displayHeight(), result);
  std::mutex hostTurn;
  const auto makeLooker = [&] {
    return std::make_unique<FrameLooker>(host, hostTurn, info.displayWidth(), info.displayHeight(),
                                         tolerance, tally);
  };
  int64_t frames = info.frameCount;
  if (frames <= 0 && info.duration > 0 && info.frameRate.num > 0) {
    frames = av_rescale_q(info.duration, AV_TIME_BASE_Q, av_inv_q(info.frameRate));
  }
  const int frameCount = static_cast<int>(std::min<int64_t>(frames, INT32_MAX));
  const int64_t first = std::clamp<int64_t>(firstFrame, 0, std::max<int64_t>(frames - 1, 0));
  const int64_t end = endFrame > first ? std::min(endFrame, frames) : frames;
  const int64_t span = end - first;
  if (span > 0 && info.frameRate.num > 0 && info.seekable) {
    const int64_t looks = std::min<int64_t>(span, kMaxFramesLooked);
    std::vector<int64_t> wanted;
    for (int64_t look = 0; look < looks; ++look) {
      wanted.push_back(first + look * span / looks + span / looks / 2);
    }
    const BlocksOfTheirOwn searchBlocks;
    // A looker a thread. Setting one up fills a few whole frames' worth of
    // buffers and runs the module once: they are made side by side while the
    // decoders open and seek, and each looker thread takes its own.
    const int decoders = SamplingDecoders();
    const int looking = static_cast<int>(std::min<int64_t>(SamplingLookers(), looks));
    std::vector<std::future<std::unique_ptr<FrameLooker>>> made;
    for (int looker = 0; looker < looking; ++looker) {
      made.push_back(std::async(std::launch::async, makeLooker));
    }
    std::vector<std::unique_ptr<FrameLooker>> lookers(static_cast<size_t>(looking));
    std::mutex progressTurn;
    int64_t looked = 0;
    const auto look = [&](const RgbImage &frame, int64_t index, int looker) {
      std::unique_ptr<FrameLooker> &mine = lookers[static_cast<size_t>(looker)];
      if (!mine) mine = made[static_cast<size_t>(looker)].get();
      mine->Look(frame, static_cast<int>(std::min<int64_t>(index, INT32_MAX)), frameCount);
      if (!progress) return;
      std::lock_guard<std::mutex> lock(progressTurn);
      progress(++looked, looks);
    };
    if (progress) progress(0, looks);
    // Decoded on frame threads where that is quicker, and again the
    // repeatable way where that met damage, so that a damaged file gives the
    // same areas every time.
    if (!SampleFrames(reader, wanted, decoders, looking, true, look)) {
      tally.Reset();
      looked = 0;
      if (progress) progress(0, looks);
      SampleFrames(reader, wanted, decoders, looking, false, look);
    }
  } else {
    // Nothing to seek by: the first frames, as many as a search looks at.
    const std::unique_ptr<FrameLooker> looker = makeLooker();
    if (progress) progress(0, 0);
    while (result.counts.framesLooked < kMaxFramesLooked) {
      const VideoReader::Item item = reader.Next();
      if (item == VideoReader::Item::kEnd) break;
      if (item != VideoReader::Item::kFrame) continue;
      looker->Look(reader.frame(), static_cast<int>(reader.framesDecoded() - 1), frameCount);
      if (progress) progress(result.counts.framesLooked, 0);
    }
  }
  tally.Finish();
  if (result.counts.framesLooked == 0)
    throw CliError(reader.path() + ": no frame could be decoded");
  Conclude(result, margin);
  return result;
}

void ReleaseSearchMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

RgbImage FoundTextPicture(const FindResult &result) {
  RgbImage picture = result.mostTextFrame;
  if (picture.width == 0) return picture;
  const int w = picture.width, h = picture.height, channels = picture.channels;
  const auto paint = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t *pixel = picture.row(y) + static_cast<size_t>(x) * channels;
    pixel[0] = r;
    pixel[1] = g;
    pixel[2] = b;
    if (channels == 4) pixel[3] = 255;
  };
  // Marks in magenta, half over what lies beneath, so the glyphs still show.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!result.mostTextMarks[static_cast<size_t>(y) * w + x]) continue;
      const uint8_t *pixel = picture.row(y) + static_cast<size_t>(x) * channels;
      paint(x, y, static_cast<uint8_t>((pixel[0] + 255) / 2), static_cast<uint8_t>(pixel[1] / 2),
            static_cast<uint8_t>((pixel[2] + 255) / 2));
    }
  }
  // Each area's outline, on its own outermost pixels, in green and black
  // dashes that show over light and dark backgrounds alike.
  for (const TextArea &area : result.areas) {
    const PictureRect &rect = area.rect;
    const auto outline = [&](int x, int y) {
      const bool dash = ((x + y) / 4) % 2 == 0;
      paint(x, y, 0, dash ? 255 : 0, 0);
    };
    for (int x = rect.x; x < rect.x + rect.w; ++x) {
      outline(x, rect.y);
      outline(x, rect.y + rect.h - 1);
    }
    for (int y = rect.y; y < rect.y + rect.h; ++y) {
      outline(rect.x, y);
      outline(rect.x + rect.w - 1, y);
    }
  }
  return picture;
}

}  // namespace pelloran
