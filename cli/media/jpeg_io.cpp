/*
 * Recognises .jpg and .jpeg OUTPUT paths and encodes an RGB picture as one JPEG with FFmpeg's
 * MJPEG encoder. WriteJpeg converts the RGB24 samples to full-range BT.601 YUV 4:4:4 with swscale,
 * sends that single frame and then the end of input, takes the one packet back and writes it to
 * the already open file, flushing it. Each failure is thrown as a CliError that starts with
 * `name`.
 */
#include "cli/media/jpeg_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "cli/cli_error.h"
#include "cli/media/ffmpeg_support.h"

namespace pelloran {

namespace {

// MJPEG's quantizer scale: 2 is about libjpeg's quality 95, where the
// shadows' one-pixel edges keep their sharpness.
constexpr int kQuantizerScale = 2;

}  // namespace

bool HasJpegExtension(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  // The dot must come after the last slash, so a path with no dot, or one like dir.jpg/out whose
  // only dot is in a directory name, has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = path.substr(dot);
  // Lower-cased first, so OUT.JPEG counts as well.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".jpg" || extension == ".jpeg";
}

void WriteJpeg(FILE *file, const RgbImage &image, const std::string &name) {
  // Installed here too, so encoder errors go into the capture and LastFfmpegError.
  InstallFfmpegLogCapture();
  // Only three channels fit; an image with alpha is a usage error, with a hint to write PNG
  // instead.
  if (image.channels != 3) {
    throw CliError(name + ": a JPEG cannot hold INPUT's transparency (use .png)", kExitUsage);
  }
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) throw CliError(name + ": FFmpeg has no JPEG encoder");
  AvCodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) throw std::bad_alloc();
  encoder->width = image.width;
  encoder->height = image.height;
  // 4:4:4 keeps chroma at full resolution, so coloured one-pixel edges are not averaged over pairs
  // of pixels as 4:2:0 would do.
  encoder->pix_fmt = AV_PIX_FMT_YUV444P;
  encoder->color_range = AVCOL_RANGE_JPEG;
  encoder->colorspace = AVCOL_SPC_BT470BG;
  encoder->time_base = AVRational{1, 1};
  // With QSCALE the encoder uses the fixed quantizer in global_quality, in lambda units: scale 2
  // gives 2 * FF_QP2LAMBDA.
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = FF_QP2LAMBDA * kQuantizerScale;
  // The MJPEG encoder takes a plain YUV format marked full range only at this compliance level.
  encoder->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  int result = avcodec_open2(encoder.get(), codec, nullptr);
  if (result < 0) {
    throw CliError(name + ": cannot open the JPEG encoder (" + AvErrorText(result) + ")");
  }

  AvFramePtr frame = MakeFrame();
  frame->format = AV_PIX_FMT_YUV444P;
  frame->width = image.width;
  frame->height = image.height;
  frame->color_range = AVCOL_RANGE_JPEG;
  frame->colorspace = AVCOL_SPC_BT470BG;
  // The frame carries the same quantizer, since in QSCALE mode the encoder reads it from each
  // frame.
  frame->quality = encoder->global_quality;
  result = av_frame_get_buffer(frame.get(), 0);
  if (result < 0) throw std::bad_alloc();
  // JFIF's colours: BT.601 in full range.
  SwsContextPtr scaler(sws_getContext(
      image.width, image.height, AV_PIX_FMT_RGB24, image.width, image.height, AV_PIX_FMT_YUV444P,
      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr));
  if (!scaler) throw CliError(name + ": cannot convert the picture for JPEG");
  int *inverseTable = nullptr, *table = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  // Only the target table and both ranges change: the RGB source stays full range and the output
  // becomes full-range BT.601, matching the fields set on the encoder and frame.
  if (sws_getColorspaceDetails(scaler.get(), &inverseTable, &sourceRange, &table, &targetRange,
                               &brightness, &contrast, &saturation) >= 0) {
    sws_setColorspaceDetails(scaler.get(), inverseTable, 1, sws_getCoefficients(SWS_CS_ITU601), 1,
                             brightness, contrast, saturation);
  }
  const uint8_t *sourcePlanes[4] = {image.samples.data(), nullptr, nullptr, nullptr};
  // One packed plane, whose stride is the image's row size in bytes.
  const int sourceStrides[4] = {static_cast<int>(image.rowBytes()), 0, 0, 0};
  sws_scale(scaler.get(), sourcePlanes, sourceStrides, 0, image.height, frame->data,
            frame->linesize);

  AvPacketPtr packet = MakePacket();
  result = avcodec_send_frame(encoder.get(), frame.get());
  // The frame, then a null frame to end input, so the encoder gives back its single packet on the
  // first receive.
  if (result >= 0) result = avcodec_send_frame(encoder.get(), nullptr);
  if (result >= 0) result = avcodec_receive_packet(encoder.get(), packet.get());
  if (result < 0) throw CliError(name + ": JPEG encoding failed (" + AvErrorText(result) + ")");
  // A short write or a failed flush is reported with errno's text; the file stays open for the
  // caller.
  if (std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), file) !=
          static_cast<size_t>(packet->size) ||
      std::fflush(file) != 0) {
    throw CliError(name + ": write failed: " + ErrnoText(errno));
  }
}

}  // namespace pelloran
