// The extension family: the clock synchronisation of boards with custom clocks, the extension
// debounce, the analog-output range limits kept in the board's EEPROM, and back-to-back
// snapshots of the digital inputs. Each call is one request, or a loop of input reads.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "rounding.h"
#include "vortaq.h"

namespace vortaq {
namespace {

// The sync rate is 3000 / d for a divisor d of 1 to 255. Below 3000 / 255.5 no divisor comes
// near it, and the request goes out as all zeros, which turns the synchronisation off.
constexpr double kSyncBaseHz = 3000.0;
constexpr double kSlowestSyncHz = kSyncBaseHz / 255.5;
constexpr double kOneThird = 0.3333333333333333;
constexpr double kLargestByte = 255.0;

// wIndex of request 0x18: set the debounce count, read the debounce state.
constexpr uint16_t kDebounceSet = 0x0100;
constexpr uint16_t kDebounceRead = 0x0101;

// The range-limit record in the EEPROM: a flag byte, then the caller's 32 limit bytes.
constexpr uint16_t kRangeLimitsAddress = 0x1D00;
constexpr uint32_t kRangeLimitBytes = 32;
constexpr uint8_t kLimitsStored = 1;
constexpr uint8_t kLimitsCleared = 0;

// A finite value rounded half to even and held to a byte: negative values give 0.
uint8_t ByteOf(double x) {
  const double rounded = std::nearbyint(x);
  if (rounded <= 0.0) return 0;
  return static_cast<uint8_t>(rounded >= kLargestByte ? kLargestByte : rounded);
}

// The sync request's four bytes, from finite doubles that become what the board will make of
// them: the rate 3000 / d, each value n thirds.
struct SyncRequest {
  uint8_t divisor = 0;
  uint8_t thirds[3] = {};
};

SyncRequest QuantiseSync(double& rate, double (&values)[3]) {
  NearestRoundingScope nearest;
  SyncRequest sync;
  if (rate >= kSyncBaseHz)
    sync.divisor = 1;
  else if (rate >= kSlowestSyncHz)
    sync.divisor = ByteOf(kSyncBaseHz / rate);
  if (sync.divisor == 0) {
    rate = 0.0;
    for (double& v : values) v = 0.0;
    return sync;
  }
  rate = kSyncBaseHz / sync.divisor;
  for (int i = 0; i < 3; ++i) {
    sync.thirds[i] = ByteOf(3.0 * values[i]);
    values[i] = sync.thirds[i] * kOneThird;
  }
  return sync;
}

Status OpenWithDebounce(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.DIOBytes != 0 && dev.bDIODebounce; });
}

Status WriteRangeLimitRecord(uint32_t& DeviceIndex, const uint8_t* record, uint32_t size) {
  return VendorWrite(DeviceIndex, request::kEEPROM, kRangeLimitsAddress, 0, size, record);
}

// Whole snapshots of the digital inputs, one after the other into `buf`, while `room` holds
// another; *pBufSize gets the bytes of the whole snapshots read.
Status ReadSnapshots(uint32_t& DeviceIndex, uint8_t* buf, uint32_t* pBufSize) {
  Status status = ResolveAndOpenDevice(DeviceIndex);
  if (status == ERROR_SUCCESS && Slot(DeviceIndex).DIOBytes == 0) status = ERROR_BAD_TOKEN_TYPE;
  if (status != ERROR_SUCCESS) {
    WriteCaller(pBufSize, uint32_t{0});
    return status;
  }
  const uint32_t snapshot = Slot(DeviceIndex).DIOBytes;
  uint32_t room = ReadCaller(pBufSize);
  uint32_t total = 0;
  for (; room >= snapshot; room -= snapshot, total += snapshot) {
    uint32_t received = snapshot;
    status = VendorRead(DeviceIndex, request::kDIOReadAll, 0, 0, received, buf + total);
    // A short reply ends the loop without an error; its bytes are not counted.
    if (status != ERROR_SUCCESS || received < snapshot) break;
  }
  WriteCaller(pBufSize, total);
  return status;
}

}  // namespace
}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_DoSync(uint32_t DeviceIndex, double* pRate, double* pA,
                                                          double* pB, double* pC) {
  return Entry([&] {
    const Status status =
        OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.bSetCustomClocks; });
    if (status != ERROR_SUCCESS) return status;
    double rate = ReadCaller(pRate);
    double values[3] = {ReadCaller(pA), ReadCaller(pB), ReadCaller(pC)};
    if (!std::isfinite(rate)) return ERROR_INVALID_PARAMETER;
    for (double v : values)
      if (!std::isfinite(v)) return ERROR_INVALID_PARAMETER;
    const SyncRequest sync = QuantiseSync(rate, values);
    WriteCaller(pRate, rate);
    WriteCaller(pA, values[0]);
    WriteCaller(pB, values[1]);
    WriteCaller(pC, values[2]);
    return VendorWrite(DeviceIndex, request::kExtClockSync, static_cast<uint16_t>(sync.divisor | sync.thirds[0] << 8),
                       static_cast<uint16_t>(sync.thirds[1] | sync.thirds[2] << 8), 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_DebounceSet(uint32_t DeviceIndex, uint32_t DebounceCounts) {
  return Entry([&] {
    const Status status = OpenWithDebounce(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return VendorWrite(DeviceIndex, request::kDIOExtDebounce, static_cast<uint16_t>(DebounceCounts), kDebounceSet,
                       0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_DebounceReadAll(uint32_t DeviceIndex, void* pData) {
  return Entry([&] {
    Status status = OpenWithDebounce(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    // The reply lands in a buffer of the library and reaches the caller's only whole: a short
    // one answers 38, as the plain input read does, and writes nothing. The caller's buffer is
    // read first, so that one that cannot be read answers 998 before anything is sent.
    std::vector<uint8_t> state(2 * std::size_t{Slot(DeviceIndex).DIOBytes});
    const auto size = static_cast<uint32_t>(state.size());
    if ((status = CopyIn(state.data(), pData, size)) != ERROR_SUCCESS) return status;
    status = VendorReadExact(DeviceIndex, request::kDIOExtDebounce, 0, kDebounceRead, size, state.data(),
                             Memory::Library);
    return status != ERROR_SUCCESS ? status : CopyOut(pData, state.data(), size);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DAC_ZEL_SetRangeLimits(uint32_t DeviceIndex, void* pLimits) {
  return Entry([&] {
    uint8_t record[1 + kRangeLimitBytes] = {kLimitsStored};
    const Status status = CopyIn(record + 1, pLimits, kRangeLimitBytes);
    if (status != ERROR_SUCCESS) return status;
    return WriteRangeLimitRecord(DeviceIndex, record, sizeof record);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DAC_ZEL_ClearRangeLimits(uint32_t DeviceIndex) {
  return Entry([&] {
    const uint8_t flag = kLimitsCleared;
    return WriteRangeLimitRecord(DeviceIndex, &flag, 1);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_ReadAllString(uint32_t DeviceIndex, void* pBuf,
                                                                 uint32_t* pBufSize) {
  return Entry([&] {
    try {
      return ReadSnapshots(DeviceIndex, static_cast<uint8_t*>(pBuf), pBufSize);
    } catch (const CallerMemoryFault&) {
      throw;  // the fault was on *pBufSize itself: nothing more is written through it
    } catch (...) {
      WriteCaller(pBufSize, uint32_t{0});
      throw;
    }
  });
}
