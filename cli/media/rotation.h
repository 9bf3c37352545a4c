// Pictures stored turned, as phones store them, with a display matrix that
// tells players to turn them back: what the matrix asks, and the turns of
// pictures and rectangles between the stored and the displayed picture.
#ifndef PELLORAN_CLI_MEDIA_ROTATION_H
#define PELLORAN_CLI_MEDIA_ROTATION_H

#include "cli/host/work_rectangle.h"
#include "cli/media/ffmpeg_support.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

// Degrees clockwise (0, 90, 180 or 270) that turn `stream`'s stored pictures
// upright, as players show them; 0 without a display matrix, or for one that
// mirrors or turns by another angle (players differ there).
int DisplayRotation(const AVStream &stream);

// `from` turned `clockwise` degrees (0, 90, 180, 270) into `to`, resized to fit.
void TurnImage(const RgbImage &from, int clockwise, RgbImage &to);

// The pixels of `rect` in a w x h picture, in that picture turned `clockwise`.
WorkRectangle TurnRect(const WorkRectangle &rect, int clockwise, int w, int h);

// The turn that undoes `clockwise`.
inline int UndoTurn(int clockwise) { return (360 - clockwise) % 360; }

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_ROTATION_H
