// Analog output through VORTAQ.dll on both drivers: the stream's worker writing 8192-byte
// blocks to pipe 0x02 until the close has everything at the board, and the immediate outputs.
#include <algorithm>
#include <vector>

#include "boards_fixture.h"
#include "platform/sim/board_dac.h"

namespace vortaq::wine {
namespace {

constexpr uint16_t kWinUsbBoard = 0x4001;  // standard stream, 8 immediate outputs
constexpr uint16_t kCyUsbBoard = 0x4002;   // the same on the CyUSB driver
constexpr uint32_t kPointsPerBlock = 4096;  // one channel per point

class DacTest : public OneBoardTest {
 protected:
  template <class F>
  auto Outputs(F&& f) {
    return With<sim::AnalogOutputs>(*board_, std::forward<F>(f));
  }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, DacTest, ::testing::Values(kWinUsbBoard, kCyUsbBoard),
                         [](const auto& info) { return info.param == kWinUsbBoard ? "WinUSB" : "CyUSB"; });

TEST_P(DacTest, AStreamReachesTheBoardBlockByBlockBeforeTheCloseReturns) {
  double hz = 1000;
  ASSERT_EQ(DACOutputOpen(slot_, &hz), 0u);
  ASSERT_EQ(DACOutputSetCount(slot_, 1), 0u);
  std::vector<uint16_t> words(3 * kPointsPerBlock + 300);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>((i * 5 + 1) & 0x0FFF);
  for (std::size_t at = 0; at < words.size(); at += 2000) {
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(2000, words.size() - at));
    ASSERT_EQ(DACOutputFrame(slot_, n, words.data() + at), 0u) << at;
  }
  ASSERT_EQ(DACOutputClose(slot_, 0), 0u);
  EXPECT_EQ(Outputs([](sim::AnalogOutputs& a) { return a.writeSizes; }),
            (std::vector<uint32_t>{8192, 8192, 8192, 600}));
  const sim::DACPlayback play = sim::PlayDACStream(Outputs([](sim::AnalogOutputs& a) { return a.received; }));
  ASSERT_EQ(play.channels.size(), 1u);
  EXPECT_EQ(play.channels[0], words);
  EXPECT_TRUE(play.endsWithEndMark);
  for (const sim::LogEntry& e : board_->Log()) {
    if (e.kind == sim::LogEntry::Kind::BulkOut) {
      EXPECT_EQ(e.endpoint, 0x02);
    }
  }
}

TEST_P(DacTest, ImmediateOutputs) {
  ASSERT_EQ(DACDirect(slot_, 3, 0x0ABC), 0u);
  EXPECT_EQ(Outputs([](sim::AnalogOutputs& a) { return a.values.at(3); }), 0x0ABC);
}

}  // namespace
}  // namespace vortaq::wine
