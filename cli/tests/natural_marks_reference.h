// The removal of marks on natural content written the plain way, every pair
// of close marks joined one at a time and every pixel looked at, for the
// tests to hold the fast one against, byte for byte.
#ifndef PELLORAN_CLI_TESTS_NATURAL_MARKS_REFERENCE_H
#define PELLORAN_CLI_TESTS_NATURAL_MARKS_REFERENCE_H

#include "cli/media/rgb_image.h"
#include "cli/restore/natural_marks.h"

namespace pelloran::reference {

// What the functions of the same names without "Reference" do.
void ReferenceDropSmallClusters(MarkMap &marks);
void ReferenceDropSmallClusters(const RgbImage &picture, int darkest, MarkMap &marks);
void ReferenceDropDarkEdges(const RgbImage &picture, int darkest, MarkMap &marks, MarksFor purpose);
void ReferenceDropDarkGlyphs(const RgbImage &picture, int darkest, MarkMap &marks);
void ReferenceDropNaturalMarks(const RgbImage &picture, int darkest, MarkMap &marks,
                               MarksFor purpose);
void ReferenceDropDimMarks(const RgbImage &picture, int darkest, MarkMap &marks);

}  // namespace pelloran::reference

#endif  // PELLORAN_CLI_TESTS_NATURAL_MARKS_REFERENCE_H
