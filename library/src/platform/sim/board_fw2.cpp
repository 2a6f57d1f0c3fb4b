// The firmware-2 services of a simulated board: the sub-commands of request 0x3C (wIndex), the
// latch read 0x14 and the debounced-input read 0x15.
#include "platform/sim/board_fw2.h"

#include <algorithm>
#include <functional>

#include "platform/sim/board_dio.h"
#include "platform/sim/sim.h"

namespace vortaq::sim {

// Decides whether a board has the firmware-2 services and serves them from one Firmware2State. A
// query reply shorter than three bytes, or one failing the tests on its first and third byte,
// leaves the requests unregistered. Firmware2Request sends OUT transfers to Write, which checks
// wValue before it dispatches on wIndex, and answers the defaults-table read itself. The latch and
// debounced reads have their own handlers, and the latch read depends on the block sizes that
// InstallFirmware2 sets.
bool HasFirmware20(const std::vector<uint8_t>& q) {
  return q.size() >= 3 && q[0] != 0xFF && q[0] >= 3 && (q[2] & 0x02) != 0;
}

namespace {

using Span = std::span<const uint8_t>;

constexpr uint8_t kFirmware2 = 0x3C;
constexpr uint8_t kLatchRead = 0x14;
constexpr uint8_t kDebouncedRead = 0x15;

constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;

// Sub-commands in wIndex.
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

constexpr uint16_t kGuardWord = VORTAQ_DEFAULTS_GUARD_WORD;

// The automap table image: 32 entries of 2 bytes, then the entry count. The PWM image: the
// header byte, 8 pairs of data bytes, then the pair count.
constexpr std::size_t kAutomapImageSize = 2 * Firmware2State::kMaxAutomapEntries + 1;
// 1 + 16 + 1 = 18 bytes; the image has this full size even when fewer pairs are in use.
constexpr std::size_t kPWMImageSize = 1 + 2 * Firmware2State::kMaxPWMPairs + 1;

// The caller must make sure that at least two bytes are present.
uint16_t Le16(Span bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// Builds a fresh copy, so later changes of the lines do not reach defaults already saved. The
// blocks are joined without lengths or separators; a reader has to know each block's size to split
// them.
std::vector<uint8_t> PresentState(Board& board) {
  const DigitalLines& d = board.State<DigitalLines>();
  std::vector<uint8_t> state = d.latch;
  state.insert(state.end(), d.direction.begin(), d.direction.end());
  state.insert(state.end(), d.tristate.begin(), d.tristate.end());
  return state;
}

// Setting kinds of the sub-commands: no data, one byte, a table of up to 1024 bytes.
Reply Signal(Span out, const std::function<void()>& apply) {
  // The check comes first, so a command with unexpected data changes nothing. The action runs
  // before this returns, which is why the callers' lambdas may capture locals by reference.
  if (!out.empty()) return Reply::Stall();
  apply();
  return Reply::Ok();
}
Reply TakeByte(uint8_t& to, Span out) {
  if (out.size() != 1) return Reply::Stall();
  to = out[0];
  return Reply::Ok();
}
Reply TakeTable(std::vector<uint8_t>& to, Span out) {
  // Exactly 1024 bytes still fit, and an empty transfer is accepted and empties the table.
  if (out.size() > Firmware2State::kMaxTableBytes) return Reply::Stall();
  to.assign(out.begin(), out.end());
  return Reply::Ok();
}

// The three writes of the stored defaults carry the guard word; the other writes carry 0,
// except the tick rate, whose wValue is the setting itself.
Reply Write(Board& board, const Setup& setup, Span out) {
  Firmware2State& s = board.State<Firmware2State>();
  const bool guarded =
      setup.index == kSaveStateAsDefaults || setup.index == kRestoreFactoryDefaults || setup.index == kSetDefaultsTable;
  // Checking here, ahead of the switch, means no sub-command can change state with a wrong wValue.
  if (setup.index != kGlobalTickRate && setup.value != (guarded ? kGuardWord : 0)) return Reply::Stall();
  switch (setup.index) {
    case kSaveStateAsDefaults:
      return Signal(out, [&] { s.defaults = PresentState(board); });
    case kRestoreFactoryDefaults:
      return Signal(out, [&] { s.defaults = s.factoryDefaults; });
    case kSetDefaultsTable:
      return TakeTable(s.defaults, out);
    case kGlobalTickRate:
      // A wValue of 0xFFF0 stores 15, and 0 stores 0xFFFF, the same as the initial value.
      return Signal(out, [&] { s.tickDivisor = static_cast<uint16_t>(0xFFFF - setup.value); });
    case kAutomapClearTable:
      return Signal(out, [&] { s.automap.clear(); });
    case kAutomapSetTable:
      // The last byte is the entry count. Size and count are both checked before the old table is
      // cleared, so a refused image leaves it intact.
      if (out.size() != kAutomapImageSize || out.back() > Firmware2State::kMaxAutomapEntries) return Reply::Stall();
      s.automap.clear();
      // Entry 1 comes from bytes 2 and 3; entries beyond the count are ignored.
      for (std::size_t i = 0; i < out.back(); ++i) s.automap.push_back(Le16(out.subspan(2 * i)));
      return Reply::Ok();
    case kAutomapAddEntry:
      // With 32 entries present a further one stalls, which keeps the table within the limit the
      // full image also obeys.
      if (out.size() != 2 || s.automap.size() >= Firmware2State::kMaxAutomapEntries) return Reply::Stall();
      s.automap.push_back(Le16(out));
      return Reply::Ok();
    case kAutomapTickDivisor:
      return TakeByte(s.automapTickDivisor, out);
    case kPWMSetAll:
      if (out.size() != kPWMImageSize || out.back() > Firmware2State::kMaxPWMPairs) return Reply::Stall();
      s.pwmHeader = out[0];
      // Skips the header and keeps only the counted pairs: a count of 2 stores bytes 1 to 4.
      s.pwm.assign(out.begin() + 1, out.begin() + 1 + 2 * out.back());
      return Reply::Ok();
    case kLatchDivisor:
      return TakeByte(s.latchDivisor, out);
    case kDebounceConfig:
      return TakeTable(s.debounceConfig, out);
    default:
      return Reply::Stall();
  }
}

Reply Firmware2Request(Board& board, const Setup& setup, Span out) {
  if (setup.requestType == kVendorOut) return Write(board, setup, out);
  if (setup.requestType != kVendorIn || setup.index != kGetDefaultsTable || setup.value != 0) return Reply::Stall();
  const std::vector<uint8_t>& table = board.State<Firmware2State>().defaults;
  // A request shorter than the table gets its beginning, a longer one just the bytes there are.
  return Reply::Data({table.begin(), table.begin() + std::min<std::size_t>(setup.length, table.size())});
}

// The reads of the digital inputs' latches and debounced levels: IN, wValue 0, wIndex 0, and
// exactly the board's block size.
bool IsBlockRead(const Setup& setup, std::size_t size) {
  return setup.requestType == kVendorIn && setup.value == 0 && setup.index == 0 && setup.length == size;
}

Reply LatchRead(Board& board, const Setup& setup, Span) {
  auto& latches = board.State<Firmware2State>().latches;
  // The blocks share one size, so the first stands for all three: two digital bytes require a
  // length of 6. A wrong length stalls before anything is cleared.
  if (!IsBlockRead(setup, 3 * latches[0].size())) return Reply::Stall();
  std::vector<uint8_t> reply;
  for (std::vector<uint8_t>& block : latches) {
    reply.insert(reply.end(), block.begin(), block.end());
    // Zeroing in place keeps the block's size, which the next read's length check relies on.
    std::fill(block.begin(), block.end(), 0);
  }
  return Reply::Data(reply);
}

Reply DebouncedRead(Board& board, const Setup& setup, Span) {
  const DigitalLines& d = board.State<DigitalLines>();
  // Unlike the latch read, this changes no state, so repeating it is harmless.
  if (!IsBlockRead(setup, d.features.bytes)) return Reply::Stall();
  return Reply::Data(d.Lines());
}

}  // namespace

void InstallFirmware2(Board& board) {
  if (!HasFirmware20(board.Config().firmwareQuery)) return;
  const uint32_t bytes = DigitalFeaturesOf(board.Config().pid).bytes;
  // Sizes the blocks before the latch read can be requested; presets should keep this size, or the
  // expected read length changes.
  for (std::vector<uint8_t>& block : board.State<Firmware2State>().latches) block.assign(bytes, 0);
  board.OnRequest(kFirmware2, Firmware2Request);
  board.OnRequest(kLatchRead, LatchRead);
  board.OnRequest(kDebouncedRead, DebouncedRead);
}

}  // namespace vortaq::sim
