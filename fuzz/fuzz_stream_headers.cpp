// The stream-header reader on codec extradata: whether an H.264 or HEVC stream
// was coded losslessly, read from avcC / hvcC records and Annex B streams.
// Every input must end in a verdict; the extradata sits in a buffer of exactly
// its size (no padding), so any read beyond it is a finding.
//
// Byte 0 picks the codec (bit 0: HEVC) and the form (bits 1-2):
//   0  the remaining bytes as extradata, whatever they hold;
//   1  the same behind a four-byte start code, so they are read as Annex B;
//   2, 3  NAL units, each a length byte and that many bytes, written both as
//      the codec's record and as an Annex B stream (3: three-byte start
//      codes). Where both forms carry the same units, the verdicts must agree.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cli/media/stream_lossless.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool Verdict(bool hevc, const Bytes &extradata) {
  // Exactly the extradata's size: ASan sees a read one byte past it.
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(extradata.size(), 1)]);
  std::copy(extradata.begin(), extradata.end(), exact.get());
  AVCodecParameters parameters{};
  parameters.codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  parameters.extradata = exact.get();
  parameters.extradata_size = static_cast<int>(extradata.size());
  return pelloran::StreamProvenLossless(parameters);
}

std::vector<Bytes> SplitUnits(const uint8_t *bytes, size_t size, size_t maxUnits) {
  std::vector<Bytes> units;
  size_t at = 0;
  while (at < size && units.size() < maxUnits) {
    const size_t length = std::min<size_t>(bytes[at], size - at - 1);
    units.emplace_back(bytes + at + 1, bytes + at + 1 + length);
    at += 1 + length;
  }
  return units;
}

// avcC: every unit in the first array, which a reader takes for parameter sets.
Bytes AvcRecord(const std::vector<Bytes> &units) {
  Bytes record = {1, 100, 0, 40, 0xFF, static_cast<uint8_t>(0xE0 | units.size())};
  for (const Bytes &unit : units) {
    record.push_back(static_cast<uint8_t>(unit.size() >> 8));
    record.push_back(static_cast<uint8_t>(unit.size()));
    record.insert(record.end(), unit.begin(), unit.end());
  }
  record.push_back(0);  // no picture parameter sets
  return record;
}

// hvcC: 22 bytes of fields, then one array of one unit each.
Bytes HevcRecord(const std::vector<Bytes> &units) {
  Bytes record(22, 0);
  record[0] = 1;
  record.push_back(static_cast<uint8_t>(units.size()));
  for (const Bytes &unit : units) {
    record.push_back(unit.empty() ? 0 : static_cast<uint8_t>((unit[0] >> 1) & 0x3F));
    record.push_back(0);
    record.push_back(1);
    record.push_back(static_cast<uint8_t>(unit.size() >> 8));
    record.push_back(static_cast<uint8_t>(unit.size()));
    record.insert(record.end(), unit.begin(), unit.end());
  }
  return record;
}

Bytes AnnexB(const std::vector<Bytes> &units, bool shortCodes) {
  Bytes stream;
  for (const Bytes &unit : units) {
    if (!shortCodes) stream.push_back(0);
    stream.insert(stream.end(), {0, 0, 1});
    stream.insert(stream.end(), unit.begin(), unit.end());
  }
  return stream;
}

// A unit reads the same in both forms unless it is empty, holds a start
// code or a run of three zeros, or ends in a zero (taken for trailing zeros).
bool SameInBothForms(const Bytes &unit) {
  if (unit.empty() || unit.back() == 0) return false;
  for (size_t at = 0; at + 2 < unit.size(); ++at) {
    if (unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] <= 1) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size == 0) return 0;
  const bool hevc = (bytes[0] & 1) != 0;
  const int form = (bytes[0] >> 1) & 3;
  if (form <= 1) {
    Bytes extradata(bytes + 1, bytes + size);
    if (form == 1) extradata.insert(extradata.begin(), {0, 0, 0, 1});
    Verdict(hevc, extradata);
    return 0;
  }
  // avcC counts its parameter sets in five bits.
  const std::vector<Bytes> units = SplitUnits(bytes + 1, size - 1, hevc ? 255 : 31);
  const bool fromRecord = Verdict(hevc, hevc ? HevcRecord(units) : AvcRecord(units));
  const bool fromStream = Verdict(hevc, AnnexB(units, form == 3));
  const bool comparable =
      !units.empty() && std::all_of(units.begin(), units.end(), SameInBothForms);
  if (comparable && fromRecord != fromStream) {
    std::fprintf(stderr, "%s record says %s, the same units as Annex B say %s\n",
                 hevc ? "hvcC" : "avcC", fromRecord ? "lossless" : "lossy",
                 fromStream ? "lossless" : "lossy");
    std::abort();
  }
  return 0;
}
