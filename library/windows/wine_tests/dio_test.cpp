// Digital I/O and the digital stream through VORTAQ.dll on both drivers: configuration and
// output writes as the board receives them, the lines read back, frames streamed in chunks of
// the block size over the bulk pipes, and bit writes from several threads at once.
#include <string>
#include <thread>
#include <vector>

#include "boards_fixture.h"
#include "platform/sim/board_dio.h"

namespace vortaq::wine {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::LogEntry;

constexpr uint8_t kWriteAll = 0x10;
constexpr uint8_t kReadAll = 0x11;
constexpr uint8_t kConfigure = 0x12;

// A stream board (4 bytes, 2 tristate bits) on the WinUSB and on the CyUSB driver.
class DioTest : public OneBoardTest {
 protected:
  Bytes Latch() { return With<sim::DigitalLines>(*board_, [](sim::DigitalLines& d) { return d.latch; }); }
  std::vector<uint32_t> BulkSizes(LogEntry::Kind kind, uint8_t endpoint) {
    std::vector<uint32_t> sizes;
    for (const LogEntry& e : board_->Log())
      if (e.kind == kind && e.endpoint == endpoint) sizes.push_back(static_cast<uint32_t>(e.data.size()));
    return sizes;
  }
  bool Cyusb() const { return GetParam() == 0x800D; }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, DioTest, ::testing::Values(0x800C, 0x800D),
                         [](const auto& info) { return info.param == 0x800C ? "WinUSB" : "CyUSB"; });

TEST_P(DioTest, OutputsReachTheBoardAndTheLinesReadBack) {
  Bytes directions = {0x01}, outputs = {0x11, 0x22, 0x33, 0x44}, tristates = {0x00};
  ASSERT_EQ(DIO_ConfigureEx(slot_, directions.data(), outputs.data(), tristates.data()), 0u);
  ASSERT_EQ(DIO_Write8(slot_, 2, 0xA5), 0u);
  ASSERT_EQ(DIO_Write1(slot_, 0, 0), 0u);
  EXPECT_EQ(Latch(), (Bytes{0x10, 0x22, 0xA5, 0x44}));
  auto configure = Controls(*board_, kConfigure);
  ASSERT_EQ(configure.size(), 1u);
  EXPECT_EQ(configure[0].data, (Bytes{0x11, 0x22, 0x33, 0x44, 0x01, 0x00}));
  auto writes = Controls(*board_, kWriteAll);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].data, (Bytes{0x10, 0x22, 0xA5, 0x44}));
  for (const LogEntry& e : board_->ControlLog()) EXPECT_EQ(e.cyusb, Cyusb());

  With<sim::DigitalLines>(*board_, [](sim::DigitalLines& d) { d.inputs = {0x00, 0x81, 0x40, 0xFF}; });
  Bytes all(4, 0xEE);
  ASSERT_EQ(DIO_ReadAll(slot_, all.data()), 0u);
  EXPECT_EQ(all, (Bytes{0x10, 0x81, 0x40, 0xFF})) << "byte 0 is driven by the board";
  uint8_t byte = 0, bit = 0;
  ASSERT_EQ(DIO_Read8(slot_, 3, &byte), 0u);
  EXPECT_EQ(byte, 0xFF);
  ASSERT_EQ(DIO_Read1(slot_, 22, &bit), 0u);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(Controls(*board_, kReadAll).size(), 3u);
}

// Each thread sets its own bit of one output byte; none of the writes may lose another's bit.
TEST_P(DioTest, BitWritesFromSeveralThreadsKeepEachOthersBits) {
  Bytes directions = {0x01}, outputs = {0, 0, 0, 0}, tristates = {0x00};
  ASSERT_EQ(DIO_ConfigureEx(slot_, directions.data(), outputs.data(), tristates.data()), 0u);
  std::vector<std::thread> threads;
  std::vector<uint32_t> statuses(8, ~0u);
  for (uint32_t bit = 0; bit < 8; ++bit)
    threads.emplace_back([&, bit] {
      for (uint8_t round = 0; round < 10; ++round) {
        statuses[bit] = DIO_Write1(slot_, 8 + bit, round % 2);  // the last write sets the bit
        if (statuses[bit] != 0) return;
      }
    });
  for (std::thread& t : threads) t.join();
  for (uint32_t status : statuses) EXPECT_EQ(status, 0u);
  EXPECT_EQ(Latch()[1], 0xFF);
}

TEST_P(DioTest, FramesStreamInChunksOfTheBlockSize) {
  ASSERT_EQ(VORTAQ_SetStreamingBlockSize(slot_, 256), 0u);
  ASSERT_EQ(DIO_StreamOpen(slot_, 1), 0u);
  std::vector<uint16_t> frame(1000, 0xEEEE);
  uint32_t bytes = 0;
  ASSERT_EQ(DIO_StreamFrame(slot_, 1000, frame.data(), &bytes), 0u);
  EXPECT_EQ(bytes, 2000u);
  for (uint32_t k = 0; k < 1000; ++k) ASSERT_EQ(frame[k], sim::StreamPatternPoint(k)) << "point " << k;
  EXPECT_EQ(BulkSizes(LogEntry::Kind::BulkIn, 0x86), (std::vector<uint32_t>{512, 512, 512, 464}));
  ASSERT_EQ(DIO_StreamClose(slot_), 0u);

  board_->ClearLog();
  ASSERT_EQ(DIO_StreamOpen(slot_, 0), 0u);
  std::vector<uint16_t> out(700);
  for (uint32_t k = 0; k < 700; ++k) out[k] = static_cast<uint16_t>(k * 977 + 3);
  ASSERT_EQ(DIO_StreamFrame(slot_, 700, out.data(), &bytes), 0u);
  EXPECT_EQ(bytes, 1400u);
  EXPECT_EQ(BulkSizes(LogEntry::Kind::BulkOut, 0x02), (std::vector<uint32_t>{512, 512, 376}));
  sim::StreamHash sent;
  sent.Add({reinterpret_cast<const uint8_t*>(out.data()), 1400});
  EXPECT_EQ(With<sim::DigitalStream>(*board_, [](sim::DigitalStream& s) { return s.written.Value(); }), sent.Value());
  ASSERT_EQ(DIO_StreamClose(slot_), 0u);
}

}  // namespace
}  // namespace vortaq::wine
