// The extension requests of a simulated board: clock synchronisation and the extension debounce.
#include "platform/sim/board_extension.h"

#include "core/discovery.h"
#include "platform/sim/board_dio.h"
#include "platform/sim/sim.h"

namespace vortaq::sim {

namespace {

using Span = std::span<const uint8_t>;

// Keeps the last synchronisation setting a board received and answers debounce reads with levels
// and changes. InstallExtension registers each request only where the product's capabilities
// include it. Both handlers store into the shared ExtensionState, and Debounce also takes the
// current levels from DigitalLines.
constexpr uint8_t kSync = 0xC4;
constexpr uint8_t kDebounce = 0x18;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint16_t kDebounceSet = 0x0100;
constexpr uint16_t kDebounceRead = 0x0101;

// wValue: divisor, then the first value; wIndex: the second and the third value.
Reply Sync(Board& board, const Setup& setup, Span out) {
  if (setup.requestType != kVendorOut || !out.empty()) return Reply::Stall();
  ExtensionState& s = board.State<ExtensionState>();
  s.synced = true;
  // The cast keeps the low byte: a wValue of 0x0302 gives divisor 2 and first value 3.
  s.syncDivisor = static_cast<uint8_t>(setup.value);
  s.syncThirds[0] = static_cast<uint8_t>(setup.value >> 8);
  s.syncThirds[1] = static_cast<uint8_t>(setup.index);
  s.syncThirds[2] = static_cast<uint8_t>(setup.index >> 8);
  return Reply::Ok();
}

Reply Debounce(Board& board, const Setup& setup, Span out) {
  ExtensionState& s = board.State<ExtensionState>();
  if (setup.requestType == kVendorOut && setup.index == kDebounceSet && out.empty()) {
    s.debounceCounts = setup.value;
    return Reply::Ok();
  }
  const DigitalLines& d = board.State<DigitalLines>();
  // Anything that was not an accepted setting ends up here, so a setting that carries data stalls
  // too.
  if (setup.requestType != kVendorIn || setup.index != kDebounceRead || setup.value != 0 ||
      setup.length != 2 * d.features.bytes)
    return Reply::Stall();
  std::vector<uint8_t> levels = d.Lines();
  std::vector<uint8_t> reply = levels;
  // Before the first read the remembered levels count as 0, so each high line is reported as
  // changed.
  s.reportedLevels.resize(levels.size(), 0);
  // Levels 0x05 after a reported 0x04 give the change byte 0x01.
  for (std::size_t i = 0; i < levels.size(); ++i) reply.push_back(levels[i] ^ s.reportedLevels[i]);
  s.reportedLevels = std::move(levels);
  return Reply::Data(reply);
}

}  // namespace

void InstallExtension(Board& board) {
  const ProductCapabilities product = CapabilitiesOf(board.Config().pid);
  if (product.bSetCustomClocks) board.OnRequest(kSync, Sync);
  if (product.DIOBytes != 0 && product.bDIODebounce) board.OnRequest(kDebounce, Debounce);
}

}  // namespace vortaq::sim
