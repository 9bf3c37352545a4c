/*
 * Reads and writes PNG through libpng, running every libpng call that can fail inside a small
 * setjmp wrapper that returns false when the error handler longjmps back. A PngErrorState, reached
 * through libpng's error pointer and, for reading, its memory pointer, collects the error text,
 * the errno at the failure and the first refused allocation. CorruptMessage turns that state into
 * text. ReadPng checks the header against depth and size limits, has libpng expand the samples to
 * 8-bit RGB or RGBA, reads the rows straight into an RgbImage, and then gathers the ancillary
 * chunks. WritePng writes those chunks back around the rows. The handle classes free libpng's
 * structures on every path, including thrown CliErrors.
 */
#include "cli/media/png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "cli/cli_error.h"

namespace pelloran {

namespace {

// libpng reports errors by longjmp. Every libpng call that can fail runs in a
// small function below that sets the jump point and owns no C++ object, so a
// jump never skips a destructor.
struct PngErrorState {
  // libpng's error text, cut to 255 characters.
  char message[256];
  // errno as it was when libpng raised the error, so the cause of a failed stdio write survives
  // the longjmp.
  int savedErrno;
  // Size of the first allocation over the limit; zero means none was refused.
  png_alloc_size_t refusedAllocation;
};

// libpng allocates a chunk's whole declared length before reading it, and its
// own chunk size limit only warns on reading, so a header of a few bytes could
// claim gigabytes. No row, colour profile or text that a picture carries comes
// near this.
constexpr png_alloc_size_t kMaxPngAllocation = png_alloc_size_t{64} << 20;

// Returning null makes the allocation fail inside libpng, and only the first refused size is kept,
// because later failures follow from it.
png_voidp AllocateBounded(png_structp png, png_alloc_size_t size) {
  if (size > kMaxPngAllocation) {
    auto *state = static_cast<PngErrorState *>(png_get_mem_ptr(png));
    if (state->refusedAllocation == 0) state->refusedAllocation = size;
    return nullptr;
  }
  return std::malloc(size);
}

void FreeBounded(png_structp, png_voidp memory) { std::free(memory); }

// Never returns: png_longjmp goes back to the setjmp of whichever wrapper is running.
void OnPngError(png_structp png, png_const_charp message) {
  auto *state = static_cast<PngErrorState *>(png_get_error_ptr(png));
  state->savedErrno = errno;
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped, including libpng's chunk size warnings, because the allocation bound
// already limits chunk sizes.
void OnPngWarning(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int bitDepth;
  int colorType;
  int channels;
  // channels and rowBytes are filled only by ExpandTo8BitRgb, after the transforms are set.
  size_t rowBytes;
};

bool ReadHeader(png_structp png, png_infop info, PngHeader *header) {
  // A nonzero return means OnPngError jumped back here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth, &header->colorType,
               &interlace, nullptr, nullptr);
  return true;
}

// Palette, grey and tRNS transparency all become 8-bit RGB or RGBA.
bool ExpandTo8BitRgb(png_structp png, png_infop info, PngHeader *header) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Example: 2-bit grey with a tRNS chunk is widened to 8 bits, gains alpha, then becomes RGB, so
  // it ends with 4 channels.
  if (header->colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (header->colorType == PNG_COLOR_TYPE_GRAY && header->bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // A zero colour bit means grey or grey-alpha.
  if ((header->colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  // With this set, png_read_image runs every pass, so interlaced files still arrive as whole rows.
  png_set_interlace_handling(png);
  // Applies the transforms to info, so the channel count and row size read next describe the rows
  // as delivered.
  png_read_update_info(png, info);
  header->channels = png_get_channels(png, info);
  header->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool ReadRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reading to IEND catches a file cut short after its last image data.
  png_read_end(png, info);
  return true;
}

// Holds only plain values and pointers, so WriteAll keeps no C++ object alive across its setjmp.
struct PngWriteJob {
  png_uint_32 width;
  png_uint_32 height;
  int colorType;
  png_bytepp rows;
  const PngMetadata *metadata;
  png_textp texts;
  int textCount;
};

bool WriteAll(png_structp png, png_infop info, const PngWriteJob *job) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, job->width, job->height, 8, job->colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const PngMetadata &metadata = *job->metadata;
  if (metadata.gamma) png_set_gAMA_fixed(png, info, *metadata.gamma);
  if (metadata.chromaticities) {
    const std::vector<int32_t> &c = *metadata.chromaticities;
    // The eight values go back in the order CollectMetadata read them: white, red, green, blue,
    // each as x then y.
    png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  }
  if (metadata.srgbIntent) png_set_sRGB(png, info, *metadata.srgbIntent);
  // CollectMetadata sets the name and the profile together, and only for a non-empty profile.
  if (metadata.iccName && !metadata.iccProfile.empty()) {
    png_set_iCCP(png, info, metadata.iccName->c_str(), PNG_COMPRESSION_TYPE_BASE,
                 metadata.iccProfile.data(), static_cast<png_uint_32>(metadata.iccProfile.size()));
  }
  if (metadata.physical) {
    const std::vector<uint32_t> &p = *metadata.physical;
    png_set_pHYs(png, info, p[0], p[1], static_cast<int>(p[2]));
  }
  if (job->textCount > 0) png_set_text(png, info, job->texts, job->textCount);
  png_write_info(png, info);
  png_write_image(png, job->rows);
  png_write_end(png, info);
  return true;
}

class PngReadHandles {
 public:
  // The state serves as both the error pointer and the memory pointer, so OnPngError and
  // AllocateBounded each find it.
  explicit PngReadHandles(PngErrorState *state) {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning, state,
                                    AllocateBounded, FreeBounded);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) throw CliError("libpng: out of memory");
  }
  ~PngReadHandles() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReadHandles(const PngReadHandles &) = delete;
  PngReadHandles &operator=(const PngReadHandles &) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class PngWriteHandles {
 public:
  explicit PngWriteHandles(PngErrorState *state) {
    // Writing uses libpng's default allocator, so the allocation bound applies only when reading.
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) throw CliError("libpng: out of memory");
  }
  ~PngWriteHandles() { png_destroy_write_struct(&png_, &info_); }
  PngWriteHandles(const PngWriteHandles &) = delete;
  PngWriteHandles &operator=(const PngWriteHandles &) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// A refused allocation is reported first because it gives a size, e.g. "a.png: corrupt PNG (a
// chunk claims 3000000000 bytes)".
std::string CorruptMessage(const std::string &name, const PngErrorState &state) {
  if (state.refusedAllocation != 0) {
    return name + ": corrupt PNG (a chunk claims " + std::to_string(state.refusedAllocation) +
           " bytes)";
  }
  return name + ": corrupt or truncated PNG (" + state.message + ")";
}

// Called after png_read_end, so chunks placed after the image data are gathered too.
PngMetadata CollectMetadata(png_structp png, png_infop info) {
  PngMetadata metadata;
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma)) metadata.gamma = gamma;
  png_fixed_point c[8];
  if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7])) {
    metadata.chromaticities = std::vector<int32_t>(c, c + 8);
  }
  int intent = 0;
  if (png_get_sRGB(png, info, &intent)) metadata.srgbIntent = intent;
  png_charp iccName = nullptr;
  int iccCompression = 0;
  png_bytep iccData = nullptr;
  png_uint_32 iccSize = 0;
  if (png_get_iCCP(png, info, &iccName, &iccCompression, &iccData, &iccSize) && iccSize > 0) {
    metadata.iccName = iccName;
    metadata.iccProfile.assign(iccData, iccData + iccSize);
  }
  png_uint_32 resolutionX = 0, resolutionY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resolutionX, &resolutionY, &unit)) {
    metadata.physical =
        std::vector<uint32_t>{resolutionX, resolutionY, static_cast<uint32_t>(unit)};
  }
  png_textp texts = nullptr;
  int textCount = 0;
  // With no text chunks, texts and textCount stay at their initial values and the loop does
  // nothing.
  png_get_text(png, info, &texts, &textCount);
  for (int i = 0; i < textCount; ++i) {
    const png_text &t = texts[i];
    // Null fields become empty strings, and the text is copied by its stated length.
    metadata.texts.push_back(PngMetadata::Text{t.compression, t.key ? t.key : "",
                                               t.text ? std::string(t.text, t.text_length) : "",
                                               t.lang ? t.lang : "", t.lang_key ? t.lang_key : ""});
  }
  return metadata;
}

}  // namespace

bool HasPngSignature(const uint8_t *bytes, size_t size) {
  // The size is checked first so png_sig_cmp never reads past the buffer.
  return size >= kPngSignatureSize && png_sig_cmp(bytes, 0, kPngSignatureSize) == 0;
}

PngPicture ReadPng(FILE *file, const std::string &name, size_t signatureBytesRead) {
  PngErrorState state{};
  PngReadHandles handles(&state);
  png_init_io(handles.png(), file);
  // libpng then checks only the signature bytes it has not yet seen.
  png_set_sig_bytes(handles.png(), static_cast<int>(signatureBytesRead));

  PngHeader header{};
  if (!ReadHeader(handles.png(), handles.info(), &header))
    throw CliError(CorruptMessage(name, state));
  // Depth and size are checked before any row memory is allocated.
  if (header.bitDepth > 8) {
    throw CliError(name +
                   ": 16-bit PNG; only 8-bit samples convert exactly to the filter's pixels "
                   "(save it with 8 bits per sample)");
  }
  // 16384 by 4096 is exactly 2^26 pixels and passes; a side of 16385 fails whatever the other side
  // is.
  if (!PictureSizeAllowed(header.width, header.height)) {
    throw CliError(name + ": picture of " + std::to_string(header.width) + "x" +
                   std::to_string(header.height) + " pixels is too large");
  }
  if (!ExpandTo8BitRgb(handles.png(), handles.info(), &header)) {
    throw CliError(CorruptMessage(name, state));
  }
  // The rows point straight into the packed RgbImage, so libpng's row size must match it exactly,
  // or libpng would write across rows.
  if ((header.channels != 3 && header.channels != 4) ||
      header.rowBytes != static_cast<size_t>(header.width) * header.channels) {
    throw CliError(name + ": PNG layout not supported");
  }

  PngPicture picture;
  picture.image =
      RgbImage(static_cast<int>(header.width), static_cast<int>(header.height), header.channels);
  // Each entry points at a row of picture.image, which libpng fills in place.
  std::vector<png_bytep> rows(header.height);
  for (png_uint_32 row = 0; row < header.height; ++row) {
    rows[row] = picture.image.row(static_cast<int>(row));
  }
  if (!ReadRows(handles.png(), handles.info(), rows.data())) {
    throw CliError(CorruptMessage(name, state));
  }
  picture.metadata = CollectMetadata(handles.png(), handles.info());
  return picture;
}

void WritePng(FILE *file, const RgbImage &image, const PngMetadata &metadata,
              const std::string &name) {
  PngErrorState state{};
  PngWriteHandles handles(&state);
  png_init_io(handles.png(), file);

  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int row = 0; row < image.height; ++row) {
    // libpng only reads these rows, but its API takes non-const pointers.
    rows[static_cast<size_t>(row)] = const_cast<png_bytep>(image.row(row));
  }
  std::vector<png_text> texts(metadata.texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const PngMetadata::Text &source = metadata.texts[i];
    png_text &text = texts[i];
    // Zeroes every png_text field that is not set below.
    std::memset(&text, 0, sizeof text);
    text.compression = source.compression;
    text.key = const_cast<png_charp>(source.key.c_str());
    text.text = const_cast<png_charp>(source.text.c_str());
    text.text_length = source.text.size();
    text.lang = const_cast<png_charp>(source.language.c_str());
    text.lang_key = const_cast<png_charp>(source.translatedKey.c_str());
  }
  const PngWriteJob job{static_cast<png_uint_32>(image.width),
                        static_cast<png_uint_32>(image.height),
                        image.hasAlpha() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                        rows.data(),
                        &metadata,
                        texts.data(),
                        static_cast<int>(texts.size())};
  // Clearing errno means a zero savedErrno marks an error that is not a failed system call, and
  // then libpng's own message is used.
  errno = 0;
  if (!WriteAll(handles.png(), handles.info(), &job)) {
    const std::string reason = state.savedErrno != 0 ? ErrnoText(state.savedErrno) : state.message;
    throw CliError(name + ": write failed: " + reason);
  }
  // The last bytes may still sit in the stdio buffer, so a write failure can first show up here.
  if (std::fflush(file) != 0) throw CliError(name + ": write failed: " + ErrnoText(errno));
}

}  // namespace pelloran
