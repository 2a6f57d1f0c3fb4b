// Firmware-2 features: the board's stored power-on defaults, its global tick rate, the digital
// automap table, the PWM outputs, the input latches and the input debounce. Every function
// passes the firmware-2 gate first, then moves the caller's bytes into buffers of the library
// and sends one request; what the tables, entries and PWM values mean is the board's.
//
// No state of its own and no lock: the gate's cached pass is the only thing kept.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "rounding.h"
#include "vortaq.h"

namespace vortaq {
namespace {

using Bytes = std::vector<uint8_t>;

// Sub-commands of request 0x3C, carried in wIndex. All are writes except kGetDefaultsTable.
constexpr uint16_t kSaveStateAsDefaults = 0x10;
constexpr uint16_t kRestoreFactoryDefaults = 0x11;
constexpr uint16_t kGetDefaultsTable = 0x20;
constexpr uint16_t kSetDefaultsTable = 0x22;
constexpr uint16_t kDebounceConfig = 0x51;
constexpr uint16_t kLatchDivisor = 0x63;
constexpr uint16_t kPWMSetAll = 0x71;
constexpr uint16_t kAutomapSetTable = 0x81;
constexpr uint16_t kAutomapClearTable = 0x82;
constexpr uint16_t kAutomapTickDivisor = 0x83;
constexpr uint16_t kAutomapAddEntry = 0x84;
constexpr uint16_t kGlobalTickRate = 0x8001;

// wValue of the three requests that change the board's stored defaults: the firmware refuses
// them without it. A build setting (VORTAQ_DEFAULTS_GUARD_WORD), shared with the boards.
constexpr uint16_t kDefaultsGuardWord = VORTAQ_DEFAULTS_GUARD_WORD;

constexpr uint32_t kMaxTableBytes = 1024;    // the defaults table and the debounce configuration
constexpr uint32_t kAutomapTableBytes = 64;  // 32 entries of 2 bytes
constexpr uint32_t kPWMDataBytes = 16;

constexpr double kTickClockHz = 12000000.0;
constexpr uint16_t kSlowestTick = 0xFFFF;

// The resolve and the gate every function starts with, then `body(slot)` inside the fault
// barrier.
template <class Body>
Status Firmware2Call(uint32_t DeviceIndex, Body&& body) {
  return Entry([&]() -> Status {
    Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status == ERROR_SUCCESS) status = RequireFirmware20(DeviceIndex);
    return status != ERROR_SUCCESS ? status : body(DeviceIndex);
  });
}

Status Send(uint32_t& slot, uint16_t subCommand, uint16_t value, const Bytes& data = {}) {
  return VendorWrite(slot, request::kFirmware2, value, subCommand, static_cast<uint32_t>(data.size()),
                     data.data());
}

// A caller's block of `size` bytes in a buffer of the library (998 when it cannot be read).
// For an output block this is the probe that it can be read before anything is sent.
Status CopyBlock(const void* pData, uint32_t size, Bytes& block) {
  block.assign(size, 0);
  return CopyIn(block.data(), pData, size);
}

// The byte count behind pSize (a fault on it ends the call with 1359); 24 above `limit`.
Status ReadSize(const uint32_t* pSize, uint32_t limit, uint32_t& size) {
  size = ReadCaller(pSize);
  return size > limit ? ERROR_BAD_LENGTH : ERROR_SUCCESS;
}

// ReadSize for a block of 2-byte pairs: an odd count loses its last byte, in *pSize too.
Status ReadPairsSize(uint32_t* pSize, uint32_t limit, uint32_t& size) {
  const Status status = ReadSize(pSize, limit, size);
  if (status == ERROR_SUCCESS && size % 2 != 0) WriteCaller(pSize, --size);
  return status;
}

// A table of caller bytes sent with one sub-command.
Status SendCallerTable(uint32_t& slot, uint16_t subCommand, uint16_t value, const void* pData,
                       const uint32_t* pSize) {
  uint32_t size = 0;
  Status status = ReadSize(pSize, kMaxTableBytes, size);
  Bytes table;
  if (status == ERROR_SUCCESS) status = CopyBlock(pData, size, table);
  return status != ERROR_SUCCESS ? status : Send(slot, subCommand, value, table);
}

// A single byte behind a caller's pointer, sent with one sub-command.
Status SendCallerByte(uint32_t& slot, uint16_t subCommand, const uint8_t* pByte) {
  Bytes byte;
  const Status status = CopyBlock(pByte, 1, byte);
  return status != ERROR_SUCCESS ? status : Send(slot, subCommand, 0, byte);
}

// The automap table and the PWM block: the caller's 2-byte pairs (and for PWM the header byte,
// read after them) in a fixed image of `room` pair bytes, zeros after the caller's, and the pair
// count last. The board takes the image whole, so every caller byte and the count reach it.
enum class Head { None, CallerByte };
Status SendPairsImage(uint32_t& slot, uint16_t subCommand, uint32_t room, Head head, const uint8_t* pHeader,
                      const void* pData, uint32_t* pSize) {
  uint32_t size = 0;
  Status status = ReadPairsSize(pSize, room, size);
  Bytes pairs, image;
  if (status == ERROR_SUCCESS) status = CopyBlock(pData, size, pairs);
  if (status == ERROR_SUCCESS && head == Head::CallerByte) status = CopyBlock(pHeader, 1, image);
  if (status != ERROR_SUCCESS) return status;
  const std::size_t start = image.size();
  image.resize(start + room + 1, 0);
  std::copy(pairs.begin(), pairs.end(), image.begin() + static_cast<std::ptrdiff_t>(start));
  image.back() = static_cast<uint8_t>(size / 2);
  return Send(slot, subCommand, 0, image);
}

// The divisor of the board's 12 MHz tick clock for a finite rate: the slowest tick for 0 Hz and
// for rates too low for 16 bits; 0 for negative rates and for 24 MHz and above.
uint16_t TickDivisor(double hz) {
  if (hz == 0.0) return kSlowestTick;
  NearestRoundingScope nearest;
  const double q = kTickClockHz / hz;
  if (q <= 0.0) return 0;
  if (q >= kSlowestTick) return kSlowestTick;
  return static_cast<uint16_t>(std::nearbyint(q));
}

}  // namespace
}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SaveStateAsDefaults(uint32_t DeviceIndex) {
  return Firmware2Call(DeviceIndex, [](uint32_t& slot) { return Send(slot, kSaveStateAsDefaults, kDefaultsGuardWord); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_RestoreFactoryDefaults(uint32_t DeviceIndex) {
  return Firmware2Call(DeviceIndex,
                       [](uint32_t& slot) { return Send(slot, kRestoreFactoryDefaults, kDefaultsGuardWord); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SetDefaultsTable(uint32_t DeviceIndex, void* pData,
                                                                   uint32_t* pSize) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    return SendCallerTable(slot, kSetDefaultsTable, kDefaultsGuardWord, pData, pSize);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_GetDefaultsTable(uint32_t DeviceIndex, void* pData,
                                                                   uint32_t* pSize) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    uint32_t size = 0;
    Status status = ReadSize(pSize, kMaxTableBytes, size);
    Bytes table;
    if (status == ERROR_SUCCESS) status = CopyBlock(pData, size, table);
    if (status == ERROR_SUCCESS) status = VendorRead(slot, request::kFirmware2, 0, kGetDefaultsTable, size, table.data());
    // A failed read leaves the caller's buffer and size as they were.
    if (status != ERROR_SUCCESS) return status;
    WriteCallerBytes(pData, table.data(), size);
    WriteCaller(pSize, size);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SetGlobalTickRate(uint32_t DeviceIndex, double* pHz) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    const double hz = ReadCaller(pHz);
    if (!std::isfinite(hz)) return ERROR_INVALID_PARAMETER;
    return Send(slot, kGlobalTickRate, static_cast<uint16_t>(kSlowestTick - TickDivisor(hz)));
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_ClearTable(uint32_t DeviceIndex) {
  return Firmware2Call(DeviceIndex, [](uint32_t& slot) { return Send(slot, kAutomapClearTable, 0); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_SetTable(uint32_t DeviceIndex, void* pData,
                                                                uint32_t* pSize) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    return SendPairsImage(slot, kAutomapSetTable, kAutomapTableBytes, Head::None, nullptr, pData, pSize);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_AddEntry(uint32_t DeviceIndex, uint16_t* pEntry) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    uint16_t entry = 0;
    const Status status = CopyIn(&entry, pEntry, sizeof entry);
    if (status != ERROR_SUCCESS) return status;
    return Send(slot, kAutomapAddEntry, 0, {static_cast<uint8_t>(entry), static_cast<uint8_t>(entry >> 8)});
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_SetTickDivisor(uint32_t DeviceIndex, uint8_t* pDivisor) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) { return SendCallerByte(slot, kAutomapTickDivisor, pDivisor); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_PWM_SetAll(uint32_t DeviceIndex, uint8_t* pHeader, void* pData,
                                                          uint32_t* pSize) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    return SendPairsImage(slot, kPWMSetAll, kPWMDataBytes, Head::CallerByte, pHeader, pData, pSize);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Latch_SetDivisor(uint32_t DeviceIndex, uint8_t* pDivisor) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) { return SendCallerByte(slot, kLatchDivisor, pDivisor); });
}

// The board clears its latches when they are read, so the reset is a read whose data is dropped.
extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Latch_Reset(uint32_t DeviceIndex) {
  return Firmware2Call(DeviceIndex, [](uint32_t& slot) {
    uint32_t size = 3 * Slot(slot).DIOBytes;
    Bytes latches(size);
    return VendorRead(slot, request::kDIOLatchRead, 0, 0, size, latches.data());
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Latch_Read(uint32_t DeviceIndex, void* pA, void* pB, void* pC,
                                                          uint32_t* pLen) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    const uint32_t blockSize = Slot(slot).DIOBytes;
    const uint32_t size = std::min(ReadCaller(pLen), blockSize);
    // The board sends three blocks of DIOBytes bytes; the caller's buffers get the second, the
    // third and the first, in that order.
    struct Out {
      void* to;
      uint32_t block;
    };
    const Out outs[] = {{pA, 1}, {pB, 2}, {pC, 0}};
    Status status = ERROR_SUCCESS;
    Bytes probe;
    for (const Out& out : outs)
      if ((status = CopyBlock(out.to, size, probe)) != ERROR_SUCCESS) return status;
    const uint32_t wanted = 3 * blockSize;
    uint32_t received = wanted;
    Bytes latches(wanted);
    if ((status = VendorRead(slot, request::kDIOLatchRead, 0, 0, received, latches.data())) != ERROR_SUCCESS)
      return status;
    if (received < wanted) return ERROR_INVALID_DATA;
    for (const Out& out : outs)
      if ((status = CopyOut(out.to, latches.data() + out.block * blockSize, size)) != ERROR_SUCCESS) return status;
    WriteCaller(pLen, blockSize);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Deb_SetConfig(uint32_t DeviceIndex, void* pData, uint32_t* pSize) {
  return Firmware2Call(DeviceIndex,
                       [&](uint32_t& slot) { return SendCallerTable(slot, kDebounceConfig, 0, pData, pSize); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Deb_ReadAll(uint32_t DeviceIndex, void* pData) {
  return Firmware2Call(DeviceIndex, [&](uint32_t& slot) {
    uint32_t size = Slot(slot).DIOBytes;
    Bytes lines;
    Status status = CopyBlock(pData, size, lines);
    if (status == ERROR_SUCCESS) status = VendorRead(slot, request::kDIODebounceRead, 0, 0, size, lines.data());
    return status != ERROR_SUCCESS ? status : CopyOut(pData, lines.data(), size);
  });
}
