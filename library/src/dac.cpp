// Immediate analog output: one channel or several in one request, the board's output range, and
// the per-channel calibration tables kept in flash. On the board whose analog output runs over
// the digital stream an immediate value is a two-sample one-shot output.
#include "dac.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "dac_stream.h"
#include "text.h"
#include "vortaq.h"

namespace vortaq {

namespace {

constexpr double kOneShotClockHz = 1048576.0;  // the immediate output over the digital stream
constexpr uint16_t kMidScale = 0x8000;

// DACMultiDirect's data stage: per 8 channels a mask byte and 8 little-endian values.
constexpr uint32_t kChannelsPerGroup = 8;
constexpr std::size_t kGroupSize = 1 + 2 * kChannelsPerGroup;
constexpr uint32_t kEntriesPerRead = 1024;  // (channel, value) pairs taken from the caller at a time

// Channel calibration: tables of 128 KiB in flash, two 64 KiB sectors per channel.
constexpr uint32_t kCalTableBytes = 2 * kChannelCalWords;
constexpr uint32_t kCalTableShift = 17;
constexpr int32_t kSectorsPerTable = 2;
constexpr std::size_t kMaxCalFileBytes = std::size_t{128} << 20;
constexpr std::string_view kIdentityKeyword = ":1TO1:";
constexpr std::string_view kNoTableKeyword = ":NONE:";

Status OpenWithImmediateOutputs(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.ImmDACs != 0; });
}

// The immediate outputs wait while a DAC stream of the board is open or closing.
bool StreamInTheWay(const TDeviceData& dev) {
  return (dev.bDACStream || dev.bDACDIOStream) && DACStreamBusy(dev);
}

// A value played as two samples through the one-shot output of the DAC-over-digital board.
Status PlayValue(uint32_t slot, uint16_t value) {
  double hz = kOneShotClockHz;
  const uint16_t samples[2] = {value, value};
  return OutputOnce(slot, &hz, 2, samples);
}

// DACDirect after the resolve.
Status DirectOutput(uint32_t slot, uint16_t Channel, uint16_t Value) {
  const TDeviceData& dev = Slot(slot);
  if (dev.ImmDACs == 0) return ERROR_BAD_TOKEN_TYPE;
  if (StreamInTheWay(dev)) return ERROR_TOO_MANY_OPEN_FILES;
  if (Channel >= dev.ImmDACs) return ERROR_INVALID_ADDRESS;
  if (dev.bDACDIOStream) return PlayValue(slot, Value);
  return ControlWrite(slot, request::kDACImmediate, Value, Channel, 0, nullptr);
}

// ---- channel calibration files

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// A value of a calibration line (see ParseChannelCalibration), or nothing.
std::optional<uint32_t> CalibrationValue(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  std::size_t hexPrefix = 0;
  if (s.starts_with("0x") || s.starts_with("0X"))
    hexPrefix = 2;
  else if (s.starts_with('$') || s.starts_with('x') || s.starts_with('X'))
    hexPrefix = 1;
  if (hexPrefix != 0) {
    std::string digits(s.substr(hexPrefix));
    if (digits.empty() || !IsHexString(digits)) return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 8) return std::nullopt;
    return HexToInt(digits);
  }
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
}

// The text of a calibration file, read through the platform's reader: the system's code for a
// file that cannot be opened or read, 5 for something that is not a regular file (a folder, a
// pipe), 223 for a file above 128 MiB, 14 when there is no memory for it.
Status ReadCalibrationFile(const std::string& name, std::string& text) {
  try {
    if (!platform::ReadWholeFile(name, kMaxCalFileBytes, text)) return LastErrorOrGenFailure();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  return ERROR_SUCCESS;
}

Status EraseCalibrationTable(uint32_t slot, uint32_t channel) {
  const int32_t first = kSectorsPerTable * static_cast<int32_t>(channel);
  const Status status = VORTAQ_FlashEraseSector(slot, first);
  return status != ERROR_SUCCESS ? status : VORTAQ_FlashEraseSector(slot, first + 1);
}

// The table from the file, parsed whole before the flash is touched, then written over the
// channel's two erased sectors.
Status WriteCalibrationFile(uint32_t slot, uint32_t channel, const std::string& name) {
  std::string text;
  Status status = ReadCalibrationFile(name, text);
  if (status != ERROR_SUCCESS) return status;
  std::vector<uint16_t> table;
  if ((status = ParseChannelCalibration(text, table)) != ERROR_SUCCESS) return status;
  std::vector<uint8_t> bytes;
  bytes.reserve(kCalTableBytes);
  for (uint16_t word : table) {
    bytes.push_back(static_cast<uint8_t>(word));
    bytes.push_back(static_cast<uint8_t>(word >> 8));
  }
  if ((status = EraseCalibrationTable(slot, channel)) != ERROR_SUCCESS) return status;
  return VORTAQ_FlashWrite(slot, channel << kCalTableShift, kCalTableBytes, bytes.data());
}

}  // namespace

Status ParseChannelCalibration(std::string_view text, std::vector<uint16_t>& table) {
  std::vector<uint16_t> values(kChannelCalWords);
  std::size_t pos = 0;
  for (uint16_t& value : values) {
    while (pos < text.size() && IsLineEnd(text[pos])) ++pos;
    if (pos == text.size()) return ERROR_HANDLE_EOF;
    std::size_t end = pos;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    const std::optional<uint32_t> parsed = CalibrationValue(text.substr(pos, end - pos));
    if (!parsed) return ERROR_INVALID_DATA;
    value = static_cast<uint16_t>(*parsed);
    pos = end;
  }
  table = std::move(values);
  return ERROR_SUCCESS;
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACDirect(uint32_t DeviceIndex, uint16_t Channel, uint16_t Value) {
  return Entry([&] {
    const Status status = ResolveAndOpenDevice(DeviceIndex);
    return status != ERROR_SUCCESS ? status : DirectOutput(DeviceIndex, Channel, Value);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACMultiDirect(uint32_t DeviceIndex, const uint16_t* pDACData,
                                                          uint32_t Count) {
  return Entry([&] {
    Status status = OpenWithImmediateOutputs(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const TDeviceData& dev = Slot(DeviceIndex);
    if (StreamInTheWay(dev)) return ERROR_TOO_MANY_OPEN_FILES;
    if (Count == 0) return ERROR_SUCCESS;
    // Every entry is read and checked before anything is sent; the caller's array is taken in
    // pieces, so that its length costs no memory.
    std::vector<uint8_t> packet((dev.ImmDACs + kChannelsPerGroup - 1) / kChannelsPerGroup * kGroupSize, 0);
    uint32_t highest = 0;
    uint16_t lastValue = 0;
    uint16_t entries[2 * kEntriesPerRead];
    auto at = reinterpret_cast<std::uintptr_t>(pDACData);
    for (uint32_t done = 0; done < Count;) {
      const uint32_t n = std::min(Count - done, kEntriesPerRead);
      if ((status = CopyIn(entries, reinterpret_cast<const void*>(at), n * sizeof(uint16_t[2]))) != ERROR_SUCCESS)
        return status;
      for (uint32_t i = 0; i < n; ++i) {
        const uint16_t channel = entries[2 * i];
        const uint16_t value = entries[2 * i + 1];
        if (channel >= dev.ImmDACs) return ERROR_INVALID_ADDRESS;
        highest = std::max<uint32_t>(highest, channel);
        lastValue = value;
        uint8_t* group = packet.data() + channel / kChannelsPerGroup * kGroupSize;
        const uint32_t k = channel % kChannelsPerGroup;
        group[0] |= static_cast<uint8_t>(1u << k);
        group[1 + 2 * k] = static_cast<uint8_t>(value);
        group[2 + 2 * k] = static_cast<uint8_t>(value >> 8);
      }
      done += n;
      at += std::uintptr_t{n} * sizeof(uint16_t[2]);
    }
    // The DAC-over-digital board has one output: the last value given is the one it keeps.
    if (dev.bDACDIOStream) return PlayValue(DeviceIndex, lastValue);
    const auto size = static_cast<uint32_t>((highest / kChannelsPerGroup + 1) * kGroupSize);
    return ControlWrite(DeviceIndex, request::kDACImmediate, 0, 0, size, packet.data(), Memory::Library);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACSetBoardRange(uint32_t DeviceIndex, uint32_t RangeCode) {
  return Entry([&] {
    Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const TDeviceData& dev = Slot(DeviceIndex);
    if (dev.bDACDIOStream) {
      // From b0 = 2 on, the board's reply asks for its output to be set first: to mid-scale when b1
      // is set, else to 0. A reply shorter than both bytes answers 38.
      uint8_t reply[2] = {};
      if ((status = VendorReadExact(DeviceIndex, request::kDACRange, 0, 0, sizeof reply, reply, Memory::Library)) !=
          ERROR_SUCCESS)
        return status;
      if (reply[0] >= 2 && (status = DirectOutput(DeviceIndex, 0, reply[1] != 0 ? kMidScale : 0)) != ERROR_SUCCESS)
        return status;
      return ControlWrite(DeviceIndex, request::kDACRange, 0, 0, 0, nullptr);
    }
    if (!dev.bDACBoardRange) return ERROR_BAD_TOKEN_TYPE;
    return ControlWrite(DeviceIndex, request::kDACRange, static_cast<uint16_t>(RangeCode), 0, 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACSetChannelCal(uint32_t DeviceIndex, uint32_t Channel,
                                                            const char* CalFileName) {
  return Entry([&] {
    Status status = OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) {
      return dev.FlashSectors != 0 && dev.bDACChannelCal;
    });
    if (status != ERROR_SUCCESS) return status;
    if (Channel >= Slot(DeviceIndex).ImmDACs) return ERROR_INVALID_ADDRESS;
    if (CalFileName == nullptr) return ERROR_INVALID_PARAMETER;
    std::string name;
    try {
      name = ReadCallerString(CalFileName);
    } catch (const CallerMemoryFault&) {
      return ERROR_NOACCESS;
    }
    if (name == kIdentityKeyword || name == kNoTableKeyword) {
      if ((status = EraseCalibrationTable(DeviceIndex, Channel)) != ERROR_SUCCESS) return status;
      return ControlWrite(DeviceIndex, request::kDACChannelCalClear, 0, static_cast<uint16_t>(Channel), 0, nullptr);
    }
    return WriteCalibrationFile(DeviceIndex, Channel, name);
  });
}
