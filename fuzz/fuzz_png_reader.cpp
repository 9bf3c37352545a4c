// The command's PNG path on arbitrary bytes: the signature check, ReadPng, and
// WritePng of what was read with its metadata, as a run would write it. Every
// input must end in a picture or a CliError; anything else is a finding.
#include <cstdint>
#include <cstdio>

#include "cli/cli_error.h"
#include "cli/media/png_io.h"

namespace {

// Pictures the reader accepts may still be large enough to make one input take
// seconds; above this the input is skipped (the size checks themselves are
// still reached by larger headers that the reader refuses).
constexpr int64_t kMaxFuzzPixels = int64_t{1} << 20;

constexpr size_t kIhdrWidthOffset = 16;
constexpr size_t kIhdrHeightOffset = 20;

uint32_t BigEndian32(const uint8_t *bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

bool CostlyPicture(const uint8_t *bytes, size_t size) {
  if (size < kIhdrHeightOffset + 4) return false;
  const int64_t w = BigEndian32(bytes + kIhdrWidthOffset);
  const int64_t h = BigEndian32(bytes + kIhdrHeightOffset);
  return pelloran::PictureSizeAllowed(w, h) && w * h > kMaxFuzzPixels;
}

void ReadAndWriteBack(FILE *input) {
  uint8_t signature[pelloran::kPngSignatureSize];
  const size_t got = std::fread(signature, 1, sizeof signature, input);
  if (!pelloran::HasPngSignature(signature, got)) return;
  const pelloran::PngPicture picture = pelloran::ReadPng(input, "input", got);
  FILE *output = std::fopen("/dev/null", "wb");
  if (output == nullptr) return;
  try {
    pelloran::WritePng(output, picture.image, picture.metadata, "output");
  } catch (const pelloran::CliError &) {
    std::fclose(output);
    throw;
  }
  std::fclose(output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size == 0 || CostlyPicture(bytes, size)) return 0;
  FILE *input = fmemopen(const_cast<uint8_t *>(bytes), size, "rb");
  if (input == nullptr) return 0;
  try {
    ReadAndWriteBack(input);
  } catch (const pelloran::CliError &) {
    // A refused file is an expected outcome.
  }
  std::fclose(input);
  return 0;
}
