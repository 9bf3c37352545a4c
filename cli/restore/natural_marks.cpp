#include "cli/restore/natural_marks.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "cli/restore/byte_walk.h"

namespace pelloran {

namespace {

// Marks this close belong to one cluster: across, the glyphs and words of a
// line (a space of a 15 px monospaced font leaves 9 to 12 pixels between
// one word's marks and the next's, and a one-letter word alone is too small
// to stay); down, only what touches, so that specks below a line do not
// join it.
constexpr int kClusterReachAcross = 12;
constexpr int kClusterReachDown = 2;
// The smallest cluster kept. A short word of an 11 px font has more; bright
// diagonal highlights and crevices of natural pictures, fewer.
constexpr int kClusterMarks = 48;

// How far beside a line of text, in its heights, a cluster too small to
// stay alone is still kept with it.
constexpr int kLineReachHeights = 2;
// How far, in every channel, the colour of punctuation ending a line may lie
// from the line's glyph colour: a codec mixes a dot's colour with what lies
// around it more than a stroke's.
constexpr int kLineEndColour = 32;
// The fewest marks of punctuation ending a line that stands apart from it:
// only full-width punctuation of large fonts does, each dot two pixels
// square or more with its shadow. Specks of texture beside a line have fewer.
constexpr int kLineEndMarks = 4;

// How far up-left the walk through a "glyph" goes: no run is longer.
constexpr int kLongestRun = 13;
// How much brighter than the dark side the other side of an edge must be.
constexpr int kEdgeContrast = 40;
// How far an unmarked pixel of a glyph may lie from the glyph's brightness.
constexpr int kSameGlyph = 30;

int32_t Root(std::vector<int32_t> &parent, int32_t index) {
  while (parent[static_cast<size_t>(index)] != index) {
    int32_t &up = parent[static_cast<size_t>(index)];
    up = parent[static_cast<size_t>(up)];
    index = up;
  }
  return index;
}

// A cluster of marks: its box (half-open) and its marks.
struct ClusterBox {
  int x0, y0, x1, y1;
  int marks;
  bool kept;
};

// Keeps the clusters large enough for a line of text, and the small ones
// that stand on such a line, within its rows, between two parts of it at most
// kLineReachHeights of its height away on either side: a colon between a name
// and its message, punctuation among full-width characters with their wide
// side bearings.
void KeepClustersOnTextLines(std::vector<ClusterBox> &clusters) {
  std::vector<const ClusterBox *> lines;
  for (ClusterBox &cluster : clusters) {
    cluster.kept = cluster.marks >= kClusterMarks;
    if (cluster.kept) lines.push_back(&cluster);
  }
  if (lines.empty()) return;
  for (ClusterBox &small : clusters) {
    if (small.kept) continue;
    bool left = false, right = false;
    for (const ClusterBox *line : lines) {
      if (small.y0 < line->y0 || small.y1 > line->y1) continue;
      const int lineHeight = line->y1 - line->y0;
      const int gap = std::max(small.x0 - line->x1, line->x0 - small.x1);
      if (gap > kLineReachHeights * lineHeight) continue;
      (line->x1 <= small.x0 ? left : right) = true;
    }
    small.kept = left && right;
  }
}

int LargestChannel(const RgbImage &picture, int x, int y) {
  const uint8_t *pixel = picture.row(y) + static_cast<size_t>(x) * picture.channels;
  return std::max({pixel[0], pixel[1], pixel[2]});
}

}  // namespace

namespace {

// Calls found(x) for each marked column of a row in order.
template <typename Found>
void ForEachMarkInRow(const uint8_t *line, int width, Found found) {
  ForEachNonZero(line, static_cast<size_t>(width), [&](size_t x) { found(static_cast<int>(x)); });
}

// The indices of the marks in raster order.
void ListMarks(const MarkMap &marks, std::vector<int32_t> &list) {
  list.clear();
  ForEachNonZero(marks.marked.data(), marks.marked.size(),
                 [&](size_t at) { list.push_back(static_cast<int32_t>(at)); });
}

// Marks of a row whose gaps are all within kClusterReachAcross, first and
// last column.
struct RowRun {
  int first, last;
};

}  // namespace

void JoinCloseMarks(const MarkMap &marks, std::vector<int32_t> &parent) {
  const int width = marks.rect.width();
  const int height = marks.rect.height();
  if (parent.size() < marks.marked.size()) parent.resize(marks.marked.size());
  // Each run's marks hang from its first one directly; runStart[y] is the
  // first run of row y.
  std::vector<RowRun> runs;
  std::vector<size_t> runStart(static_cast<size_t>(height) + 1);
  for (int y = 0; y < height; ++y) {
    runStart[static_cast<size_t>(y)] = runs.size();
    const int32_t rowIndex = y * width;
    int previous = -kClusterReachAcross - 1;
    ForEachMarkInRow(marks.marked.data() + rowIndex, width, [&](int x) {
      if (x - previous > kClusterReachAcross) {
        runs.push_back(RowRun{x, x});
      } else {
        runs.back().last = x;
      }
      parent[static_cast<size_t>(rowIndex + x)] = rowIndex + runs.back().first;
      previous = x;
    });
  }
  runStart[static_cast<size_t>(height)] = runs.size();
  const auto join = [&](int32_t a, int32_t b) {
    const int32_t rootA = Root(parent, a), rootB = Root(parent, b);
    if (rootA != rootB)
      parent[static_cast<size_t>(std::max(rootA, rootB))] = std::min(rootA, rootB);
  };
  // Every column from a run's first mark less kClusterReachAcross to its
  // last plus kClusterReachAcross lies within reach of one of its marks, so a
  // run joins each run of the rows below with a mark in those columns, and
  // such a run has one wherever it overlaps them: the clusters are the same
  // as from joining every pair of marks within reach.
  for (int y = 0; y < height; ++y) {
    const size_t runsEnd = runStart[static_cast<size_t>(y) + 1];
    for (int belowY = y + 1; belowY <= std::min(height - 1, y + kClusterReachDown); ++belowY) {
      size_t below = runStart[static_cast<size_t>(belowY)];
      const size_t belowEnd = runStart[static_cast<size_t>(belowY) + 1];
      for (size_t run = runStart[static_cast<size_t>(y)]; run < runsEnd; ++run) {
        const int firstX = std::max(0, runs[run].first - kClusterReachAcross);
        const int lastX = std::min(width - 1, runs[run].last + kClusterReachAcross);
        while (below < belowEnd && runs[below].last < firstX) ++below;
        for (size_t other = below; other < belowEnd && runs[other].first <= lastX; ++other)
          join(y * width + runs[run].first, belowY * width + runs[other].first);
      }
    }
  }
}

namespace {

// Keeps the small clusters beside a line's end, within its rows, at most one
// line height away, of kLineEndMarks marks or more, whose brightest pixel has
// the line's glyph colour: punctuation ending a line. Other small clusters
// beside a line's end are as often natural content of a texture. The glyph
// colour is each channel's median over the line's marks that are not dark;
// only lines with such a cluster beside them need it. `listed` holds the
// marks in raster order, `clusterOfMark` gives each one's cluster.
template <typename ClusterOfMark>
void KeepPunctuationEndingLines(const RgbImage &picture, int darkest, const MarkMap &marks,
                                const std::vector<int32_t> &listed, ClusterOfMark clusterOfMark,
                                std::vector<ClusterBox> &clusters) {
  struct Candidate {
    int32_t small, line;
  };
  std::vector<Candidate> candidates;
  for (size_t small = 0; small < clusters.size(); ++small) {
    const ClusterBox &box = clusters[small];
    if (box.kept || box.marks < kLineEndMarks) continue;
    for (size_t line = 0; line < clusters.size(); ++line) {
      const ClusterBox &lineBox = clusters[line];
      if (lineBox.marks < kClusterMarks || box.y0 < lineBox.y0 || box.y1 > lineBox.y1) continue;
      const int gap = std::max(box.x0 - lineBox.x1, lineBox.x0 - box.x1);
      if (gap <= lineBox.y1 - lineBox.y0)
        candidates.push_back(Candidate{static_cast<int32_t>(small), static_cast<int32_t>(line)});
    }
  }
  if (candidates.empty()) return;
  // A histogram of each channel for each line that needs its colour, and the
  // brightest pixel of each small cluster beside one.
  constexpr int32_t kNone = -1;
  std::vector<int32_t> histogramOf(clusters.size(), kNone);
  std::vector<int32_t> peakOf(clusters.size(), kNone);
  int32_t histograms = 0, peaks = 0;
  for (const Candidate &candidate : candidates) {
    int32_t &line = histogramOf[static_cast<size_t>(candidate.line)];
    if (line == kNone) line = histograms++;
    int32_t &small = peakOf[static_cast<size_t>(candidate.small)];
    if (small == kNone) small = peaks++;
  }
  std::vector<int32_t> histogram(static_cast<size_t>(histograms) * 3 * 256, 0);
  std::vector<int32_t> brightMarks(static_cast<size_t>(histograms), 0);
  std::vector<int> peakLuma(static_cast<size_t>(peaks), -1);
  std::vector<std::array<int, 3>> peakColour(static_cast<size_t>(peaks));
  const WorkRectangle &rect = marks.rect;
  const int width = rect.width();
  for (const int32_t index : listed) {
    const size_t cluster = static_cast<size_t>(clusterOfMark(index));
    const int32_t line = histogramOf[cluster], small = peakOf[cluster];
    if (line == kNone && small == kNone) continue;
    const uint8_t *pixel = picture.row(rect.y0 + index / width) +
                           static_cast<size_t>(rect.x0 + index % width) * picture.channels;
    if (small != kNone) {
      const int luma = Luma(pixel);
      if (luma > peakLuma[static_cast<size_t>(small)]) {
        peakLuma[static_cast<size_t>(small)] = luma;
        peakColour[static_cast<size_t>(small)] = {pixel[0], pixel[1], pixel[2]};
      }
    }
    if (line == kNone || std::max({pixel[0], pixel[1], pixel[2]}) <= darkest) continue;
    for (size_t c = 0; c < 3; ++c)
      ++histogram[(static_cast<size_t>(line) * 3 + c) * 256 + pixel[c]];
    ++brightMarks[static_cast<size_t>(line)];
  }
  std::vector<std::array<int, 3>> glyphColour(static_cast<size_t>(histograms));
  for (int32_t line = 0; line < histograms; ++line) {
    const int32_t half = brightMarks[static_cast<size_t>(line)];
    for (size_t c = 0; c < 3; ++c) {
      const int32_t *counts = histogram.data() + (static_cast<size_t>(line) * 3 + c) * 256;
      int below = 0, value = 0;
      while (value < 255 && 2 * (below + counts[value]) < half) below += counts[value++];
      glyphColour[static_cast<size_t>(line)][c] = value;
    }
  }
  for (const Candidate &candidate : candidates) {
    const int32_t line = histogramOf[static_cast<size_t>(candidate.line)];
    if (brightMarks[static_cast<size_t>(line)] == 0) continue;
    const std::array<int, 3> &peak =
        peakColour[static_cast<size_t>(peakOf[static_cast<size_t>(candidate.small)])];
    const std::array<int, 3> &glyph = glyphColour[static_cast<size_t>(line)];
    bool sameColour = true;
    for (size_t c = 0; c < 3; ++c)
      sameColour = sameColour && std::abs(peak[c] - glyph[c]) <= kLineEndColour;
    if (sameColour) clusters[static_cast<size_t>(candidate.small)].kept = true;
  }
}

// With `picture` (and `darkest`), punctuation ending a line stays too.
void DropSmallClustersOf(MarkMap &marks, const RgbImage *picture, int darkest) {
  if (marks.count == 0) return;
  const int width = marks.rect.width();
  // Only marked entries are ever read, so only they are set: on a whole
  // frame, as --find looks at, clearing the lot would cost more than the rest.
  static thread_local std::vector<int32_t> parent;
  static thread_local std::vector<int32_t> listed;
  ListMarks(marks, listed);
  JoinCloseMarks(marks, parent);
  // A mark's parent comes before it in raster order, so there it already
  // holds its cluster's number, inverted to tell it from an index; a root
  // is the cluster's first mark and numbers it.
  std::vector<ClusterBox> clusters;
  for (const int32_t index : listed) {
    const int32_t up = parent[static_cast<size_t>(index)];
    const int x = index % width, y = index / width;
    int32_t cluster;
    if (up == index) {
      cluster = static_cast<int32_t>(clusters.size());
      clusters.push_back(ClusterBox{x, y, x + 1, y + 1, 0, false});
    } else {
      cluster = ~parent[static_cast<size_t>(up)];
    }
    parent[static_cast<size_t>(index)] = ~cluster;
    ClusterBox &box = clusters[static_cast<size_t>(cluster)];
    box.x0 = std::min(box.x0, x);
    box.x1 = std::max(box.x1, x + 1);
    box.y1 = y + 1;
    ++box.marks;
  }
  const auto clusterOfMark = [&](int32_t index) { return ~parent[static_cast<size_t>(index)]; };
  KeepClustersOnTextLines(clusters);
  if (picture != nullptr)
    KeepPunctuationEndingLines(*picture, darkest, marks, listed, clusterOfMark, clusters);
  for (const int32_t index : listed) {
    if (clusters[static_cast<size_t>(clusterOfMark(index))].kept) continue;
    marks.marked[static_cast<size_t>(index)] = 0;
    --marks.count;
  }
}

}  // namespace

void DropSmallClusters(MarkMap &marks) { DropSmallClustersOf(marks, nullptr, 0); }

void DropSmallClusters(const RgbImage &picture, int darkest, MarkMap &marks) {
  DropSmallClustersOf(marks, &picture, darkest);
}

void DropDarkGlyphs(const RgbImage &picture, int darkest, MarkMap &marks) {
  if (marks.count == 0) return;
  const WorkRectangle &rect = marks.rect;
  const int width = rect.width();
  // Raster order, so each mark sees whether its up-left one was kept.
  for (int y = rect.y0; y < rect.y1; ++y) {
    uint8_t *line = marks.marked.data() + static_cast<size_t>(y - rect.y0) * width;
    const uint8_t *above = y > rect.y0 ? line - width : nullptr;
    ForEachMarkInRow(line, width, [&](int column) {
      const int x = rect.x0 + column;
      if (LargestChannel(picture, x, y) > darkest) return;
      const bool shadowOfBrightMark = above != nullptr && column > 0 && above[column - 1] != 0 &&
                                      LargestChannel(picture, x - 1, y - 1) > darkest;
      if (shadowOfBrightMark) return;
      line[column] = 0;
      --marks.count;
    });
  }
}

void DropDarkEdges(const RgbImage &picture, int darkest, MarkMap &marks, MarksFor purpose) {
  const bool strokes = purpose == MarksFor::kRepaint;
  if (marks.count == 0) return;
  const WorkRectangle &rect = marks.rect;
  const int width = rect.width();
  const auto markedAt = [&](int x, int y) {
    // In picture coordinates; nothing outside the rectangle is marked here.
    if (x < rect.x0 || x >= rect.x1 || y < rect.y0 || y >= rect.y1) return false;
    return marks.marked[static_cast<size_t>(y - rect.y0) * width + (x - rect.x0)] != 0;
  };
  const auto isDark = [&](int x, int y) { return LargestChannel(picture, x, y) <= darkest; };
  std::vector<int32_t> cleared;
  for (int y = rect.y0; y < rect.y1; ++y) {
    const uint8_t *line = marks.marked.data() + static_cast<size_t>(y - rect.y0) * width;
    ForEachMarkInRow(line, width, [&](int column) {
      const int x = rect.x0 + column;
      // A dark mark below and right of a bright one, with dark beyond it.
      if (!isDark(x, y) || !markedAt(x - 1, y - 1) || isDark(x - 1, y - 1)) return;
      if (x + 1 >= picture.width || y + 1 >= picture.height) return;
      if (markedAt(x + 1, y + 1) || !isDark(x + 1, y + 1)) return;
      // Up the diagonal through the "glyph" (its marks, and pixels of its
      // brightness the module missed) to what lies before it: over a dark
      // background that is dark too; at the edge of a dark area it is not,
      // or the bright side runs on longer than a glyph or out of the picture.
      const int glyph = LargestChannel(picture, x - 1, y - 1);
      const int darkSide =
          std::max(LargestChannel(picture, x, y), LargestChannel(picture, x + 1, y + 1));
      int step = 1;
      bool edge = false;
      int stroke = glyph;
      for (;; ++step) {
        const int beforeX = x - step, beforeY = y - step;
        if (beforeX < 0 || beforeY < 0 || step > kLongestRun) {
          edge = true;
          break;
        }
        const int before = LargestChannel(picture, beforeX, beforeY);
        // The glyph's own run, however dim; a dark mark is another shadow, and
        // so is one the codec lifted a little above the dark side while the
        // glyph stands well above it.
        const bool shadow = before <= darkest || (strokes && before <= darkSide + kEdgeContrast &&
                                                  glyph > before + kEdgeContrast);
        if (markedAt(beforeX, beforeY) && !shadow) continue;
        // Over a dark background the glyph must stand out from it, as text
        // does; a "glyph" about as dim is more of the dark area.
        if (before <= darkSide + kEdgeContrast) {
          edge = glyph <= before + kEdgeContrast;
          break;
        }
        // Unmarked pixels of the glyph's stroke, its brightness drifting
        // along it as a codec leaves a long thin stroke.
        if (std::abs(before - glyph) <= kSameGlyph ||
            (strokes && std::abs(before - stroke) <= kSameGlyph)) {
          stroke = before;
          continue;
        }
        // One pixel between the glyph's brightness and dark ground beyond it
        // is the codec's halo around a thin stroke over that ground.
        const int beyondX = beforeX - 1, beyondY = beforeY - 1;
        if (strokes && before < glyph && beyondX >= 0 && beyondY >= 0) {
          const int beyond = LargestChannel(picture, beyondX, beyondY);
          if (beyond <= darkSide + kEdgeContrast && glyph > beyond + kEdgeContrast) break;
        }
        edge = true;
        break;
      }
      if (!edge) return;
      for (int back = 0; back < step && x - back >= rect.x0 && y - back >= rect.y0; ++back) {
        if (markedAt(x - back, y - back)) {
          cleared.push_back((y - back - rect.y0) * width + (x - back - rect.x0));
        }
      }
    });
  }
  // Cleared only now, so that no decision depends on the order of the scan.
  for (const int32_t index : cleared) {
    uint8_t &mark = marks.marked[static_cast<size_t>(index)];
    if (mark == 0) continue;
    mark = 0;
    --marks.count;
  }
}

namespace {

// Groups of touching marks up to this size are specks: a faint star over a
// dark sky leaves a few, its pixel and the black after it. The glyph pieces
// of a line are larger, but for dots and thin punctuation, which are as
// bright as the line's glyphs.
constexpr int kSpeckMarks = 12;
// A mark whose luma is less than 1 / kDimMark of its glyph's is not of the
// glyph's colour: dots and thin strokes of 11-20 px fonts keep 60 % and more
// of it through a codec.
constexpr int kDimMark = 2;
// A pixel within 1 / kGlyphLike of a glyph's luma is of its brightness.
constexpr int kGlyphLike = 8;
// Neighbours on smooth ground differ by this much luma at most; across the
// rim of something lit they differ more.
constexpr int kFlatGround = 15;

struct MarkGroup {
  int marks = 0;
  int x0, y0, x1, y1;   // half-open box
  int peak = 0;         // the brightest mark's luma
  int brightMarks = 0;  // those not dark
  int glyphLuma = 0;    // their median luma, for groups larger than specks
};

}  // namespace

void DropDimMarks(const RgbImage &picture, int darkest, MarkMap &marks) {
  if (marks.count == 0) return;
  const WorkRectangle &rect = marks.rect;
  const int width = rect.width(), height = rect.height();
  // Only marked entries are set and read, as in DropSmallClusters.
  static thread_local std::vector<int32_t> list;
  static thread_local std::vector<int32_t> parent;
  // Each listed mark's luma, and whether it is not dark.
  static thread_local std::vector<uint8_t> lumaOf;
  static thread_local std::vector<uint8_t> brightOf;
  if (parent.size() < marks.marked.size()) parent.resize(marks.marked.size());
  ListMarks(marks, list);
  const auto isMarked = [&](int x, int y) {
    return x >= 0 && x < width && y >= 0 && y < height &&
           marks.marked[static_cast<size_t>(y) * width + x] != 0;
  };
  // In the rectangle's coordinates.
  const auto pixelAt = [&](int x, int y) {
    return picture.row(rect.y0 + y) + static_cast<size_t>(rect.x0 + x) * picture.channels;
  };
  const auto lumaAt = [&](int x, int y) { return Luma(pixelAt(x, y)); };
  const auto brightAt = [&](int x, int y) {
    const uint8_t *pixel = pixelAt(x, y);
    return std::max({pixel[0], pixel[1], pixel[2]}) > darkest;
  };
  // Anywhere in the picture.
  const auto inPicture = [&](int x, int y) {
    return rect.x0 + x >= 0 && rect.x0 + x < picture.width && rect.y0 + y >= 0 &&
           rect.y0 + y < picture.height;
  };
  // Groups of touching marks (eight neighbours).
  const auto join = [&](int32_t a, int32_t b) {
    const int32_t rootA = Root(parent, a), rootB = Root(parent, b);
    if (rootA != rootB)
      parent[static_cast<size_t>(std::max(rootA, rootB))] = std::min(rootA, rootB);
  };
  // Neighbours that touch each other are in one group already: the mark
  // above stands for those beside it, the one on the left for the one above
  // that.
  for (const int32_t index : list) {
    const int x = index % width, y = index / width;
    parent[static_cast<size_t>(index)] = index;
    const uint8_t *here = marks.marked.data() + index;
    if (y > 0 && here[-width] != 0) {
      join(index, index - width);
      continue;
    }
    if (x > 0 && here[-1] != 0) {
      join(index, index - 1);
    } else if (x > 0 && y > 0 && here[-width - 1] != 0) {
      join(index, index - width - 1);
    }
    if (x + 1 < width && y > 0 && here[-width + 1] != 0) join(index, index - width + 1);
  }
  // Each group is numbered when its first mark in raster order, its root,
  // comes. A mark's parent comes before it, so there it already holds its
  // group's number, inverted to tell it from an index.
  std::vector<MarkGroup> groups;
  lumaOf.resize(list.size());
  brightOf.resize(list.size());
  for (size_t listed = 0; listed < list.size(); ++listed) {
    const int32_t index = list[listed];
    const int x = index % width, y = index / width;
    const int32_t up = parent[static_cast<size_t>(index)];
    int32_t id;
    if (up == index) {
      id = static_cast<int32_t>(groups.size());
      groups.push_back(MarkGroup{0, x, y, x + 1, y + 1});
    } else {
      id = ~parent[static_cast<size_t>(up)];
    }
    parent[static_cast<size_t>(index)] = ~id;
    lumaOf[listed] = static_cast<uint8_t>(lumaAt(x, y));
    brightOf[listed] = brightAt(x, y);
    MarkGroup &group = groups[static_cast<size_t>(id)];
    ++group.marks;
    group.x0 = std::min(group.x0, x);
    group.x1 = std::max(group.x1, x + 1);
    group.y1 = y + 1;
    group.peak = std::max<int>(group.peak, lumaOf[listed]);
    group.brightMarks += brightOf[listed];
  }
  const auto groupOf = [&](size_t index) { return ~parent[index]; };
  // The median is the glyph's brightness even with a few marks of natural
  // content or halo in the group, which a mean is not.
  // Each such group's bright marks' lumas side by side, from its start in
  // `lumas`; the median is the middle one, the lower of the two for an even count.
  std::vector<int32_t> startOf(groups.size(), -1);
  int32_t lumasTaken = 0;
  for (size_t id = 0; id < groups.size(); ++id) {
    if (groups[id].marks <= kSpeckMarks || groups[id].brightMarks == 0) continue;
    startOf[id] = lumasTaken;
    lumasTaken += groups[id].brightMarks;
  }
  static thread_local std::vector<uint8_t> lumas;
  lumas.resize(static_cast<size_t>(lumasTaken));
  std::vector<int32_t> nextOf = startOf;
  for (size_t listed = 0; listed < list.size(); ++listed) {
    int32_t &next = nextOf[static_cast<size_t>(groupOf(static_cast<size_t>(list[listed])))];
    if (next >= 0 && brightOf[listed] != 0) lumas[static_cast<size_t>(next++)] = lumaOf[listed];
  }
  for (size_t id = 0; id < groups.size(); ++id) {
    if (startOf[id] < 0) continue;
    const auto first = lumas.begin() + startOf[id];
    const auto middle = first + (groups[id].brightMarks + 1) / 2 - 1;
    std::nth_element(first, middle, first + groups[id].brightMarks);
    groups[id].glyphLuma = *middle;
  }
  // Specks far dimmer than the nearest larger group within the reach of a
  // cluster, by the farther of the two distances.
  std::vector<int32_t> specks;
  for (size_t id = 0; id < groups.size(); ++id) {
    const MarkGroup &speck = groups[id];
    if (speck.marks > kSpeckMarks) continue;
    const MarkGroup *glyph = nullptr;
    int nearest = 0;
    for (int y = std::max(0, speck.y0 - kClusterReachDown);
         y < std::min(height, speck.y1 + kClusterReachDown); ++y) {
      const int gapY = std::max({0, speck.y0 - y, y - (speck.y1 - 1)});
      const uint8_t *line = marks.marked.data() + static_cast<size_t>(y) * width;
      for (int x = std::max(0, speck.x0 - kClusterReachAcross);
           x < std::min(width, speck.x1 + kClusterReachAcross); ++x) {
        if (line[x] == 0) continue;
        const MarkGroup &other =
            groups[static_cast<size_t>(groupOf(static_cast<size_t>(y) * width + x))];
        if (other.marks <= kSpeckMarks) continue;
        const int gap = std::max({gapY, speck.x0 - x, x - (speck.x1 - 1)});
        if (glyph == nullptr || gap < nearest) {
          glyph = &other;
          nearest = gap;
        }
      }
    }
    if (glyph != nullptr && kDimMark * speck.peak < glyph->glyphLuma)
      specks.push_back(static_cast<int32_t>(id));
  }
  // In a glyph's group, a diagonal run that starts on a pixel that is not
  // dark but far dimmer than the glyph is the rim of something lit touching
  // it, a galaxy's edge beside a stroke: it goes, up to its first pixel of
  // the glyph's brightness. It stays where it runs through lit ground of its
  // own brightness (that ground, whose marks cover the glyph's halo too), and
  // where it starts beside an unmarked pixel of the glyph's brightness with
  // nothing lit of another brightness up-left of it: the codec's halo around
  // the tip of a stroke the module missed, which its repaint covers.
  std::vector<int32_t> dimRuns;
  for (size_t listed = 0; listed < list.size(); ++listed) {
    const int32_t index = list[listed];
    const int x = index % width, y = index / width;
    if (isMarked(x - 1, y - 1)) continue;
    const MarkGroup &glyph = groups[static_cast<size_t>(groupOf(static_cast<size_t>(index)))];
    if (glyph.marks <= kSpeckMarks) continue;
    const auto dim = [&](int atX, int atY) {
      return kDimMark * lumaAt(atX, atY) < glyph.glyphLuma;
    };
    const auto glyphLike = [&](int atX, int atY) {
      return kGlyphLike * std::abs(lumaAt(atX, atY) - glyph.glyphLuma) <= glyph.glyphLuma;
    };
    if (brightOf[listed] == 0 || kDimMark * lumaOf[listed] >= glyph.glyphLuma) continue;
    const bool litBefore = inPicture(x - 1, y - 1) && brightAt(x - 1, y - 1);
    if (litBefore && std::abs(lumaAt(x - 1, y - 1) - lumaAt(x, y)) <= kFlatGround) continue;
    bool missedGlyphBeside = false;
    for (int aroundY = y - 1; aroundY <= y + 1; ++aroundY) {
      for (int aroundX = x - 1; aroundX <= x + 1; ++aroundX) {
        if (!inPicture(aroundX, aroundY) || isMarked(aroundX, aroundY)) continue;
        missedGlyphBeside = missedGlyphBeside || glyphLike(aroundX, aroundY);
      }
    }
    if (missedGlyphBeside && !(litBefore && !glyphLike(x - 1, y - 1))) continue;
    for (int step = 0; isMarked(x + step, y + step) && dim(x + step, y + step); ++step)
      dimRuns.push_back((y + step) * width + x + step);
  }
  // Cleared only now, so that no decision depends on another's.
  for (const int32_t index : dimRuns) {
    uint8_t &mark = marks.marked[static_cast<size_t>(index)];
    if (mark == 0) continue;
    mark = 0;
    --marks.count;
  }
  for (const int32_t id : specks) {
    const MarkGroup &speck = groups[static_cast<size_t>(id)];
    for (int y = speck.y0; y < speck.y1; ++y) {
      for (int x = speck.x0; x < speck.x1; ++x) {
        const size_t at = static_cast<size_t>(y) * width + x;
        if (marks.marked[at] == 0 || groupOf(at) != id) continue;
        marks.marked[at] = 0;
        --marks.count;
      }
    }
  }
}

void DropNaturalMarks(const RgbImage &picture, int darkest, MarkMap &marks, MarksFor purpose) {
  DropDarkGlyphs(picture, darkest, marks);
  DropDarkEdges(picture, darkest, marks, purpose);
  if (purpose == MarksFor::kRepaint) {
    DropSmallClusters(picture, darkest, marks);
  } else {
    DropSmallClusters(marks);
  }
}

}  // namespace pelloran
