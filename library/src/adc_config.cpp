// The ADC configuration block: the register block in which a bulk-converter board keeps every
// analog-input setting (ranges, calibration source, start mode, scan channels, oversampling).
// The library keeps no copy: each editor reads the whole block, changes the bytes it owns and
// writes the whole block back, so a setting made elsewhere is always the starting point.
//
// No lock: two edits of one board's block from different threads may lose one of the changes;
// an application that edits from several threads serialises those calls.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>

#include "adc.h"
#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "vortaq.h"

namespace vortaq {

namespace {

constexpr uint8_t kMaxRangeCode = 7;
constexpr uint8_t kCalModes[] = {0, 1, 3, 5, 7};

// Resolve, open and the capability test of the editors.
Status OpenConverter(uint32_t& DeviceIndex) { return OpenWithFeature(DeviceIndex, HasConverter); }

// The edit cycle: the board's block, the operation's own bytes changed, the whole block back.
// A block that comes back short is not written: bytes the board did not send would go back
// to it as if they were its settings.
Status EditConfig(uint32_t slot, const std::function<void(ConfigBlock&)>& edit) {
  ConfigBlock block;
  const Status status = ReadConfigBlock(slot, block);
  if (status != ERROR_SUCCESS) return status;
  edit(block);
  return WriteConfigBlock(slot, block);
}

// The range byte as the editors write it: the code in bits 0-2, the low five bits of the flag
// above it.
uint8_t RangeByte(uint8_t code, uint32_t RangeFlag) { return static_cast<uint8_t>(code | (RangeFlag << 3)); }

// The checks ADC_GetConfig and ADC_SetConfig share, in their order: a block at all (1349), the
// room the caller gives in *pConfigSize (122, with the block size written back; the room is
// compared before the buffer is looked at, so room 0 and no buffer ask the size), a buffer (87).
Status OpenForWholeBlock(uint32_t& DeviceIndex, const uint8_t* pConfigBlock, uint32_t* pConfigSize) {
  Status status = OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.ConfigBytes != 0; });
  if (status != ERROR_SUCCESS) return status;
  const uint32_t size = Slot(DeviceIndex).ConfigBytes;
  uint32_t room = 0;
  if ((status = CopyIn(&room, pConfigSize, sizeof room)) != ERROR_SUCCESS) return status;
  if (room < size) {
    status = CopyOut(pConfigSize, &size, sizeof size);
    return status != ERROR_SUCCESS ? status : ERROR_INSUFFICIENT_BUFFER;
  }
  return pConfigBlock == nullptr ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// After the transfer: the block size into *pConfigSize.
Status ReportBlockSize(uint32_t slot, uint32_t* pConfigSize) {
  const uint32_t size = Slot(slot).ConfigBytes;
  return CopyOut(pConfigSize, &size, sizeof size);
}

}  // namespace

bool HasConverter(const TDeviceData& dev) { return dev.bADCBulk && dev.ConfigBytes >= adc::kShortBlock; }

Status ReadConfigBlock(uint32_t slot, ConfigBlock& block) {
  ConfigBlock read(Slot(slot).ConfigBytes);
  const Status status = VendorReadExact(slot, request::kADCConfigRead, 0, 0, static_cast<uint32_t>(read.size()),
                                        read.data(), Memory::Library);
  if (status == ERROR_SUCCESS) block = std::move(read);
  return status;
}

Status WriteConfigBlock(uint32_t slot, std::span<const uint8_t> block) {
  return VendorWrite(slot, request::kADCConfigWrite, 0, 0, static_cast<uint32_t>(block.size()), block.data(),
                     Memory::Library);
}

ScanLimits ScanLimits::Of(uint8_t start, uint8_t end) {
  const uint32_t count = static_cast<uint8_t>(end - start + 1);
  return {start, end, count == 0 ? adc::kChannelNumbers : count};
}

ScanLimits DecodeScanLimits(std::span<const uint8_t> block) {
  const uint8_t limits = block[adc::kLimitsByte];
  uint32_t start = limits & 0x0F;
  uint32_t end = limits >> 4;
  if (block.size() >= adc::kLongBlock) {
    const uint8_t high = block[adc::kLimitsHighByte];
    start |= (high & 0x0F) << 4;
    end |= high & 0xF0;
  }
  return ScanLimits::Of(static_cast<uint8_t>(start), static_cast<uint8_t>(end));
}

double CountsToVolts(double mean, uint8_t rangeByte) {
  double x = mean * 0x1p-16;
  if ((rangeByte & 1) != 0) x = 2 * x - 1;  // bipolar
  if ((rangeByte & 2) == 0) x = 2 * x;      // span doubled
  if ((rangeByte & 4) == 0) x = 5 * x;      // span times five
  return x;
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetConfig(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                                         uint32_t* pConfigSize) {
  return Entry([&] {
    Status status = OpenForWholeBlock(DeviceIndex, pConfigBlock, pConfigSize);
    if (status != ERROR_SUCCESS) return status;
    ConfigBlock block;
    if ((status = ReadConfigBlock(DeviceIndex, block)) != ERROR_SUCCESS) return status;
    if ((status = CopyOut(pConfigBlock, block.data(), block.size())) != ERROR_SUCCESS) return status;
    return ReportBlockSize(DeviceIndex, pConfigSize);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_SetConfig(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                                         uint32_t* pConfigSize) {
  return Entry([&] {
    Status status = OpenForWholeBlock(DeviceIndex, pConfigBlock, pConfigSize);
    if (status != ERROR_SUCCESS) return status;
    // Bytes beyond the board's block are neither sent nor looked at.
    ConfigBlock block(Slot(DeviceIndex).ConfigBytes);
    if ((status = CopyIn(block.data(), pConfigBlock, block.size())) != ERROR_SUCCESS) return status;
    if ((status = WriteConfigBlock(DeviceIndex, block)) != ERROR_SUCCESS) return status;
    return ReportBlockSize(DeviceIndex, pConfigSize);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_RangeAll(uint32_t DeviceIndex, uint8_t* pRangeCodes,
                                                        uint32_t RangeFlag) {
  return Entry([&] {
    Status status = OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) {
      return HasConverter(dev) && dev.ADCChannels != 0 && dev.ADCChannels <= adc::kRangeBytes;
    });
    if (status != ERROR_SUCCESS) return status;
    if (pRangeCodes == nullptr) return ERROR_INVALID_PARAMETER;
    ConfigBlock codes(Slot(DeviceIndex).ADCChannels);
    if ((status = CopyIn(codes.data(), pRangeCodes, codes.size())) != ERROR_SUCCESS) return status;
    // Every code is checked before anything is sent, so a bad one changes nothing.
    for (uint8_t code : codes)
      if (code > kMaxRangeCode) return ERROR_INVALID_DATA;
    return EditConfig(DeviceIndex, [&](ConfigBlock& block) {
      for (std::size_t group = 0; group < codes.size(); ++group) block[group] = RangeByte(codes[group], RangeFlag);
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_Range1(uint32_t DeviceIndex, uint32_t Channel, uint8_t RangeCode,
                                                      uint32_t RangeFlag) {
  return Entry([&] {
    const Status status = OpenConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    // Channel is a range group, not an input channel.
    if (Channel >= Slot(DeviceIndex).ADCChannels) return ERROR_INVALID_ADDRESS;
    if (RangeCode > kMaxRangeCode) return ERROR_INVALID_PARAMETER;
    return EditConfig(DeviceIndex, [&](ConfigBlock& block) { block[Channel] = RangeByte(RangeCode, RangeFlag); });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_ADMode(uint32_t DeviceIndex, uint8_t TriggerMode, uint8_t CalMode) {
  return Entry([&] {
    const Status status = OpenConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (std::find(std::begin(kCalModes), std::end(kCalModes), CalMode) == std::end(kCalModes))
      return ERROR_INVALID_PARAMETER;
    return EditConfig(DeviceIndex, [&](ConfigBlock& block) {
      block[adc::kCalModeByte] = CalMode;
      block[adc::kTriggerByte] = TriggerMode;
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_SetScanLimits(uint32_t DeviceIndex, uint32_t StartChannel,
                                                             uint32_t EndChannel) {
  return Entry([&] {
    const Status status = OpenConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (StartChannel > EndChannel || EndChannel > Slot(DeviceIndex).ADCMUXChannels) return ERROR_INVALID_PARAMETER;
    return EditConfig(DeviceIndex, [&](ConfigBlock& block) {
      if (block.size() >= adc::kLongBlock) {
        block[adc::kLimitsByte] = static_cast<uint8_t>((StartChannel & 0x0F) | (EndChannel << 4));
        block[adc::kLimitsHighByte] = static_cast<uint8_t>((StartChannel >> 4) | (EndChannel & 0xF0));
      } else {
        block[adc::kLimitsByte] = static_cast<uint8_t>(StartChannel | (EndChannel << 4));
      }
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_SetOversample(uint32_t DeviceIndex, uint8_t Oversample) {
  return Entry([&] {
    const Status status = OpenConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return EditConfig(DeviceIndex, [&](ConfigBlock& block) { block[adc::kOversampleByte] = Oversample; });
  });
}

// Entries kept for applications written for older boards: they do nothing.
extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_Start(uint32_t) { return ERROR_NOT_SUPPORTED; }
extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_Stop(uint32_t) { return ERROR_NOT_SUPPORTED; }
extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkMode(uint32_t, uint32_t) { return ERROR_NOT_SUPPORTED; }
