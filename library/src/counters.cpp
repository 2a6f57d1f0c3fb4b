// The 8254 counter/timers: modes, counts, status, gates and the frequency output of a block's
// cascade. The library keeps no counter state: every call is one vendor request (two for the
// frequency output) and the board's firmware drives the chips.
#include "counters.h"

#include <cmath>
#include <optional>
#include <vector>

#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "rounding.h"

namespace vortaq {

namespace {

constexpr uint32_t kModes = 6;             // 8254 modes 0-5; 6 and 7 are refused
constexpr uint32_t kRateCounter = 1;       // the cascade: counter 1 divides the root clock ...
constexpr uint32_t kSquareCounter = 2;     // ... and counter 2 divides that again
constexpr uint32_t kRateGeneratorMode = 2;
constexpr uint32_t kSquareWaveMode = 3;
constexpr uint16_t kMaxCount = 0xFFFF;

// The 8254 control word: counter in bits 7-6, low byte then high byte (11) in bits 5-4, the
// mode in bits 3-1, binary counting (bit 0 clear).
uint8_t ControlWord(uint32_t counter, uint32_t mode) {
  return static_cast<uint8_t>((counter << 6) | 0x30 | (mode << 1));
}

// wValue of the mode requests: the block in the low byte, the control word in the high byte.
uint16_t ModeValue(CounterAddress address, uint32_t mode) {
  return static_cast<uint16_t>(address.block | (uint32_t{ControlWord(address.counter, mode)} << 8));
}

// Resolves and opens the device and checks it has counters (and, for the gate functions, gate
// selection).
enum class Needs { Counters, Gates };
Status OpenCounters(uint32_t& DeviceIndex, Needs needs = Needs::Counters) {
  return OpenWithFeature(DeviceIndex, [needs](const TDeviceData& dev) {
    return dev.Counters != 0 && (needs != Needs::Gates || dev.bGateSelectable);
  });
}

// OpenCounters, then the counter's address (487).
Status OpenCounter(uint32_t& DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                   CounterAddress& address) {
  const Status status = OpenCounters(DeviceIndex);
  if (status != ERROR_SUCCESS) return status;
  return NormalizeCounterIndex(Slot(DeviceIndex).Counters, BlockIndex, CounterIndex, address);
}

// OpenCounter, then the mode (487 for 6 and above).
Status OpenCounterWithMode(uint32_t& DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                           uint32_t Mode, CounterAddress& address) {
  const Status status = OpenCounter(DeviceIndex, BlockIndex, CounterIndex, address);
  if (status != ERROR_SUCCESS) return status;
  return Mode >= kModes ? ERROR_INVALID_ADDRESS : ERROR_SUCCESS;
}

Status WriteMode(uint32_t& DeviceIndex, CounterAddress address, uint32_t mode) {
  return VendorWrite(DeviceIndex, request::kCtrMode, ModeValue(address, mode), 0, 0, nullptr);
}

Status WriteModeLoad(uint32_t& DeviceIndex, CounterAddress address, uint32_t mode, uint16_t load) {
  return VendorWrite(DeviceIndex, request::kCtrModeLoad, ModeValue(address, mode), load, 0, nullptr);
}

uint32_t CountsOf(uint32_t slot) { return kCountersPerBlock * Slot(slot).Counters; }

// ---- divisor search

// A double rounded half to even into a 64-bit integer; nothing when it is not finite or out of
// the 64-bit range.
std::optional<int64_t> RoundToInt64(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const double r = std::nearbyint(x);
  if (r < -kTwoTo63 || r >= kTwoTo63) return std::nullopt;
  return static_cast<int64_t>(r);
}

// The rounded values serve as unsigned 32-bit numbers, and their products wrap as such.
uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
uint32_t Product32(uint32_t a, uint32_t b) { return static_cast<uint32_t>(uint64_t{a} * b); }

struct Cascade {
  int64_t rate = 0;    // count of counter 1 (DivisorA)
  int64_t square = 0;  // count of counter 2 (DivisorB)
};

// The two counts for `hz`, or nothing when the arithmetic leaves the numbers (a division by a
// zero product, a value that is not finite or out of the 64-bit range) or `hz` is not positive.
std::optional<Cascade> SearchCascade(double hz, double rootClock) {
  if (!(hz > 0)) return std::nullopt;
  if (4 * hz >= rootClock) return Cascade{2, 2};
  const double total = rootClock / hz;  // the division wanted
  // |hz - rootClock / product|; a zero product is a division fault.
  auto error = [&](uint32_t product) -> std::optional<double> {
    if (product == 0) return std::nullopt;
    return std::fabs(hz - rootClock / product);
  };

  const std::optional<int64_t> start = RoundToInt64(std::sqrt(total));
  if (!start) return std::nullopt;
  uint32_t n = Low32(*start);
  if (n == 0) return std::nullopt;
  const std::optional<int64_t> startPartner = RoundToInt64(total / n);
  if (!startPartner) return std::nullopt;
  std::optional<double> bestError = error(Product32(n, Low32(*startPartner)));
  if (!bestError) return std::nullopt;
  uint32_t best = n;

  // The first pass looks at the starting candidate again; only an exact hit changes anything.
  for (; n >= 2; --n) {
    const std::optional<int64_t> partner = RoundToInt64(total / n);
    if (!partner) return std::nullopt;
    if (*partner > kMaxCount) break;
    const std::optional<double> e = error(Product32(Low32(*partner), n));
    if (!e) return std::nullopt;
    if (*e == 0) {
      best = n;
      break;
    }
    if (*e < *bestError) {  // an equal error keeps the earlier, larger candidate
      best = n;
      bestError = e;
    }
  }
  const std::optional<int64_t> rate = RoundToInt64(total / best);
  if (!rate) return std::nullopt;
  return Cascade{*rate, best};
}

}  // namespace

Status NormalizeCounterIndex(uint32_t blocks, uint32_t BlockIndex, uint32_t CounterIndex,
                             CounterAddress& address) {
  if (BlockIndex != 0) {
    if (BlockIndex >= blocks || CounterIndex >= kCountersPerBlock) return ERROR_INVALID_ADDRESS;
    address = {BlockIndex, CounterIndex};
    return ERROR_SUCCESS;
  }
  const CounterAddress flat{CounterIndex / kCountersPerBlock, CounterIndex % kCountersPerBlock};
  if (flat.block >= blocks) return ERROR_INVALID_ADDRESS;
  address = flat;
  return ERROR_SUCCESS;
}

Status FindClockDivisors(double& Hz, uint16_t& DivisorA, uint16_t& DivisorB, double RootClock) {
  std::optional<Cascade> cascade;
  double rate = 0;
  {
    NearestRoundingScope rounding;
    cascade = SearchCascade(Hz, RootClock);
    // Below about RootClock / 65535^2 a count no longer fits its 16-bit counter: the board
    // would divide by its low 16 bits and put out another frequency than the one reported.
    if (!cascade || cascade->rate > kMaxCount || cascade->square > kMaxCount) return ERROR_INVALID_DATA;
    rate = RootClock / Product32(Low32(cascade->rate), Low32(cascade->square));
  }
  Hz = rate;
  DivisorA = static_cast<uint16_t>(cascade->rate);
  DivisorB = static_cast<uint16_t>(cascade->square);
  return ERROR_SUCCESS;
}

Status ReadAllCounts(uint32_t slot, std::span<uint16_t> counts) {
  Status status = OpenCounters(slot);
  if (status != ERROR_SUCCESS) return status;
  if (counts.size() != CountsOf(slot)) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes(2 * counts.size());
  status = VendorReadExact(slot, request::kCtrReadAll, 0, 0, static_cast<uint32_t>(bytes.size()), bytes.data(),
                           Memory::Library);
  if (status != ERROR_SUCCESS) return status;
  for (std::size_t i = 0; i < counts.size(); ++i)
    counts[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return ERROR_SUCCESS;
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254Mode(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                        uint32_t CounterIndex, uint32_t Mode) {
  return Entry([&] {
    CounterAddress address;
    const Status status = OpenCounterWithMode(DeviceIndex, BlockIndex, CounterIndex, Mode, address);
    return status != ERROR_SUCCESS ? status : WriteMode(DeviceIndex, address, Mode);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254Load(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                        uint32_t CounterIndex, uint16_t LoadValue) {
  return Entry([&] {
    CounterAddress address;
    const Status status = OpenCounter(DeviceIndex, BlockIndex, CounterIndex, address);
    if (status != ERROR_SUCCESS) return status;
    // The high byte carries only the counter bits of a control word.
    const auto value = static_cast<uint16_t>(address.block | (address.counter << 14));
    return VendorWrite(DeviceIndex, request::kCtrLoad, value, LoadValue, 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                            uint32_t CounterIndex, uint32_t Mode,
                                                            uint16_t LoadValue) {
  return Entry([&] {
    CounterAddress address;
    const Status status = OpenCounterWithMode(DeviceIndex, BlockIndex, CounterIndex, Mode, address);
    return status != ERROR_SUCCESS ? status : WriteModeLoad(DeviceIndex, address, Mode, LoadValue);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                                uint32_t CounterIndex, uint32_t Mode,
                                                                uint16_t LoadValue, uint16_t* pReadValue) {
  return Entry([&] {
    CounterAddress address;
    const Status status = OpenCounterWithMode(DeviceIndex, BlockIndex, CounterIndex, Mode, address);
    if (status != ERROR_SUCCESS) return status;
    uint32_t size = sizeof(uint16_t);
    return VendorRead(DeviceIndex, request::kCtrModeLoad, ModeValue(address, Mode), LoadValue, size,
                      pReadValue, Memory::CallerResult);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254Read(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                        uint32_t CounterIndex, uint16_t* pReadValue) {
  return Entry([&] {
    CounterAddress address;
    const Status status = OpenCounter(DeviceIndex, BlockIndex, CounterIndex, address);
    if (status != ERROR_SUCCESS) return status;
    uint32_t size = sizeof(uint16_t);
    const auto value = static_cast<uint16_t>(address.block | (address.counter << 8));
    return VendorRead(DeviceIndex, request::kCtrRead, value, 0, size, pReadValue, Memory::CallerResult);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadStatus(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                              uint32_t CounterIndex, uint16_t* pReadValue,
                                                              uint8_t* pStatus) {
  return Entry([&] {
    CounterAddress address;
    Status status = OpenCounter(DeviceIndex, BlockIndex, CounterIndex, address);
    if (status != ERROR_SUCCESS) return status;
    // The count, low byte first, then the counter's status byte. The caller gets them only
    // when all three bytes arrived.
    uint8_t reply[3] = {};
    const auto value = static_cast<uint16_t>(address.block | (address.counter << 8));
    status = VendorReadExact(DeviceIndex, request::kCtrRead, value, 0, sizeof reply, reply, Memory::Library);
    if (status != ERROR_SUCCESS) return status;
    const auto count = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
    if ((status = CopyOut(pReadValue, &count, sizeof count)) != ERROR_SUCCESS) return status;
    return CopyOut(pStatus, &reply[2], 1);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadAll(uint32_t DeviceIndex, uint16_t* pData) {
  return Entry([&] {
    const Status status = OpenCounters(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    uint32_t size = 2 * CountsOf(DeviceIndex);
    return VendorRead(DeviceIndex, request::kCtrReadAll, 0, 0, size, pData, Memory::CallerResult);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadLatched(uint32_t DeviceIndex, uint8_t* pData) {
  return Entry([&] {
    const Status status = OpenCounters(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    // The all-counts block, then one byte more whose meaning is the board's.
    uint32_t size = 2 * CountsOf(DeviceIndex) + 1;
    return VendorRead(DeviceIndex, request::kCtrReadLatched, 0, 0, size, pData, Memory::CallerResult);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_8254SelectGate(uint32_t DeviceIndex, uint32_t GateIndex) {
  return Entry([&] {
    const Status status = OpenCounters(DeviceIndex, Needs::Gates);
    if (status != ERROR_SUCCESS) return status;
    if (GateIndex >= CountsOf(DeviceIndex)) return ERROR_INVALID_ADDRESS;
    return VendorWrite(DeviceIndex, request::kCtrSelectGate, static_cast<uint16_t>(GateIndex), 0, 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_SetWaitGates(uint32_t DeviceIndex, uint8_t GateA, uint8_t GateB) {
  return Entry([&] {
    const Status status = OpenCounters(DeviceIndex, Needs::Gates);
    if (status != ERROR_SUCCESS) return status;
    if (GateA >= CountsOf(DeviceIndex) || GateB >= CountsOf(DeviceIndex)) return ERROR_INVALID_ADDRESS;
    const auto gates = static_cast<uint16_t>(GateA | (GateB << 8));
    return VendorWrite(DeviceIndex, request::kCtrSetWaitGates, 0, gates, 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_EndWaitGates(uint32_t DeviceIndex) {
  return Entry([&] {
    const Status status = OpenCounters(DeviceIndex, Needs::Gates);
    return status != ERROR_SUCCESS ? status
                                   : VendorWrite(DeviceIndex, request::kCtrEndWaitGates, 0, 0, 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_WaitForGate(uint32_t DeviceIndex, uint8_t GateIndex,
                                                           uint8_t* pContent) {
  return Entry([&] {
    const Status status = OpenCounters(DeviceIndex, Needs::Gates);
    if (status != ERROR_SUCCESS) return status;
    if (GateIndex > 1) return ERROR_INVALID_ADDRESS;
    // Blocks until the board sends the gate's two bytes; the byte count is the board's matter.
    uint32_t received = 0;
    return BulkInNoOpen(DeviceIndex, GateIndex == 0 ? pipe::kIn82 : pipe::kIn86, pContent, 2, received);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CTR_StartOutputFreq(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                               double* pHz) {
  return Entry([&] {
    Status status = OpenCounters(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (BlockIndex >= Slot(DeviceIndex).Counters) return ERROR_INVALID_ADDRESS;
    if (pHz == nullptr) return ERROR_INVALID_PARAMETER;
    double hz = 0;
    if ((status = CopyIn(&hz, pHz, sizeof hz)) != ERROR_SUCCESS) return status;
    const CounterAddress rate{BlockIndex, kRateCounter};
    const CounterAddress square{BlockIndex, kSquareCounter};

    // Each request's status counts: the first failure ends the call, so a frequency that was
    // not set (or a stop that did not reach both counters) is never reported as done.
    if (!(hz > 0)) {
      // Stop: control words without counts leave both counters waiting for a count.
      if ((status = WriteMode(DeviceIndex, rate, kRateGeneratorMode)) != ERROR_SUCCESS) return status;
      return WriteMode(DeviceIndex, square, kSquareWaveMode);
    }
    uint16_t rateCount = 0;
    uint16_t squareCount = 0;
    if ((status = FindClockDivisors(hz, rateCount, squareCount, Slot(DeviceIndex).RootClock)) != ERROR_SUCCESS)
      return status;
    if ((status = CopyOut(pHz, &hz, sizeof hz)) != ERROR_SUCCESS) return status;
    if ((status = WriteModeLoad(DeviceIndex, rate, kRateGeneratorMode, rateCount)) != ERROR_SUCCESS) return status;
    return WriteModeLoad(DeviceIndex, square, kSquareWaveMode, squareCount);
  });
}
