// The calibration memory of the simulated bulk converters (state in the board's AnalogInput,
// see board_adc.h): the presence query 0xBA, table words staged on pipe 0x02 and committed by
// 0xBB into the table that the block's calibration-mode byte selects, and the reference count
// that the maker stores in the EEPROM.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/sim/board_adc.h"
#include "platform/sim/sim.h"

namespace vortaq::sim {

namespace {

using Span = std::span<const uint8_t>;

constexpr uint8_t kPresenceQuery = 0xBA;
constexpr uint8_t kCommit = 0xBB;
constexpr uint8_t kTablePipe = 0x02;
constexpr uint8_t kPresent = 0xBB;

constexpr std::size_t kTableWords = 65536;
constexpr std::size_t kStagingBytes = 2048;  // one block of 1024 words
constexpr std::size_t kCalModeByte = 16;
constexpr uint8_t kBipolarMode = 0x04;
constexpr std::size_t kUnipolarTable = 0;
constexpr std::size_t kBipolarTable = 1;

constexpr uint16_t kReferenceCell = 0x1DF2;

Reply PresenceQuery(Board& board, const Setup& setup, Span) {
  if (!setup.InWith(0, 0) || setup.length != 1) return Reply::Stall();
  return Reply::Data({board.State<AnalogInput>().tableRam ? kPresent : uint8_t{0}});
}

// Pipe 0x02: the words of one block wait in the board's staging memory until committed; each
// transfer fills it anew.
uint32_t Stage(Board& board, Span data) {
  AnalogInput& adc = board.State<AnalogInput>();
  if (!adc.tableRam || data.size() > kStagingBytes) return Reply::kStallError;
  adc.staged.assign(data.begin(), data.end());
  return 0;
}

// wValue: the first word, wIndex: the words. The board takes the staged words it has, at most
// wIndex of them, and empties the staging memory.
Reply Commit(Board& board, const Setup& setup, Span out) {
  AnalogInput& adc = board.State<AnalogInput>();
  const std::size_t end = std::size_t{setup.value} + setup.index;
  if (setup.In() || !out.empty() || !adc.tableRam || setup.index == 0 || setup.index > kStagingBytes / 2 ||
      end > kTableWords)
    return Reply::Stall();
  const uint8_t mode = adc.config.size() > kCalModeByte ? adc.config[kCalModeByte] : 0;
  const std::size_t which = (mode & kBipolarMode) != 0 ? kBipolarTable : kUnipolarTable;
  std::vector<uint16_t>& table = adc.calibration[which];
  if (table.empty()) {
    table.resize(kTableWords);
    std::iota(table.begin(), table.end(), uint16_t{0});
  }
  const std::size_t words = std::min<std::size_t>(setup.index, adc.staged.size() / 2);
  for (std::size_t i = 0; i < words; ++i)
    table[setup.value + i] = static_cast<uint16_t>(adc.staged[2 * i] | (adc.staged[2 * i + 1] << 8));
  adc.staged.clear();
  if (board.Recording())
    adc.commits.push_back({static_cast<uint8_t>(which), setup.value, setup.index, static_cast<uint32_t>(words)});
  return Reply::Ok();
}

}  // namespace

uint16_t ReferenceCountFor(double referenceVolts) {
  return static_cast<uint16_t>(std::clamp(std::nearbyint(referenceVolts / 10 * 65536), 1.0, 65534.0));
}

void InstallAnalogInputCalibration(Board& board) {
  if (!AnalogInputProductOf(board.Config().pid).bulk) return;
  WithAnalogInput(board, [&](AnalogInput& adc) {
    const uint16_t reference = ReferenceCountFor(adc.referenceVolts);
    board.Eeprom()[kReferenceCell] = static_cast<uint8_t>(reference);
    board.Eeprom()[kReferenceCell + 1] = static_cast<uint8_t>(reference >> 8);
  });
  board.OnRequest(kPresenceQuery, PresenceQuery);
  board.OnRequest(kCommit, Commit);
  board.SetOutSink(kTablePipe, Stage);
}

}  // namespace vortaq::sim
