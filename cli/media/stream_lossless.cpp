#include "cli/media/stream_lossless.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pelloran {

namespace {

// Reads bits of a NAL unit's payload, emulation prevention bytes removed.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::optional<uint32_t> Bits(int count) {
    uint32_t value = 0;
    for (int index = 0; index < count; ++index) {
      if (position_ >= bytes_.size() * 8) return std::nullopt;
      const uint8_t byte = bytes_[position_ / 8];
      value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }

  // Exp-Golomb code, unsigned; signed values are read as their code number.
  std::optional<uint32_t> Golomb() {
    int leadingZeros = 0;
    for (;;) {
      const std::optional<uint32_t> bit = Bits(1);
      if (!bit) return std::nullopt;
      if (*bit == 1) break;
      if (++leadingZeros > 31) return std::nullopt;
    }
    const std::optional<uint32_t> rest = Bits(leadingZeros);
    if (!rest) return std::nullopt;
    return ((uint32_t{1} << leadingZeros) - 1) + *rest;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

std::vector<uint8_t> Unescape(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  int zeros = 0;
  for (size_t index = 0; index < size; ++index) {
    if (zeros >= 2 && data[index] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[index] == 0 ? zeros + 1 : 0;
    bytes.push_back(data[index]);
  }
  return bytes;
}

constexpr size_t kNoStart = ~size_t{0};

struct Nal {
  const uint8_t *data;
  size_t size;
};

// The NAL units of codec extradata: either start-code separated, or the
// length-prefixed arrays of an avcC / hvcC record.
std::vector<Nal> ExtradataNals(const uint8_t *data, size_t size, bool hevc) {
  std::vector<Nal> nals;
  if (size >= 4 && data[0] == 0 && data[1] == 0 &&
      (data[2] == 1 || (data[2] == 0 && data[3] == 1))) {
    size_t start = kNoStart;
    for (size_t index = 0; index + 3 <= size; ++index) {
      if (data[index] == 0 && data[index + 1] == 0 && data[index + 2] == 1) {
        if (start != kNoStart) {
          size_t end = index;
          while (end > start && data[end - 1] == 0) --end;
          nals.push_back({data + start, end - start});
        }
        start = index + 3;
        index += 2;
      }
    }
    if (start != kNoStart && start < size) nals.push_back({data + start, size - start});
    return nals;
  }
  const auto lengthAt = [&](size_t at) {
    return static_cast<size_t>(data[at] << 8 | data[at + 1]);
  };
  // `count` NAL units, each after its 16-bit length; false where the data ends early.
  const auto takeNals = [&](size_t &at, size_t count) {
    for (size_t index = 0; index < count; ++index) {
      if (at + 2 > size) return false;
      const size_t length = lengthAt(at);
      at += 2;
      if (at + length > size) return false;
      nals.push_back({data + at, length});
      at += length;
    }
    return true;
  };
  if (!hevc) {
    // avcC: version, profile, compatibility, level, length size, then SPS then PPS arrays.
    if (size < 6) return nals;
    size_t at = 5;
    for (int array = 0; array < 2 && at < size; ++array) {
      const size_t count = array == 0 ? (data[at] & 0x1F) : data[at];
      ++at;
      if (!takeNals(at, count)) return nals;
    }
    return nals;
  }
  // hvcC: 22 bytes of fields, then arrays of NAL units of one type each.
  if (size < 23) return nals;
  size_t at = 22;
  const int arrays = data[at++];
  for (int array = 0; array < arrays && at + 3 <= size; ++array) {
    const size_t count = lengthAt(at + 1);
    at += 3;
    if (!takeNals(at, count)) return nals;
  }
  return nals;
}

bool HasHighProfileFields(uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// seq_parameter_set_rbsp up to qpprime_y_zero_transform_bypass_flag.
bool H264SpsBypassesTransform(const Nal &nal) {
  BitReader bits(Unescape(nal.data + 1, nal.size - 1));
  const std::optional<uint32_t> profile = bits.Bits(8);
  if (!profile || !bits.Bits(16) || !bits.Golomb()) return false;
  if (!HasHighProfileFields(*profile)) return false;
  const std::optional<uint32_t> chromaFormat = bits.Golomb();
  if (!chromaFormat) return false;
  if (*chromaFormat == 3 && !bits.Bits(1)) return false;
  if (!bits.Golomb() || !bits.Golomb()) return false;
  const std::optional<uint32_t> bypass = bits.Bits(1);
  return bypass && *bypass == 1;
}

// pic_parameter_set_rbsp up to transquant_bypass_enabled_flag.
bool HevcPpsBypassesTransquant(const Nal &nal) {
  BitReader bits(Unescape(nal.data + 2, nal.size - 2));
  if (!bits.Golomb() || !bits.Golomb()) return false;
  // dependent slices, output flag, extra slice header bits, sign hiding, cabac init
  if (!bits.Bits(1 + 1 + 3 + 1 + 1)) return false;
  if (!bits.Golomb() || !bits.Golomb() || !bits.Golomb()) return false;  // refs, init qp
  if (!bits.Bits(2)) return false;  // constrained intra, transform skip
  const std::optional<uint32_t> cuQpDelta = bits.Bits(1);
  if (!cuQpDelta || (*cuQpDelta == 1 && !bits.Golomb())) return false;
  if (!bits.Golomb() || !bits.Golomb()) return false;  // cb, cr qp offsets
  if (!bits.Bits(3)) return false;  // slice chroma qp offsets, weighted pred, bipred
  const std::optional<uint32_t> bypass = bits.Bits(1);
  return bypass && *bypass == 1;
}

}  // namespace

bool StreamProvenLossless(const AVCodecParameters &parameters) {
  const bool hevc = parameters.codec_id == AV_CODEC_ID_HEVC;
  if (parameters.codec_id != AV_CODEC_ID_H264 && !hevc) return false;
  if (parameters.extradata == nullptr || parameters.extradata_size <= 0) return false;
  bool found = false;
  for (const Nal &nal :
       ExtradataNals(parameters.extradata, static_cast<size_t>(parameters.extradata_size), hevc)) {
    if (nal.size < 3) continue;
    if (!hevc && (nal.data[0] & 0x1F) == 7) {
      if (!H264SpsBypassesTransform(nal)) return false;
      found = true;
    }
    if (hevc && ((nal.data[0] >> 1) & 0x3F) == 34) {
      if (!HevcPpsBypassesTransquant(nal)) return false;
      found = true;
    }
  }
  return found;
}

}  // namespace pelloran
