/*
 * Converts text subtitle packets from one codec to another by decoding each packet into an
 * AVSubtitle and encoding it again with a second codec context. The constructor opens both
 * contexts, copies the decoder's ASS style header into the encoder, and takes the output
 * parameters from the opened encoder. Convert then runs once per packet and moves any display
 * delay into the packet's timestamp, so each encoded event starts at that timestamp. FFmpeg errors
 * become CliError messages that name the stream and codecs, and allocation failures become
 * std::bad_alloc.
 */
#include "cli/media/subtitle_converter.h"

#include <cstring>

#include "cli/cli_error.h"

namespace pelloran {

namespace {

// Room for one encoded event, as FFmpeg's own command allows.
constexpr int kMaxEventBytes = 1 << 20;
// AVSubtitle display times are in milliseconds; this base rescales them into the stream's time
// base.
constexpr AVRational kMilliseconds{1, 1000};

// avsubtitle_free releases the rects a decode filled in, not the struct itself, which Convert
// keeps on the stack.
struct SubtitleFreer {
  void operator()(AVSubtitle *subtitle) const { avsubtitle_free(subtitle); }
};

}  // namespace

bool SubtitleConverter::CanConvert(AVCodecID codec) {
  const AVCodecDescriptor *descriptor = avcodec_descriptor_get(codec);
  // Both the text property and a decoder are required, because conversion starts by decoding.
  return descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_TEXT_SUB) != 0 &&
         avcodec_find_decoder(codec) != nullptr;
}

SubtitleConverter::SubtitleConverter(const AVStream &source, AVCodecID target, int w, int h,
                                     const std::string &name)
    : name_(name), sourceIndex_(source.index), timeBase_(source.time_base) {
  const std::string what = "stream #" + std::to_string(source.index) + " (subtitle, " +
                           avcodec_get_name(source.codecpar->codec_id) + ") to " +
                           avcodec_get_name(target);
  const AVCodec *decoderCodec = avcodec_find_decoder(source.codecpar->codec_id);
  const AVCodec *encoderCodec = avcodec_find_encoder(target);
  if (decoderCodec == nullptr || encoderCodec == nullptr) {
    throw CliError(name + ": this FFmpeg cannot convert " + what);
  }

  decoder_.reset(avcodec_alloc_context3(decoderCodec));
  if (!decoder_) throw std::bad_alloc();
  int result = avcodec_parameters_to_context(decoder_.get(), source.codecpar);
  if (result >= 0) {
    decoder_->pkt_timebase = source.time_base;
    result = avcodec_open2(decoder_.get(), decoderCodec, nullptr);
  }
  if (result < 0) throw CliError(name + ": cannot convert " + what + ": " + AvErrorText(result));

  encoder_.reset(avcodec_alloc_context3(encoderCodec));
  if (!encoder_) throw std::bad_alloc();
  encoder_->time_base = source.time_base;
  encoder_->width = w;
  encoder_->height = h;
  // Text decoders describe their styles as an ASS header; every text encoder
  // starts from it. The context frees it.
  if (decoder_->subtitle_header != nullptr) {
    const auto size = static_cast<size_t>(decoder_->subtitle_header_size);
    // One extra zeroed byte keeps the copied header NUL-terminated.
    encoder_->subtitle_header = static_cast<uint8_t *>(av_mallocz(size + 1));
    if (encoder_->subtitle_header == nullptr) throw std::bad_alloc();
    std::memcpy(encoder_->subtitle_header, decoder_->subtitle_header, size);
    encoder_->subtitle_header_size = decoder_->subtitle_header_size;
  }
  result = avcodec_open2(encoder_.get(), encoderCodec, nullptr);
  if (result < 0) throw CliError(name + ": cannot convert " + what + ": " + AvErrorText(result));

  // Filled only after avcodec_open2, so the parameters include whatever the opened encoder set up.
  parameters_.reset(avcodec_parameters_alloc());
  if (!parameters_) throw std::bad_alloc();
  result = avcodec_parameters_from_context(parameters_.get(), encoder_.get());
  if (result < 0) throw CliError(name + ": cannot convert " + what + ": " + AvErrorText(result));
}

bool SubtitleConverter::Convert(const AVPacket &in, AVPacket &out) {
  const auto fail = [this](int code) {
    throw CliError(name_ + ": cannot convert a subtitle of stream #" +
                   std::to_string(sourceIndex_) + ": " + AvErrorText(code));
  };
  AVSubtitle decoded{};
  int got = 0;
  // The decoder only reads the packet; FFmpeg 5's signature lacks the const.
  int result =
      avcodec_decode_subtitle2(decoder_.get(), &decoded, &got, const_cast<AVPacket *>(&in));
  if (result < 0) fail(result);
  // Nothing was decoded, so nothing needs freeing.
  if (got == 0) return false;
  std::unique_ptr<AVSubtitle, SubtitleFreer> subtitle(&decoded);
  if (subtitle->num_rects == 0) return false;

  int64_t pts = in.pts != AV_NOPTS_VALUE ? in.pts : in.dts;
  int64_t duration = in.duration;
  // Encoders take events that start at their timestamp.
  if (subtitle->start_display_time != 0) {
    const int64_t delay = av_rescale_q(subtitle->start_display_time, kMilliseconds, timeBase_);
    if (pts != AV_NOPTS_VALUE) pts += delay;
    // With time base 1/1000, duration 3000 and start_display_time 500, pts moves 500 later and
    // duration becomes 2500; a delay at least as long as the duration leaves 1, so the duration
    // stays positive.
    if (duration > 0) duration = duration > delay ? duration - delay : 1;
    subtitle->end_display_time -= subtitle->start_display_time;
    subtitle->start_display_time = 0;
  }
  // An end time of UINT32_MAX marks an event with no known end, so no duration is derived from it.
  if (duration <= 0 && subtitle->end_display_time != UINT32_MAX) {
    duration = av_rescale_q(subtitle->end_display_time, kMilliseconds, timeBase_);
  }

  av_packet_unref(&out);
  result = av_new_packet(&out, kMaxEventBytes);
  if (result < 0) throw std::bad_alloc();
  result = avcodec_encode_subtitle(encoder_.get(), out.data, out.size, subtitle.get());
  if (result < 0) fail(result);
  // The packet was allocated at kMaxEventBytes; the encoder's result is the number of bytes it
  // actually wrote.
  av_shrink_packet(&out, result);
  out.pts = pts;
  out.dts = pts;
  out.duration = duration;
  // Every text event decodes on its own.
  out.flags |= AV_PKT_FLAG_KEY;
  return true;
}

}  // namespace pelloran
