// Marks the module leaves on natural content of a lossy picture, and their
// removal before anything is repainted.
//
// After cleaning, the module's rule also fires where nature looks like a
// glyph with its shadow: the edge of a letterbox band or of a dark crevice,
// a bright highlight over a dark area, the rim of a star, codec noise on a
// black panel. Such marks differ from text in ways a drop shadow cannot: the
// "glyph" is as dark as its shadow; or the dark continues beyond the
// one-pixel shadow while the other side of the "glyph" is bright; or the
// marks come in small clusters, while the glyphs of a log lie close together
// in lines. `darkest` below is the largest channel value counted as dark;
// `picture` is the picture as decoded, in picture coordinates.
#ifndef PELLORAN_CLI_RESTORE_NATURAL_MARKS_H
#define PELLORAN_CLI_RESTORE_NATURAL_MARKS_H

#include <cstdint>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

// A decoded pixel whose largest channel is at most this many times the
// --tolerance counts as dark here.
inline constexpr int kDarkLevelsPerTolerance = 3;

// The module's marks inside the work rectangle, one byte a pixel, rows of
// rect.width() bytes.
struct MarkMap {
  WorkRectangle rect;
  std::vector<uint8_t> marked;
  int64_t count = 0;
};

// Joins marks within 12 pixels across and 2 down into clusters: afterwards
// each mark's root in `parent` (indices into marks.marked; only marked ones
// are set) is the cluster's first mark in raster order.
void JoinCloseMarks(const MarkMap &marks, std::vector<int32_t> &parent);

// Clears every cluster of marks that is too small to be a line of text:
// marks join when they lie within 12 pixels across and 2 down. Small ones
// between two parts of a line, within its rows, stay (a colon between a name
// and its message).
void DropSmallClusters(MarkMap &marks);
// The same, and with the picture also the small ones beside a line's end,
// within its rows, at most one line height away, of 4 marks or more, whose
// brightest pixel lies within 32 levels of the line's glyph colour in every
// channel (each channel's median over the line's marks that are not dark):
// punctuation ending a line.
void DropSmallClusters(const RgbImage &picture, int darkest, MarkMap &marks);

// What the marks are kept for. Finding text wants few marks beside it and
// can miss a stroke's pixels; repainting it wants every pixel of a stroke,
// the thin and long ones a codec blurs over dark ground too, and the
// punctuation ending a line.
enum class MarksFor { kFinding, kRepaint };

// Clears the marks along the edge of a dark area: a dark mark below and
// right of a brighter one, whose dark continues down-right past it while
// what lies up-left of the "glyph" is clearly brighter than that dark side,
// or dark too but with the "glyph" hardly brighter than it; with it go the
// marks of the run that ends there. For kRepaint the walk up-left through
// the "glyph" also passes a mark the codec lifted a little above the dark
// side (another glyph's shadow) and unmarked pixels of a long stroke whose
// brightness drifts along it, and a one-pixel halo with dark ground beyond
// it ends the walk as text.
void DropDarkEdges(const RgbImage &picture, int darkest, MarkMap &marks,
                   MarksFor purpose = MarksFor::kFinding);

// Clears the marks that are dark themselves but are not the shadow of a
// mark that is not: a glyph as dark as its shadow cannot be told from noise.
void DropDarkGlyphs(const RgbImage &picture, int darkest, MarkMap &marks);

// All of the above: dark glyphs, then edges, then the clusters left too
// small (for kRepaint with punctuation ending a line kept).
void DropNaturalMarks(const RgbImage &picture, int darkest, MarkMap &marks,
                      MarksFor purpose = MarksFor::kFinding);

// Clears the marks far dimmer than the glyph they touch or lie beside, from
// faint stars and the rims of lit things that join a line of text (a line's
// glyphs share its one colour). A glyph is a group of more than 12 touching
// marks, its brightness the median luma of its marks that are not dark. Goes:
// a smaller group whose brightest pixel has less than half the brightness of
// the nearest glyph within 12 pixels across and 2 down or up; and in a glyph,
// a diagonal run of marks that starts on a pixel not dark but below half its
// brightness, up to the run's first pixel above half. Such a run stays where
// the pixel before it is lit ground within 15 levels of its own brightness,
// and where an unmarked pixel beside its start lies within an eighth of the
// glyph's brightness (a stroke's tip the module missed) while the pixel
// before it is dark or of that brightness too.
void DropDimMarks(const RgbImage &picture, int darkest, MarkMap &marks);

}  // namespace pelloran

#endif  // PELLORAN_CLI_RESTORE_NATURAL_MARKS_H
