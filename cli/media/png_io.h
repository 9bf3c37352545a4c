// PNG files through libpng: 8-bit pictures in any colour type libpng can
// expand to RGB or RGBA, read without gamma or colour transforms so every
// sample arrives as stored.
#ifndef PELLORAN_CLI_MEDIA_PNG_IO_H
#define PELLORAN_CLI_MEDIA_PNG_IO_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/media/rgb_image.h"

namespace pelloran {

// Ancillary chunks that say how to show the samples; carried from the input
// to the output so the erased picture looks like the original.
struct PngMetadata {
  std::optional<int32_t> gamma;                        // gAMA, fixed point x100000
  std::optional<std::vector<int32_t>> chromaticities;  // cHRM: 8 fixed-point values
  std::optional<int> srgbIntent;                       // sRGB
  std::optional<std::string> iccName;                  // iCCP
  std::vector<uint8_t> iccProfile;
  std::optional<std::vector<uint32_t>> physical;  // pHYs: x, y, unit
  struct Text {
    int compression;
    std::string key;
    std::string text;
    std::string language;
    std::string translatedKey;
  };
  std::vector<Text> texts;
};

struct PngPicture {
  RgbImage image;
  PngMetadata metadata;
};

inline constexpr size_t kPngSignatureSize = 8;
bool HasPngSignature(const uint8_t *bytes, size_t size);

// Reads the PNG in `file`, of whose signature `signatureBytesRead` bytes were
// already consumed (a pipe cannot be rewound). `name` is used in messages.
// Throws CliError on a corrupt or truncated file, on 16-bit samples and on
// oversized pictures.
PngPicture ReadPng(FILE *file, const std::string &name, size_t signatureBytesRead = 0);

// Writes `image` as an 8-bit RGB or RGBA PNG. Throws CliError when a write fails.
void WritePng(FILE *file, const RgbImage &image, const PngMetadata &metadata,
              const std::string &name);

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_PNG_IO_H
