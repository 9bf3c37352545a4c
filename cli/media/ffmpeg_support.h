// Small helpers around FFmpeg's C API: owners for its objects, error text,
// and the capture of its log so that damage it only logs is not missed.
#ifndef PELLORAN_CLI_MEDIA_FFMPEG_SUPPORT_H
#define PELLORAN_CLI_MEDIA_FFMPEG_SUPPORT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>
#include <string>

namespace pelloran {

struct AvCodecContextDeleter {
  void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct AvFrameDeleter {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct AvPacketDeleter {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct AvCodecParametersDeleter {
  void operator()(AVCodecParameters *parameters) const { avcodec_parameters_free(&parameters); }
};
struct SwsContextDeleter {
  void operator()(SwsContext *context) const { sws_freeContext(context); }
};

using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;
using AvCodecParametersPtr = std::unique_ptr<AVCodecParameters, AvCodecParametersDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;

// Demuxers copy colour fields from the file into FFmpeg's enums without
// checking them, and an enum holding a value outside its range must not even be
// loaded as the enum type. Such a field is read as the int that stores it and
// taken as `fallback` unless FFmpeg has a name for its value.
template <typename Enum>
Enum KnownOr(const Enum &field, int count, const char *(*name)(Enum), Enum fallback) {
  static_assert(sizeof(Enum) == sizeof(int));
  int value = 0;
  std::memcpy(&value, &field, sizeof value);
  if (value < 0 || value >= count) return fallback;
  const auto known = static_cast<Enum>(value);
  return name(known) != nullptr ? known : fallback;
}

// swscale's YUV coefficients for `matrix`; BT.601 when unspecified, as
// swscale itself assumes. Both directions use this, so that a YUV frame turned
// into RGB and back keeps its colours.
const int *SwsCoefficients(AVColorSpace matrix);

AvFramePtr MakeFrame();
AvPacketPtr MakePacket();

std::string AvErrorText(int code);

// Routes FFmpeg's log into the capture below instead of the terminal. Safe to
// call more than once.
void InstallFfmpegLogCapture();

// Damage reports from demuxers, input I/O and decoders: every error-level
// message, and the warnings by which some demuxers announce a file cut short.
// Cleared before reading starts, since probing a stream logs harmless errors.
// With `thisThread` only the reports made on the calling thread count: for
// readers that decode on their own thread, several of which may run at once.
void ClearInputDamage(bool thisThread = false);
// The first report since the last clear; empty if none.
std::string TakeInputDamage(bool thisThread = false);
// How many messages of damage the input side logged since the program
// started, on any thread; never cleared.
int64_t InputDamageCount();

// The most recent error-level message of any component, to explain a failure.
std::string LastFfmpegError();

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_FFMPEG_SUPPORT_H
