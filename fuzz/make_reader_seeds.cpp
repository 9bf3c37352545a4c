// make_reader_seeds DIR: writes the seed corpora of fuzz_png_reader
// (DIR/png_reader), fuzz_video_reader (DIR/video_reader), fuzz_stream_headers
// (DIR/stream_headers: parameter sets libx264 and libx265 write, lossless and
// lossy) and fuzz_subtitles (DIR/subtitles: SubRip and ASS in Matroska,
// mov_text in MP4, plain and styled lines): small pictures in
// every PNG colour type, bit depth and interlace the reader meets, with the
// ancillary chunks it carries over, and clips of a few tiny frames in each
// container and pixel layout the command reads and writes. Every picture is
// drawn here, with shadowed text from the sample scene.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/media/rgb_image.h"
#include "cli/media/video_writer.h"
#include "tools/sample/scene.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using pelloran::RgbImage;

// Every PNG seed is drawn at this size with four channels, and PackRow then reduces each pixel to
// the seed's colour type and bit depth.
constexpr int kPictureW = 24;
constexpr int kPictureH = 14;
// Every clip seed has three frames of 16 by 12 at 25 frames a second; the time base is the rate's
// inverse, 1/25, so frame n is written with pts n.
constexpr int kClipW = 16;
constexpr int kClipH = 12;
constexpr int kClipFrames = 3;
constexpr AVRational kClipRate = {25, 1};
// The same value goes to DrawBackground for every picture, so the pictures differ only by their
// size, channel count and frame number.
constexpr uint32_t kSeed = 5;

// Draws the background for the frame, then the text "A7" with its first position argument at 1 +
// frame, so it moves by one step from frame to frame. A four-channel picture also gets an alpha
// ramp.
RgbImage Picture(int w, int h, int channels, int frame) {
  RgbImage image(w, h, channels);
  pelloran::sample::DrawBackground(image, frame, kSeed);
  pelloran::sample::DrawShadowedText(image, 1 + frame, 2, "A7", {255, 255, 255}, 1);
  if (channels == 4) {
    for (int y = 0; y < h; ++y) {
      // The alpha wraps modulo 256 through the cast: at x = 23, y = 13 it is 253 + 91 = 344,
      // stored as 88, so the seeds hold a spread of alpha levels.
      for (int x = 0; x < w; ++x) image.row(y)[x * 4 + 3] = static_cast<uint8_t>(x * 11 + y * 7);
    }
  }
  return image;
}

// ---- PNG ----

struct PngSeed {
  const char *name;
  int colourType;
  int bitDepth;
  // Chooses Adam7 or no interlace in the IHDR that WritePngJob writes.
  bool interlaced;
  bool transparency;  // a tRNS chunk
  bool metadata;      // gAMA, cHRM, pHYs, iCCP and the three text chunk kinds
};

// Each entry names a file under png_reader. Metadata is on rgb8 and grey8_trns only, and
// WritePngJob adds iCCP only for RGB, so only rgb8.png has a profile. grey16.png is interlaced
// although its name does not say so.
const PngSeed kPngSeeds[] = {
    {"rgb8.png", PNG_COLOR_TYPE_RGB, 8, false, false, true},
    {"rgb8_interlaced.png", PNG_COLOR_TYPE_RGB, 8, true, false, false},
    {"rgb8_trns.png", PNG_COLOR_TYPE_RGB, 8, false, true, false},
    {"rgba8.png", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, false},
    {"palette8_trns.png", PNG_COLOR_TYPE_PALETTE, 8, false, true, false},
    {"palette4_interlaced.png", PNG_COLOR_TYPE_PALETTE, 4, true, false, false},
    {"palette1.png", PNG_COLOR_TYPE_PALETTE, 1, false, false, false},
    {"grey1.png", PNG_COLOR_TYPE_GRAY, 1, false, false, false},
    {"grey2_interlaced.png", PNG_COLOR_TYPE_GRAY, 2, true, false, false},
    {"grey8_trns.png", PNG_COLOR_TYPE_GRAY, 8, false, true, true},
    {"grey_alpha8.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, false},
    {"rgb16.png", PNG_COLOR_TYPE_RGB, 16, false, false, false},
    {"grey16.png", PNG_COLOR_TYPE_GRAY, 16, true, false, false},
};

// Palette and grey types both fall to the default, since each stores one sample a pixel: an index
// or a level.
int ChannelsOf(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    default:
      return 1;
  }
}

// Samples of one row, packed as the PNG stores them. Palette and grey images
// take an index or level from the picture's green channel.
std::vector<uint8_t> PackRow(const RgbImage &image, int y, const PngSeed &seed) {
  // channels is the sample count per pixel in the PNG, not in the drawn picture, which always has
  // four.
  const int channels = ChannelsOf(seed.colourType);
  // The number of levels a sub-byte sample can hold: a bit depth of 4 gives 16 and 1 gives 2. The
  // 16-bit path returns before levels is used.
  const int levels = 1 << std::min(seed.bitDepth, 8);
  std::vector<uint8_t> samples;
  for (int x = 0; x < image.width; ++x) {
    const uint8_t *pixel = image.row(y) + x * image.channels;
    for (int c = 0; c < channels; ++c) {
      uint8_t value = pixel[c];
      // One- and two-channel types take their first sample from green, pixel[1], for an index or a
      // grey level.
      if (channels <= 2 && c == 0) value = pixel[1];
      // The alpha of grey-with-alpha comes from pixel[3], which exists only because WritePngSeed
      // always draws four channels.
      if (seed.colourType == PNG_COLOR_TYPE_GRAY_ALPHA && c == 1) value = pixel[3];
      samples.push_back(value);
    }
  }
  std::vector<uint8_t> row;
  // Each 8-bit sample becomes a big-endian pair whose high byte is the sample and whose low byte
  // is the sample XOR 0x5A: 200 becomes 200, 146.
  if (seed.bitDepth == 16) {
    for (const uint8_t sample : samples) {
      row.push_back(sample);
      row.push_back(static_cast<uint8_t>(sample ^ 0x5A));
    }
    return row;
  }
  if (seed.bitDepth == 8) return samples;
  // Sub-byte depths pack perByte samples into each byte, first sample in the high bits. The row is
  // rounded up: 24 samples at depth 4 take 12 bytes, and at depth 1 take 3.
  const int perByte = 8 / seed.bitDepth;
  row.assign((samples.size() + static_cast<size_t>(perByte) - 1) / static_cast<size_t>(perByte), 0);
  for (size_t index = 0; index < samples.size(); ++index) {
    // Scales the 8-bit sample to the depth's range: at depth 2, sample 200 gives 200 * 4 / 256 =
    // 3.
    const int level = samples[index] * levels / 256;
    // At depth 2, indices 0 to 3 of a byte get shifts 6, 4, 2 and 0.
    const int shift = 8 - seed.bitDepth * (1 + static_cast<int>(index) % perByte);
    row[index / static_cast<size_t>(perByte)] |= static_cast<uint8_t>(level << shift);
  }
  return row;
}

// A minimal ICC profile (header and an empty tag table) for an RGB picture:
// enough for libpng to accept and keep the iCCP chunk.
std::vector<uint8_t> MinimalIccProfile() {
  // 132 bytes: a 128-byte header followed by a four-byte tag count left at zero, so the tag table
  // is empty.
  std::vector<uint8_t> profile(132, 0);
  // Writes value big-endian at offset: 132 becomes 00 00 00 84.
  const auto put32 = [&profile](size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
      profile[offset + static_cast<size_t>(i)] = (value >> (24 - 8 * i)) & 0xFF;
  };
  const auto put4cc = [&profile](size_t offset, const char *code) {
    std::memcpy(profile.data() + offset, code, 4);
  };
  // The size field must equal the vector's length, 132.
  put32(0, 132);
  put32(8, 0x02100000);
  put4cc(12, "mntr");
  put4cc(16, "RGB ");
  put4cc(20, "XYZ ");
  put4cc(36, "acsp");
  put32(68, 0x0000F6D6);  // D50 illuminant, s15Fixed16
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  return profile;
}

// Borrowed pointers into WritePngSeed's locals. The job owns nothing, and every pointer must stay
// valid until WritePngJob returns.
struct PngJob {
  const PngSeed *seed;
  png_uint_32 w;
  png_uint_32 h;
  png_bytepp rows;
  png_colorp palette;
  int paletteSize;
  png_bytep alphas;
  int alphaCount;
  png_color_16 *transparentColour;
  png_textp texts;
  int textCount;
  const std::vector<uint8_t> *profile;
};

// libpng jumps on error; nothing here owns a C++ object across the jump.
bool WritePngJob(FILE *file, const PngJob &job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng longjmps here on any error after this point; the structs are destroyed and the caller
  // gets false, turning it into a runtime_error.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  const PngSeed &seed = *job.seed;
  png_set_IHDR(png, info, job.w, job.h, seed.bitDepth, seed.colourType,
               seed.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // paletteSize is nonzero only for palette types, so PLTE is written for them alone.
  if (job.paletteSize > 0) png_set_PLTE(png, info, job.palette, job.paletteSize);
  if (seed.transparency) {
    // libpng takes the alpha array for palette images and transparentColour for grey and RGB ones.
    png_set_tRNS(png, info, job.alphas, job.alphaCount, job.transparentColour);
  }
  if (seed.metadata) {
    png_set_gAMA_fixed(png, info, 45455);
    png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
    png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
    if (seed.colourType == PNG_COLOR_TYPE_RGB) {
      // Limited to RGB because the profile declares an RGB colour space.
      png_set_iCCP(png, info, "seed", PNG_COMPRESSION_TYPE_BASE, job.profile->data(),
                   static_cast<png_uint_32>(job.profile->size()));
    }
    png_set_text(png, info, job.texts, job.textCount);
  }
  // Header chunks first, then the pixel rows, then the chunks after the image data.
  // png_write_image writes every pass itself, so interlaced seeds need no other handling.
  png_write_info(png, info);
  png_write_image(png, job.rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

void WritePngSeed(const std::string &directory, const PngSeed &seed) {
  // Four channels whatever the seed, so PackRow can read alpha for RGBA and grey-with-alpha.
  const RgbImage image = Picture(kPictureW, kPictureH, 4, 0);
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_bytep> rowPointers;
  // All rows are built before any pointer is taken; the outer vector cannot reallocate after that,
  // so the pointers stay valid.
  for (int y = 0; y < image.height; ++y) rows.push_back(PackRow(image, y, seed));
  for (std::vector<uint8_t> &row : rows) rowPointers.push_back(row.data());

  // Two to the bit depth entries, so every index PackRow can produce is in the palette: depth 4
  // gives 16 and depth 8 gives 256.
  const int paletteSize = seed.colourType == PNG_COLOR_TYPE_PALETTE ? 1 << seed.bitDepth : 0;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  for (int index = 0; index < paletteSize; ++index) {
    // Spreads entries from 0 to 255: with 16 entries index 1 gives 17 and index 15 gives 255. The
    // max keeps the divisor at least 1.
    const auto level = static_cast<png_byte>(index * 255 / std::max(paletteSize - 1, 1));
    palette.push_back(
        png_color{level, static_cast<png_byte>(255 - level), static_cast<png_byte>(level / 2)});
    // One alpha per entry, falling from 255; with 256 entries the last is 0.
    alphas.push_back(static_cast<png_byte>(255 - index));
  }
  // Used by tRNS for the grey and RGB seeds as the colour made fully transparent, 40 in every
  // component.
  png_color_16 transparentColour{0, 40, 40, 40, 40};
  // One chunk of each kind: tEXt, zTXt and iTXt. Only the iTXt entry has a language tag and a
  // translated keyword; the others leave them empty.
  std::array<png_text, 3> texts{};
  const char *const keys[] = {"Title", "Comment", "Author"};
  const char *const values[] = {"seed picture", "compressed text", "ITXT"};
  const int kinds[] = {PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                       PNG_ITXT_COMPRESSION_NONE};
  for (size_t index = 0; index < texts.size(); ++index) {
    texts[index].compression = kinds[index];
    texts[index].key = const_cast<png_charp>(keys[index]);
    texts[index].text = const_cast<png_charp>(values[index]);
    texts[index].text_length = std::strlen(values[index]);
    texts[index].lang = const_cast<png_charp>(index == 2 ? "en" : "");
    texts[index].lang_key = const_cast<png_charp>(index == 2 ? "Author" : "");
  }
  // Kept alive here until WritePngJob returns, since the job only points to it.
  const std::vector<uint8_t> profile = MinimalIccProfile();
  const PngJob job{&seed,
                   static_cast<png_uint_32>(image.width),
                   static_cast<png_uint_32>(image.height),
                   rowPointers.data(),
                   palette.data(),
                   paletteSize,
                   alphas.data(),
                   static_cast<int>(alphas.size()),
                   &transparentColour,
                   texts.data(),
                   static_cast<int>(texts.size()),
                   &profile};

  const std::string path = directory + "/" + seed.name;
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  const bool written = WritePngJob(file, job);
  // fclose runs even after a failed write, so the file is closed on every path, and either failure
  // reports the path.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

// ---- Video ----

struct ClipSeed {
  const char *name;
  pelloran::VideoContainer container;
  bool alpha;
  // Adds a PCM audio stream and a SubRip stream, with packets interleaved by WriteClipSeed.
  bool audioAndSubtitles;
};

// Each name is a file under video_reader; main skips the MP4 entry when libx264rgb is absent.
const ClipSeed kClipSeeds[] = {
    {"ffv1_bgr0.mkv", pelloran::VideoContainer::kMatroska, false, false},
    {"ffv1_bgra.mkv", pelloran::VideoContainer::kMatroska, true, false},
    {"ffv1_pcm_srt.mkv", pelloran::VideoContainer::kMatroska, false, true},
    {"ffv1_bgr0.avi", pelloran::VideoContainer::kAvi, false, false},
    {"h264_rgb.mp4", pelloran::VideoContainer::kMp4, false, false},
};

// Copies the bytes into a fresh packet marked as a key packet, hands it to the writer, then frees
// it.
void WritePacketBytes(pelloran::VideoWriter &writer, int stream, const std::string &bytes,
                      int64_t pts, int64_t duration) {
  AVPacket *packet = av_packet_alloc();
  av_new_packet(packet, static_cast<int>(bytes.size()));
  std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->pts = packet->dts = pts;
  packet->duration = duration;
  packet->flags |= AV_PKT_FLAG_KEY;
  writer.WritePacket(packet, stream);
  av_packet_free(&packet);
}

// Audio gets 8000 Hz mono 16-bit samples, matching the bytes WriteClipSeed builds; other types get
// only their type and codec. Returns the writer's stream index.
int AddStream(pelloran::VideoWriter &writer, AVMediaType type, AVCodecID codec,
              AVRational timeBase) {
  AVCodecParameters *parameters = avcodec_parameters_alloc();
  parameters->codec_type = type;
  parameters->codec_id = codec;
  if (type == AVMEDIA_TYPE_AUDIO) {
    parameters->sample_rate = 8000;
    av_channel_layout_default(&parameters->ch_layout, 1);
    parameters->format = AV_SAMPLE_FMT_S16;
    parameters->bits_per_coded_sample = 16;
  }
  const int index = writer.AddPacketStream(*parameters, timeBase);
  avcodec_parameters_free(&parameters);
  return index;
}

void WriteClipSeed(const std::string &directory, const ClipSeed &seed) {
  const std::string path = directory + "/" + seed.name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  {
    pelloran::VideoOutputFormat outputFormat;
    outputFormat.width = kClipW;
    outputFormat.height = kClipH;
    outputFormat.alpha = seed.alpha;
    outputFormat.timeBase = av_inv_q(kClipRate);
    outputFormat.frameRate = kClipRate;
    pelloran::VideoWriter writer(seed.container, fd, true, outputFormat, path);
    // Both stay -1 unless the seed asks for them; checking audio alone is enough, since the two
    // are added together.
    int audio = -1, subtitles = -1;
    if (seed.audioAndSubtitles) {
      audio = AddStream(writer, AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, AVRational{1, 8000});
      subtitles = AddStream(writer, AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, AVRational{1, 1000});
    }
    // Called once every stream is added, before any frame or packet.
    writer.Begin();
    // 8000 / 25 = 320 samples, so each frame gets 40 ms of audio.
    constexpr int kSamplesPerFrame = 8000 / 25;
    for (int frame = 0; frame < kClipFrames; ++frame) {
      writer.WriteFrame(Picture(kClipW, kClipH, seed.alpha ? 4 : 3, frame), frame, 1);
      if (audio >= 0) {
        std::string samples;
        for (int i = 0; i < kSamplesPerFrame; ++i) {
          // A sine of amplitude 3000 stored little-endian for PCM_S16LE: i = 0 gives 0, bytes 00
          // 00.
          const auto value = static_cast<int16_t>(std::lround(3000 * std::sin(0.1 * i)));
          samples.push_back(static_cast<char>(value & 0xFF));
          samples.push_back(static_cast<char>((value >> 8) & 0xFF));
        }
        // pts in the 1/8000 time base: frame 2 starts at sample 640.
        WritePacketBytes(writer, audio, samples, int64_t{frame} * kSamplesPerFrame,
                         kSamplesPerFrame);
        // Milliseconds: one line a frame, frame 1 at 40 ms for 40 ms, the length of a frame at 25
        // frames a second.
        WritePacketBytes(writer, subtitles, "line " + std::to_string(frame), frame * 40, 40);
      }
    }
    writer.Finish();
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path);
}

// A 4:2:0 clip as cameras and editors make them, in limited-range BT.709: the
// reader's YUV conversion and its lossy and subsampled warnings.
void WriteYuvClipSeed(const std::string &path, AVCodecID codecId) {
  const AVCodec *codec = avcodec_find_encoder(codecId);
  if (codec == nullptr) throw std::runtime_error("no encoder for " + path);
  AVFormatContext *muxer = nullptr;
  avformat_alloc_output_context2(&muxer, nullptr, "matroska", path.c_str());
  AVCodecContext *encoder = avcodec_alloc_context3(codec);
  encoder->width = kClipW;
  encoder->height = kClipH;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = av_inv_q(kClipRate);
  encoder->colorspace = AVCOL_SPC_BT709;
  encoder->color_range = AVCOL_RANGE_MPEG;
  encoder->color_primaries = AVCOL_PRI_BT709;
  encoder->color_trc = AVCOL_TRC_BT709;
  // GLOBAL_HEADER puts the codec headers in extradata for Matroska; BITEXACT keeps the encoder's
  // output free of build-dependent details.
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
  if (muxer == nullptr || avcodec_open2(encoder, codec, nullptr) < 0) {
    throw std::runtime_error("cannot start " + path);
  }
  AVStream *stream = avformat_new_stream(muxer, nullptr);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  if (avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(muxer, nullptr) < 0) {
    throw std::runtime_error("cannot start " + path);
  }
  // The picture's three interleaved channels at rowBytes stride are read as RGB24 and converted to
  // 4:2:0.
  SwsContext *scaler = sws_getContext(kClipW, kClipH, AV_PIX_FMT_RGB24, kClipW, kClipH,
                                      AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  // Takes every packet the encoder has ready and rescales it from 1/25 into the stream's time
  // base, which avformat_write_header may have changed.
  const auto drain = [&]() {
    while (avcodec_receive_packet(encoder, packet) == 0) {
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(muxer, packet);
    }
  };
  for (int index = 0; index < kClipFrames; ++index) {
    const RgbImage picture = Picture(kClipW, kClipH, 3, index);
    // av_frame_unref at the end of each pass resets format and size, so they are set again before
    // each buffer is allocated.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kClipW;
    frame->height = kClipH;
    av_frame_get_buffer(frame, 0);
    const uint8_t *source[1] = {picture.samples.data()};
    const int stride[1] = {static_cast<int>(picture.rowBytes())};
    sws_scale(scaler, source, stride, 0, kClipH, frame->data, frame->linesize);
    // pts counts frames in the encoder's 1/25 time base.
    frame->pts = index;
    avcodec_send_frame(encoder, frame);
    av_frame_unref(frame);
    drain();
  }
  // A null frame flushes the encoder, and the drain after it writes any packets it was still
  // holding.
  avcodec_send_frame(encoder, nullptr);
  drain();
  // The trailer result is kept so every object is freed before the error is thrown.
  const bool finished = av_write_trailer(muxer) == 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  sws_freeContext(scaler);
  avcodec_free_context(&encoder);
  avio_closep(&muxer->pb);
  avformat_free_context(muxer);
  if (!finished) throw std::runtime_error("cannot finish " + path);
}

// ---- Stream headers ----

// The parameter sets an encoder writes for a stream, as fuzz_stream_headers
// reads them: byte 0 picks the codec (bit 0: HEVC) and the form.
std::vector<uint8_t> EncoderExtradata(const char *encoderName, const char *option,
                                      const char *value) {
  // Returns an empty vector when the encoder is absent, fails to open or writes no extradata;
  // WriteHeaderSeeds then skips the seed.
  const AVCodec *codec = avcodec_find_encoder_by_name(encoderName);
  if (codec == nullptr) return {};
  AVCodecContext *encoder = avcodec_alloc_context3(codec);
  // libx265 refuses frames smaller than its largest block.
  const bool hevc = std::strcmp(encoderName, "libx265") == 0;
  // 64 by 64 for libx265, the clip size for the others.
  encoder->width = hevc ? 64 : kClipW;
  encoder->height = hevc ? 64 : kClipH;
  // libx264rgb takes BGR0 frames; the other encoders get 4:2:0.
  encoder->pix_fmt =
      std::strcmp(encoderName, "libx264rgb") == 0 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_YUV420P;
  encoder->time_base = av_inv_q(kClipRate);
  // Makes the encoder put its parameter sets in extradata at open, so no frame has to be encoded.
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary *options = nullptr;
  av_dict_set(&options, option, value, 0);
  // Quietens libx265 unless the seed's option is x265-params itself, whose value then carries
  // log-level=0.
  if (hevc && std::strcmp(option, "x265-params") != 0) {
    av_dict_set(&options, "x265-params", "log-level=0", 0);
  }
  std::vector<uint8_t> extradata;
  if (avcodec_open2(encoder, codec, &options) == 0 && encoder->extradata != nullptr) {
    extradata.assign(encoder->extradata, encoder->extradata + encoder->extradata_size);
  }
  av_dict_free(&options);
  avcodec_free_context(&encoder);
  return extradata;
}

// Annex B units as the target's unit list: a length byte, then the unit.
std::vector<uint8_t> UnitList(const std::vector<uint8_t> &annexB) {
  // Builds the unit layout fuzz_stream_headers reads for forms 2 and 3. Extradata with no 00 00 01
  // gives an empty list.
  std::vector<uint8_t> list;
  std::vector<size_t> starts;
  for (size_t at = 0; at + 3 <= annexB.size(); ++at) {
    if (annexB[at] == 0 && annexB[at + 1] == 0 && annexB[at + 2] == 1) starts.push_back(at + 3);
  }
  for (size_t index = 0; index < starts.size(); ++index) {
    // A unit ends three bytes before the next start, and trailing zeros are trimmed, which also
    // drops the extra zero of a four-byte code. With 00 00 00 01 A B 00 00 00 01 C, starts are 4
    // and 10; the first end is 7, trimmed to 6, giving A B, then C.
    size_t end = index + 1 < starts.size() ? starts[index + 1] - 3 : annexB.size();
    while (end > starts[index] && annexB[end - 1] == 0) --end;
    // Capped at 255 to fit the length byte, so a longer unit is cut short.
    const size_t length = std::min<size_t>(end - starts[index], 255);
    list.push_back(static_cast<uint8_t>(length));
    list.insert(list.end(), annexB.begin() + static_cast<std::ptrdiff_t>(starts[index]),
                annexB.begin() + static_cast<std::ptrdiff_t>(starts[index] + length));
  }
  return list;
}

// Writes the selector byte, then the payload, the layout fuzz_stream_headers expects.
void WriteBytes(const std::string &path, uint8_t first, const std::vector<uint8_t> &rest) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  const bool written = std::fputc(first, file) != EOF &&
                       std::fwrite(rest.data(), 1, rest.size(), file) == rest.size();
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

struct HeaderSeed {
  const char *name;
  const char *encoder;
  const char *option;
  const char *value;
  bool hevc;
};

const HeaderSeed kHeaderSeeds[] = {
    {"h264_lossless", "libx264rgb", "qp", "0", false},
    {"h264_lossy", "libx264", "crf", "23", false},
    {"hevc_lossless", "libx265", "x265-params", "lossless=1:log-level=0", true},
    {"hevc_lossy", "libx265", "crf", "28", true},
};

void WriteHeaderSeeds(const std::string &directory) {
  for (const HeaderSeed &seed : kHeaderSeeds) {
    const std::vector<uint8_t> extradata = EncoderExtradata(seed.encoder, seed.option, seed.value);
    if (extradata.empty()) {
      std::fprintf(stderr, "make_reader_seeds: no %s, skipping %s\n", seed.encoder, seed.name);
      continue;
    }
    // Bit 0 of the selector picks HEVC. The extradata file keeps form 0, read as raw extradata; OR
    // 4 sets form 2, so the units are written both as the codec's record and as Annex B with
    // four-byte start codes.
    const uint8_t codec = seed.hevc ? 1 : 0;
    WriteBytes(directory + "/" + seed.name + "_extradata", codec, extradata);
    WriteBytes(directory + "/" + seed.name + "_units", codec | 4, UnitList(extradata));
  }
}

// ---- Subtitles ----

// Styles as text decoders describe them, an ASS header of our own.
constexpr char kAssHeader[] =
    "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
    "[V4+ Styles]\r\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
    "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\r\n"
    "Style: Default,DejaVu Sans,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,"
    "10,0\r\n\r\n[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
    "Effect, Text\r\n";

// The events: plain, styled, and over two lines.
const char *const kSubtitleEvents[] = {
    "line 0",
    "{\\b1}bold{\\b0} and {\\i1}italic{\\i0} {\\c&H00FF00&}green",
    "two\\Nlines {\\u1}under{\\u0}",
};

struct SubtitleSeed {
  const char *name;
  const char *container;
  AVCodecID codec;
};

const SubtitleSeed kSubtitleSeeds[] = {
    {"subrip.mkv", "matroska", AV_CODEC_ID_SUBRIP},
    {"ass.mkv", "matroska", AV_CODEC_ID_ASS},
    {"mov_text.mp4", "mp4", AV_CODEC_ID_MOV_TEXT},
};

void WriteSubtitleSeed(const std::string &path, const SubtitleSeed &seed) {
  const AVCodec *codec = avcodec_find_encoder(seed.codec);
  AVCodecContext *encoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  AVFormatContext *muxer = nullptr;
  avformat_alloc_output_context2(&muxer, nullptr, seed.container, path.c_str());
  if (encoder == nullptr || muxer == nullptr) throw std::runtime_error("cannot start " + path);
  encoder->time_base = AVRational{1, 1000};
  // Copies the header with its terminating null into zeroed memory while the size counts only the
  // text; avcodec_free_context frees it with the context.
  encoder->subtitle_header = static_cast<uint8_t *>(av_mallocz(sizeof kAssHeader));
  std::memcpy(encoder->subtitle_header, kAssHeader, sizeof kAssHeader);
  encoder->subtitle_header_size = static_cast<int>(sizeof kAssHeader - 1);
  if (avcodec_open2(encoder, codec, nullptr) < 0) throw std::runtime_error("cannot start " + path);
  AVStream *stream = avformat_new_stream(muxer, nullptr);
  avcodec_parameters_from_context(stream->codecpar, encoder);
  stream->time_base = encoder->time_base;
  if (avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(muxer, nullptr) < 0) {
    throw std::runtime_error("cannot start " + path);
  }
  AVPacket *packet = av_packet_alloc();
  for (size_t index = 0; index < std::size(kSubtitleEvents); ++index) {
    // Prefixes each event text with the fields that come before Text in an ASS event line; start
    // and end times come from the packet.
    const std::string line = "0,0,Default,,0,0,0,," + std::string(kSubtitleEvents[index]);
    AVSubtitleRect rect{};
    rect.type = SUBTITLE_ASS;
    rect.ass = const_cast<char *>(line.c_str());
    AVSubtitleRect *rects[] = {&rect};
    AVSubtitle subtitle{};
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    // Events start at 0, 500 and 1000 ms and each lasts 400 ms, so they never overlap.
    subtitle.end_display_time = 400;
    // A 4096-byte buffer for the encoder, shrunk to the encoded size; a size of zero or less stops
    // the run.
    av_new_packet(packet, 4096);
    const int size = avcodec_encode_subtitle(encoder, packet->data, packet->size, &subtitle);
    if (size <= 0) throw std::runtime_error("cannot encode a subtitle of " + path);
    av_shrink_packet(packet, size);
    packet->pts = packet->dts = static_cast<int64_t>(index) * 500;
    packet->duration = 400;
    packet->flags |= AV_PKT_FLAG_KEY;
    // From milliseconds into the stream's time base, which the muxer sets when the header is
    // written.
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    av_interleaved_write_frame(muxer, packet);
  }
  const bool finished = av_write_trailer(muxer) == 0;
  av_packet_free(&packet);
  avcodec_free_context(&encoder);
  avio_closep(&muxer->pb);
  avformat_free_context(muxer);
  if (!finished) throw std::runtime_error("cannot finish " + path);
}

void MakeDirectory(const std::string &path) {
  // An existing directory is accepted, so the tool can write again into a corpus that is already
  // there.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

// Exits 2 on wrong usage, 1 on the first failure, which stops every later seed, and 0 when all are
// written.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_reader_seeds DIR (normally fuzz/corpus)\n");
    return 2;
  }
  const std::string directory = argv[1];
  try {
    MakeDirectory(directory + "/png_reader");
    MakeDirectory(directory + "/video_reader");
    for (const PngSeed &seed : kPngSeeds) WritePngSeed(directory + "/png_reader", seed);
    for (const ClipSeed &seed : kClipSeeds) {
      // The MP4 clip depends on libx264rgb; without it only this seed is skipped, with a note.
      if (seed.container == pelloran::VideoContainer::kMp4 &&
          avcodec_find_encoder_by_name("libx264rgb") == nullptr) {
        std::fprintf(stderr, "make_reader_seeds: no libx264rgb, skipping %s\n", seed.name);
        continue;
      }
      WriteClipSeed(directory + "/video_reader", seed);
    }
    // These two throw when their encoder is missing, which ends the run with status 1.
    WriteYuvClipSeed(directory + "/video_reader/ffv1_yuv420p_bt709.mkv", AV_CODEC_ID_FFV1);
    WriteYuvClipSeed(directory + "/video_reader/mpeg4_yuv420p.mkv", AV_CODEC_ID_MPEG4);
    // These directories are made only once the PNG and video seeds have been written.
    MakeDirectory(directory + "/stream_headers");
    WriteHeaderSeeds(directory + "/stream_headers");
    MakeDirectory(directory + "/subtitles");
    for (const SubtitleSeed &seed : kSubtitleSeeds) {
      WriteSubtitleSeed(directory + "/subtitles/" + seed.name, seed);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "make_reader_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
