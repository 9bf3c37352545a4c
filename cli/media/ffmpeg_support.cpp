/*
 * Collects FFmpeg's log through one callback that keeps, under one mutex, the latest error of any
 * component and the first damage report of the input side, both for the whole process and per
 * thread, plus a running count. The other functions wrap allocation, error text and swscale
 * coefficients. The callback must be installed before the reads whose damage should be caught, and
 * the stores cleared before reading starts.
 */
#include "cli/media/ffmpeg_support.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace pelloran {

namespace {

std::mutex logMutex;
std::string inputDamage;
// One per thread, so readers decoding on their own threads each see only their own first report;
// it is still written under logMutex.
thread_local std::string threadInputDamage;
std::string lastError;
int64_t inputDamageCount = 0;

// A context passed to av_log begins with an AVClass pointer; a per-object get_category takes
// precedence over the class's fixed category.
AVClassCategory CategoryOf(void *component) {
  if (component == nullptr) return AV_CLASS_CATEGORY_NA;
  const AVClass *avClass = *static_cast<const AVClass **>(component);
  if (avClass == nullptr) return AV_CLASS_CATEGORY_NA;
  return avClass->get_category != nullptr ? avClass->get_category(component) : avClass->category;
}

bool IsInputSide(AVClassCategory category) {
  return category == AV_CLASS_CATEGORY_DEMUXER || category == AV_CLASS_CATEGORY_DECODER ||
         category == AV_CLASS_CATEGORY_INPUT || category == AV_CLASS_CATEGORY_BITSTREAM_FILTER;
}

// Demuxers that stop at a cut-off file often say so only as a warning.
bool AnnouncesDamage(const std::string &message) {
  static const char *const kDamageWords[] = {"prematurely", "truncat", "partial file", "corrupt"};
  for (const char *word : kDamageWords) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

void CaptureLog(void *component, int level, const char *format, va_list arguments) {
  // Lower levels are more severe, so this keeps warnings, errors and anything worse.
  if (level > AV_LOG_WARNING) return;
  // Longer messages are cut to 511 characters; only the copy of the va_list is consumed.
  char line[512];
  va_list copy;
  va_copy(copy, arguments);
  std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  std::string message(line);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (message.empty()) return;

  const AVClassCategory category = CategoryOf(component);
  std::lock_guard<std::mutex> lock(logMutex);
  if (level <= AV_LOG_ERROR) lastError = message;
  // An error-level message counts as damage whatever it says; a warning counts only when it
  // contains one of the damage words.
  const bool damage = level <= AV_LOG_ERROR || AnnouncesDamage(message);
  if (damage && IsInputSide(category)) {
    // Only the first report is kept until it is taken or cleared, while the count grows with each
    // one.
    if (inputDamage.empty()) inputDamage = message;
    if (threadInputDamage.empty()) threadInputDamage = message;
    ++inputDamageCount;
  }
}

}  // namespace

const int *SwsCoefficients(AVColorSpace matrix) {
  // The matrix's enum value is what swscale looks up; unspecified goes to swscale's default.
  return sws_getCoefficients(matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT
                                                             : static_cast<int>(matrix));
}

AvFramePtr MakeFrame() {
  AvFramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

AvPacketPtr MakePacket() {
  AvPacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  return packet;
}

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void InstallFfmpegLogCapture() { av_log_set_callback(CaptureLog); }

void ClearInputDamage(bool thisThread) {
  // Only the chosen store is cleared; the other store and the count are left as they are.
  std::lock_guard<std::mutex> lock(logMutex);
  (thisThread ? threadInputDamage : inputDamage).clear();
}

std::string TakeInputDamage(bool thisThread) {
  std::lock_guard<std::mutex> lock(logMutex);
  std::string &store = thisThread ? threadInputDamage : inputDamage;
  std::string damage = store;
  // Taking also clears, so each report is given out once.
  store.clear();
  return damage;
}

int64_t InputDamageCount() {
  std::lock_guard<std::mutex> lock(logMutex);
  return inputDamageCount;
}

std::string LastFfmpegError() {
  std::lock_guard<std::mutex> lock(logMutex);
  return lastError;
}

}  // namespace pelloran
