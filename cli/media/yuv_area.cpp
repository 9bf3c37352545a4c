/*
 * Turns a rectangle of a planar YUV frame into RGB24 and writes back only the parts of the
 * rectangle whose RGB was changed. The constructor checks that the rectangle lies on whole chroma
 * samples and builds one scaler each way. ToRgb crops the frame's planes to the area and converts
 * them. After the caller edits that RGB, WriteChanged takes the RGB from before and after the
 * edit, converts the whole edited area back into converted_, and copies into the frame only the
 * luma of changed pixels and the chroma samples that cover any of them, so untouched pixels keep
 * their exact original values. Both methods first call SetColorimetry, so the scalers use the
 * matrix and range of the frame being handled.
 */
#include "cli/media/yuv_area.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cli/cli_error.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace pelloran {

namespace {

// As the reader turns whole frames into RGB, so that the area's pixels come
// out as they would on the whole frame away from the area's edge.
constexpr int kToRgbFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;
// Each chroma sample the mean of the pixels it covers: of swscale's filters
// the closest to the chroma the reader's upsampling started from.
constexpr int kToYuvFlags = SWS_AREA | SWS_ACCURATE_RND | SWS_BITEXACT;
// Bytes of room after each row, and after the last one, in the padded copy that WriteChanged hands
// to swscale.
constexpr size_t kSourceSlack = 64;

// True when the samples' byte order is the host's. Formats of 8 bits or fewer pass either way,
// since each sample is a single byte.
bool NativeEndian(const AVPixFmtDescriptor &descriptor) {
  const bool bigEndian = (descriptor.flags & AV_PIX_FMT_FLAG_BE) != 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return bigEndian || descriptor.comp[0].depth <= 8;
#else
  return !bigEndian || descriptor.comp[0].depth <= 8;
#endif
}

const AVPixFmtDescriptor &DescriptorOf(AVPixelFormat format) {
  const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr) throw std::invalid_argument("YuvArea: unknown pixel format");
  return *descriptor;
}

// Replaces only the YUV side's coefficients and range and puts 1 (full range) on the RGB side,
// keeping swscale's other table and its brightness, contrast and saturation. If the current
// details cannot be read, the scaler keeps its defaults.
void SetDetails(SwsContext *scaler, bool toRgb, const int *coefficients, bool fullRange) {
  int *inverseTable = nullptr, *table = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler, &inverseTable, &sourceRange, &table, &targetRange,
                               &brightness, &contrast, &saturation) < 0) {
    return;
  }
  if (toRgb) {
    sws_setColorspaceDetails(scaler, coefficients, fullRange ? 1 : 0, table, 1, brightness,
                             contrast, saturation);
  } else {
    sws_setColorspaceDetails(scaler, inverseTable, 1, coefficients, fullRange ? 1 : 0, brightness,
                             contrast, saturation);
  }
}

}  // namespace

// Accepts only formats whose three components each have their own plane at the same depth, one or
// two bytes per sample, with no offset or shift. yuv420p passes, but nv12 fails because Cb and Cr
// share plane 1, and a format with shifted samples fails on its shift.
bool YuvAreaSupports(AVPixelFormat format) {
  const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr || descriptor->nb_components != 3) return false;
  constexpr uint64_t kRefused = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL |
                                AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
  if ((descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 || (descriptor->flags & kRefused) != 0) {
    return false;
  }
  const int bytes = descriptor->comp[0].depth > 8 ? 2 : 1;
  for (int component = 0; component < 3; ++component) {
    const AVComponentDescriptor &comp = descriptor->comp[component];
    if (comp.plane != component || comp.step != bytes || comp.offset != 0 || comp.shift != 0 ||
        comp.depth != descriptor->comp[0].depth) {
      return false;
    }
  }
  // Depths up to 16 fit the two bytes assumed here, and memcpy of samples is only right when their
  // byte order is the host's.
  return descriptor->comp[0].depth <= 16 && NativeEndian(*descriptor);
}

// For 4:2:0 both return 2, and for 4:2:2 the width is 2 and the height 1.
int ChromaWidth(AVPixelFormat format) { return 1 << DescriptorOf(format).log2_chroma_w; }
int ChromaHeight(AVPixelFormat format) { return 1 << DescriptorOf(format).log2_chroma_h; }

YuvArea::YuvArea(AVPixelFormat format, int width, int height, AVColorSpace matrix,
                 AVColorRange range, const WorkRectangle &area)
    : format_(format),
      frameW_(width),
      frameH_(height),
      streamMatrix_(matrix),
      streamRange_(range),
      area_(area) {
  if (!YuvAreaSupports(format)) throw std::invalid_argument("YuvArea: unsupported pixel format");
  const AVPixFmtDescriptor &descriptor = DescriptorOf(format);
  chromaShiftX_ = descriptor.log2_chroma_w;
  chromaShiftY_ = descriptor.log2_chroma_h;
  sampleBytes_ = descriptor.comp[0].depth > 8 ? 2 : 1;
  const int chromaW = 1 << chromaShiftX_, chromaH = 1 << chromaShiftY_;
  // The area may end between chroma samples only at the frame's edge. On a 4:2:0 frame 101 pixels
  // wide, x1 = 101 is accepted but x1 = 99 is not.
  const bool endsOnSample =
      (area.x1 % chromaW == 0 || area.x1 == width) && (area.y1 % chromaH == 0 || area.y1 == height);
  if (area.empty() || area.x0 < 0 || area.y0 < 0 || area.x1 > width || area.y1 > height ||
      area.x0 % chromaW != 0 || area.y0 % chromaH != 0 || !endsOnSample) {
    throw std::invalid_argument("YuvArea: the area does not lie on the frame's chroma samples");
  }
  const int w = area.width(), h = area.height();
  toRgb_.reset(
      sws_getContext(w, h, format, w, h, AV_PIX_FMT_RGB24, kToRgbFlags, nullptr, nullptr, nullptr));
  toYuv_.reset(
      sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, format, kToYuvFlags, nullptr, nullptr, nullptr));
  if (!toRgb_ || !toYuv_) {
    throw CliError(std::string("cannot convert ") + descriptor.name + " pictures to RGB and back");
  }
  converted_ = MakeFrame();
  converted_->format = format;
  converted_->width = w;
  converted_->height = h;
  if (av_frame_get_buffer(converted_.get(), 0) < 0) throw std::bad_alloc();
  // converted_ receives the whole area in YUV from toYuv_, and changed_ holds one flag per area
  // pixel, both sized once here.
  changed_.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
}

// A frame's own tag, when it is not unspecified after KnownOr, wins over the stream's matrix and
// range given to the constructor.
void YuvArea::SetColorimetry(const AVFrame &frame) {
  const AVColorSpace stated =
      KnownOr(frame.colorspace, AVCOL_SPC_NB, av_color_space_name, AVCOL_SPC_UNSPECIFIED);
  const AVColorRange statedRange =
      KnownOr(frame.color_range, AVCOL_RANGE_NB, av_color_range_name, AVCOL_RANGE_UNSPECIFIED);
  const AVColorSpace matrix = stated != AVCOL_SPC_UNSPECIFIED ? stated : streamMatrix_;
  AVColorRange range = statedRange != AVCOL_RANGE_UNSPECIFIED ? statedRange : streamRange_;
  // The "J" formats are full range whatever the frame says.
  if (std::strncmp(DescriptorOf(format_).name, "yuvj", 4) == 0) range = AVCOL_RANGE_JPEG;
  // Reconfiguring the scalers only when the values differ from the last ones keeps this cheap when
  // it runs on every frame.
  if (matrix == matrix_ && range == range_) return;
  matrix_ = matrix;
  range_ = range;
  const int *coefficients = SwsCoefficients(matrix);
  SetDetails(toRgb_.get(), true, coefficients, range == AVCOL_RANGE_JPEG);
  SetDetails(toYuv_.get(), false, coefficients, range == AVCOL_RANGE_JPEG);
}

void YuvArea::ToRgb(const AVFrame &frame, RgbImage &rgb) {
  if (frame.format != format_ || frame.width != frameW_ || frame.height != frameH_) {
    throw std::invalid_argument("YuvArea::ToRgb: a frame of another format or size");
  }
  SetColorimetry(frame);
  // rgb is reallocated only when its size or channel count is wrong, so one buffer can be reused
  // across frames.
  if (rgb.width != area_.width() || rgb.height != area_.height() || rgb.channels != 3) {
    rgb = RgbImage(area_.width(), area_.height(), 3);
  }
  const uint8_t *planes[4] = {};
  int strides[4] = {};
  for (int plane = 0; plane < 3; ++plane) {
    const int shiftX = plane == 0 ? 0 : chromaShiftX_, shiftY = plane == 0 ? 0 : chromaShiftY_;
    // Chroma offsets are shifted down; x0 is a multiple of the chroma width, so this is exact. For
    // x0 = 6 in 16-bit 4:2:0, luma starts 12 bytes into the row and chroma 6 bytes into it.
    planes[plane] = frame.data[plane] +
                    static_cast<ptrdiff_t>(area_.y0 >> shiftY) * frame.linesize[plane] +
                    static_cast<ptrdiff_t>(area_.x0 >> shiftX) * sampleBytes_;
    strides[plane] = frame.linesize[plane];
  }
  uint8_t *target[4] = {rgb.samples.data(), nullptr, nullptr, nullptr};
  const int targetStrides[4] = {static_cast<int>(rgb.rowBytes()), 0, 0, 0};
  sws_scale(toRgb_.get(), planes, strides, 0, area_.height(), target, targetStrides);
}

// Returns the number of pixels whose RGB differs. When that is 0, the frame is left as it was and
// is not even made writable.
int64_t YuvArea::WriteChanged(const RgbImage &before, const RgbImage &after, AVFrame &frame) {
  const int w = area_.width(), h = area_.height();
  if (before.width != w || before.height != h || after.width != w || after.height != h ||
      before.channels != 3 || after.channels != 3) {
    throw std::invalid_argument("YuvArea::WriteChanged: pictures of another size");
  }
  int64_t changedCount = 0;
  for (int row = 0; row < h; ++row) {
    const uint8_t *was = before.row(row);
    const uint8_t *now = after.row(row);
    uint8_t *changed = changed_.data() + static_cast<size_t>(row) * w;
    for (int column = 0; column < w; ++column) {
      changed[column] = std::memcmp(was + 3 * column, now + 3 * column, 3) != 0 ? 1 : 0;
      changedCount += changed[column];
    }
  }
  if (changedCount == 0) return 0;
  // A negative result from MakeWritable is an FFmpeg error, and it is thrown with its text.
  const int writable = copies_.MakeWritable(frame);
  if (writable < 0) throw CliError("cannot copy a frame to repaint it: " + AvErrorText(writable));
  SetColorimetry(frame);

  // swscale's vector code reads a little past a row's last pixel, and so
  // past the end of packed rows: it reads a copy with room to spare.
  const size_t rowBytes = after.rowBytes();
  // If rowBytes is 300, the stride is (300 + 64 + 63) / 64 * 64 = 384, which leaves at least 64
  // spare bytes per row in 64-byte multiples.
  const size_t stride = (rowBytes + kSourceSlack + 63) / 64 * 64;
  padded_.resize(stride * static_cast<size_t>(h) + kSourceSlack);
  for (int row = 0; row < h; ++row) {
    std::memcpy(padded_.data() + stride * static_cast<size_t>(row), after.row(row), rowBytes);
  }
  const uint8_t *source[4] = {padded_.data(), nullptr, nullptr, nullptr};
  const int sourceStrides[4] = {static_cast<int>(stride), 0, 0, 0};
  // The whole area is converted, so chroma for a changed sample is the area mean over all the
  // pixels it covers, unchanged ones included.
  sws_scale(toYuv_.get(), source, sourceStrides, 0, h, converted_->data, converted_->linesize);

  // Copies one sample from converted_ at area coordinates to the frame, where plane 0 is luma at
  // pixel positions and planes 1 and 2 are at chroma positions.
  const auto copySample = [this, &frame](int plane, int column, int row) {
    const int shiftX = plane == 0 ? 0 : chromaShiftX_, shiftY = plane == 0 ? 0 : chromaShiftY_;
    const uint8_t *from = converted_->data[plane] +
                          static_cast<ptrdiff_t>(row) * converted_->linesize[plane] +
                          static_cast<ptrdiff_t>(column) * sampleBytes_;
    uint8_t *to = frame.data[plane] +
                  static_cast<ptrdiff_t>((area_.y0 >> shiftY) + row) * frame.linesize[plane] +
                  static_cast<ptrdiff_t>((area_.x0 >> shiftX) + column) * sampleBytes_;
    std::memcpy(to, from, static_cast<size_t>(sampleBytes_));
  };
  for (int row = 0; row < h; ++row) {
    const uint8_t *changed = changed_.data() + static_cast<size_t>(row) * w;
    for (int column = 0; column < w; ++column) {
      if (changed[column] != 0) copySample(0, column, row);
    }
  }
  // A chroma sample changes where any pixel it covers did.
  const int coverW = 1 << chromaShiftX_, coverH = 1 << chromaShiftY_;
  // Rounding up covers a partial chroma sample at a frame edge. With w = 5 in 4:2:0 there are 3
  // chroma columns, and the last one covers only column 4.
  const int chromaColumns = (w + coverW - 1) >> chromaShiftX_;
  const int chromaRows = (h + coverH - 1) >> chromaShiftY_;
  for (int chromaRow = 0; chromaRow < chromaRows; ++chromaRow) {
    for (int chromaColumn = 0; chromaColumn < chromaColumns; ++chromaColumn) {
      bool touched = false;
      for (int row = chromaRow * coverH; row < std::min(h, (chromaRow + 1) * coverH); ++row) {
        const uint8_t *changed = changed_.data() + static_cast<size_t>(row) * w;
        for (int column = chromaColumn * coverW; column < std::min(w, (chromaColumn + 1) * coverW);
             ++column) {
          touched = touched || changed[column] != 0;
        }
      }
      // Chroma samples whose pixels are all unchanged keep their original values, even though the
      // round trip through RGB would alter them slightly.
      if (!touched) continue;
      copySample(1, chromaColumn, chromaRow);
      copySample(2, chromaColumn, chromaRow);
    }
  }
  return changedCount;
}

}  // namespace pelloran
