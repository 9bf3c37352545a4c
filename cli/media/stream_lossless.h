// Whether a stream of a codec that has both lossy and lossless modes was
// coded losslessly, read from its parameter sets.
#ifndef PELLORAN_CLI_MEDIA_STREAM_LOSSLESS_H
#define PELLORAN_CLI_MEDIA_STREAM_LOSSLESS_H

extern "C" {
#include <libavcodec/codec_par.h>
}

namespace pelloran {

// True only when the stream's own headers say so: H.264 with the
// transform-bypass flag of lossless coding in its sequence parameter set, HEVC
// with transquant bypass enabled in its picture parameter set. A profile alone
// proves nothing (High 4:4:4 Predictive is used for lossy 4:4:4 too), and
// headers that cannot be read count as lossy.
bool StreamProvenLossless(const AVCodecParameters &parameters);

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_STREAM_LOSSLESS_H
