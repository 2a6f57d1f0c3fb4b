// The ADC configuration block as an application reads, writes and edits it, checked against
// the block the simulated converter holds and the requests that reached it; and the
// counts-to-volts rule every analog-input function uses.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adc.h"
#include "adc_fixture.h"

namespace vortaq::test {
namespace {

using sim::Fault;
using sim::LogEntry;

// Runs each configuration call against a simulated board and compares three things: the status
// returned, the block the board then holds, and the control requests it logged. A test opens a
// board of one product, usually seeds its block with known bytes, makes the call, then reads the
// block and log back. The block is 20 bytes on kAdc16 and 21 on kAdc64, so sizes follow the
// product. Refusals are checked by an empty log as well as by their status. A last group checks
// the conversion from counts to volts, which needs no board.
class AdcConfigTest : public AnalogInputTest {
 protected:
  // A block whose every byte differs, so that a byte changed by mistake shows.
  static std::vector<uint8_t> Seeded(std::size_t size) {
    std::vector<uint8_t> block(size);
    // The step of 3 gives 0xA0, 0xA3, up to 0xDC at byte 20. No value repeats within 256 bytes,
    // and none in a 20- or 21-byte block equals the 0xEE used as filler.
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(0xA0 + 3 * i);
    return block;
  }
};

TEST_F(AdcConfigTest, GetConfigReportsTheSizeThenReadsTheBlock) {
  for (uint16_t pid : {kAdc16, kAdc64}) {
    auto board = Reopen(pid);
    const uint32_t size = pid == kAdc16 ? 20 : 21;
    SCOPED_TRACE("block of " + std::to_string(size));
    SetBlock(*board, Seeded(size));

    uint32_t room = 0;
    EXPECT_EQ(ADC_GetConfig(0, nullptr, &room), 122u);  // the room is looked at first
    EXPECT_EQ(room, size);
    // One byte less than the smaller block, so both products refuse it and write the needed size
    // back.
    room = 19;
    uint8_t block[32];
    std::memset(block, 0xEE, sizeof block);
    EXPECT_EQ(ADC_GetConfig(0, block, &room), 122u);
    EXPECT_EQ(room, size);
    // With room enough, the null buffer itself is what gets refused, and room keeps the caller's
    // 32 instead of becoming the block size.
    room = 32;
    EXPECT_EQ(ADC_GetConfig(0, nullptr, &room), 87u);
    EXPECT_EQ(room, 32u);
    EXPECT_TRUE(Controls(*board).empty());

    EXPECT_EQ(ADC_GetConfig(0, block, &room), 0u);
    EXPECT_EQ(room, size);
    EXPECT_EQ(std::vector<uint8_t>(block, block + size), Seeded(size));
    EXPECT_EQ(block[size], 0xEE);  // room beyond the block stays as it was
    auto log = Controls(*board);
    // A single request in the log shows that the size comes from the library's knowledge of the
    // board, not from an extra query.
    ASSERT_EQ(log.size(), 1u);
    ExpectSetup(log[0], 0xC0, 0xD2, 0, 0);
    EXPECT_EQ(log[0].setup.length, size);
  }
}

TEST_F(AdcConfigTest, GetConfigOfAShortBlockAnswers38AndCopiesNothing) {
  auto board = Open(kAdc64);
  board->InjectFault({.match = {.request = 0xD2}, .action = Fault::Action::Short, .amount = 1});
  uint8_t block[21];
  std::memset(block, 0xEE, sizeof block);
  uint32_t room = sizeof block;
  EXPECT_EQ(ADC_GetConfig(0, block, &room), 38u);
  // This was also the value passed in, so it shows only that the failed read did not shrink it to
  // the bytes that arrived.
  EXPECT_EQ(room, 21u);
  for (uint8_t b : block) EXPECT_EQ(b, 0xEE);
}

TEST_F(AdcConfigTest, SetConfigSendsTheBoardsBlockSizeOfTheCallersBytes) {
  auto board = Open(kAdc16);
  std::vector<uint8_t> given = Seeded(24);  // four bytes more than the board's block
  uint32_t room = static_cast<uint32_t>(given.size());
  EXPECT_EQ(ADC_SetConfig(0, given.data(), &room), 0u);
  EXPECT_EQ(room, 20u);
  EXPECT_EQ(Block(*board), Seeded(20));
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 1u);
  ExpectSetup(log[0], 0x40, 0xBE, 0, 0);
  EXPECT_EQ(log[0].data, Seeded(20));

  // Drops the successful write from the log, so that the final check sees only what the refused
  // calls sent.
  board->ClearLog();
  room = 19;
  EXPECT_EQ(ADC_SetConfig(0, given.data(), &room), 122u);
  // The refusal raised room from 19 to 20, so the calls below pass the size check and fail on
  // their pointers instead.
  EXPECT_EQ(room, 20u);
  EXPECT_EQ(ADC_SetConfig(0, nullptr, &room), 87u);
  ProtectedPage page;
  EXPECT_EQ(ADC_SetConfig(0, static_cast<uint8_t*>(page.get()), &room), 998u);
  EXPECT_EQ(ADC_SetConfig(0, given.data(), static_cast<uint32_t*>(page.get())), 998u);
  EXPECT_TRUE(Controls(*board).empty());
}

// Every editor on a block of distinct bytes: it reads the block, changes only its own bytes and
// writes the whole block back; a refused call sends nothing.
TEST_F(AdcConfigTest, EditorsChangeOnlyTheirOwnBytes) {
  uint8_t codes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
  uint8_t badCodes[16] = {1, 2, 3, 4, 5, 6, 7, 8};  // an 8 after seven good codes
  struct Case {
    const char* name;
    uint16_t pid;
    // Stored here and run only in the loop, after the board for the case has been opened and
    // seeded.
    std::function<uint32_t()> call;
    uint32_t status;
    std::vector<std::pair<std::size_t, uint8_t>> changes;  // byte, new value
  };
  std::vector<std::pair<std::size_t, uint8_t>> allRanges;
  // Flag 1 lands in bit 3, above the three-bit range code: code 5 becomes 0x0D.
  for (std::size_t i = 0; i < 16; ++i) allRanges.push_back({i, static_cast<uint8_t>(codes[i] | 0x08)});
  // Range bytes hold the code plus the flag shifted left by 3, cut to a byte: 0x1F with code 7
  // gives 0xFF, while 0x20 shifts out entirely. Scan limits are split by nibble: byte 18 takes the
  // low nibbles, byte 20 the high ones, with the end in the upper half. For 17 (0x11) to 40 (0x28)
  // that gives 0x81 and 0x21.
  const Case cases[] = {
      {"RangeAll flag 1", kAdc16, [&] { return ADC_RangeAll(0, codes, 1); }, 0, allRanges},
      {"RangeAll code 8", kAdc16, [&] { return ADC_RangeAll(0, badCodes, 0); }, 13, {}},
      {"Range1 flag 1", kAdc64, [] { return ADC_Range1(0, 15, 3, 1); }, 0, {{15, 0x0B}}},
      {"Range1 flag 0x20 vanishes", kAdc64, [] { return ADC_Range1(0, 2, 5, 0x20); }, 0, {{2, 0x05}}},
      {"Range1 flag 0x1F", kAdc16, [] { return ADC_Range1(0, 0, 7, 0x1F); }, 0, {{0, 0xFF}}},
      {"Range1 group 16", kAdc64, [] { return ADC_Range1(0, 16, 0, 0); }, 487, {}},
      {"Range1 code 8", kAdc64, [] { return ADC_Range1(0, 0, 8, 0); }, 87, {}},
      {"ADMode 5 0x15", kAdc16, [] { return ADC_ADMode(0, 0x15, 5); }, 0, {{16, 5}, {17, 0x15}}},
      {"ADMode 0 0xFF", kAdc64, [] { return ADC_ADMode(0, 0xFF, 0); }, 0, {{16, 0}, {17, 0xFF}}},
      {"ADMode cal 2", kAdc16, [] { return ADC_ADMode(0, 0, 2); }, 87, {}},
      {"ADMode cal 6", kAdc16, [] { return ADC_ADMode(0, 0, 6); }, 87, {}},
      {"ADMode cal 255", kAdc16, [] { return ADC_ADMode(0, 0, 255); }, 87, {}},
      {"ScanLimits 0 63", kAdc64, [] { return ADC_SetScanLimits(0, 0, 63); }, 0, {{18, 0xF0}, {20, 0x30}}},
      {"ScanLimits 17 40", kAdc64, [] { return ADC_SetScanLimits(0, 17, 40); }, 0, {{18, 0x81}, {20, 0x21}}},
      {"ScanLimits 5 3", kAdc64, [] { return ADC_SetScanLimits(0, 5, 3); }, 87, {}},
      {"ScanLimits end 65", kAdc64, [] { return ADC_SetScanLimits(0, 0, 65); }, 87, {}},
      {"ScanLimits 2 9 short block", kAdc16, [] { return ADC_SetScanLimits(0, 2, 9); }, 0, {{18, 0x92}}},
      // The end may equal the channel count; its bit 4 has no place in a 20-byte block.
      {"ScanLimits 3 16 short block", kAdc16, [] { return ADC_SetScanLimits(0, 3, 16); }, 0, {{18, 0x03}}},
      {"Oversample 255", kAdc16, [] { return ADC_SetOversample(0, 255); }, 0, {{19, 255}}},
      {"Oversample 0", kAdc64, [] { return ADC_SetOversample(0, 0); }, 0, {{19, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(c.pid);
    const std::size_t size = c.pid == kAdc16 ? 20 : 21;
    SetBlock(*board, Seeded(size));
    EXPECT_EQ(c.call(), c.status);
    auto log = Controls(*board);
    // A refused case lists no changes, so the same comparison demands that its block still equals
    // the seed.
    std::vector<uint8_t> expected = Seeded(size);
    for (const auto& [byte, value] : c.changes) expected[byte] = value;
    EXPECT_EQ(Block(*board), expected);
    if (c.status != 0) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    // Exactly one read followed by one write, both of the full block; the order matters because
    // the write carries the bytes just read.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.request, 0xD2);
    EXPECT_EQ(log[0].setup.length, size);
    EXPECT_EQ(log[1].setup.request, 0xBE);
    EXPECT_EQ(log[1].data, expected);
  }
}

// A block that comes back short, or not at all, is not written back.
TEST_F(AdcConfigTest, EditorsWriteNothingAfterAFailedOrShortRead) {
  struct Case {
    const char* name;
    Fault fault;
    uint32_t status;
  };
  // A short read gets the library's own status 38, while a failed one passes on the error of the
  // transfer.
  const Case cases[] = {
      {"short", {.match = {.request = 0xD2}, .action = Fault::Action::Short, .amount = 2}, 38},
      {"failed", {.match = {.request = 0xD2}, .action = Fault::Action::Fail, .error = 121}, 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(kAdc64);
    SetBlock(*board, Seeded(21));
    board->InjectFault(c.fault);
    EXPECT_EQ(ADC_SetOversample(0, 9), c.status);
    // Looks for write requests alone, since the read attempt may itself be in the log.
    EXPECT_TRUE(Controls(*board, 0xBE).empty());
    EXPECT_EQ(Block(*board), Seeded(21));
  }
}

TEST_F(AdcConfigTest, WriteFailureOfAnEditIsItsAnswer) {
  auto board = Open(kAdc16);
  // Matches only the write request, so the read before it succeeds and 121 can come only from the
  // write.
  board->InjectFault({.match = {.request = 0xBE}, .action = Fault::Action::Fail, .error = 121});
  EXPECT_EQ(ADC_Range1(0, 0, 1, 0), 121u);
}

TEST_F(AdcConfigTest, BadCallerMemoryOfTheRangeCodesAnswers998) {
  auto board = Open(kAdc16);
  ProtectedPage page;
  EXPECT_EQ(ADC_RangeAll(0, static_cast<uint8_t*>(page.get()), 0), 998u);
  EXPECT_EQ(ADC_RangeAll(0, nullptr, 0), 87u);
  // Both bad pointers are found before the block is read, so not even the first half of the edit
  // reaches the board.
  EXPECT_TRUE(Controls(*board).empty());
}

// Boards without the bulk converter: 1349 from everything but the three stubs, which answer 50
// whatever the board; nothing is sent.
TEST_F(AdcConfigTest, BoardsWithoutTheConverter) {
  for (uint16_t pid : {kImmediateInputs, kNoAnalogInput}) {
    auto board = Reopen(pid);
    SCOPED_TRACE(std::to_string(pid));
    uint8_t block[21] = {};
    uint32_t room = sizeof block;
    uint8_t codes[16] = {};
    EXPECT_EQ(ADC_GetConfig(0, block, &room), 1349u);
    EXPECT_EQ(ADC_SetConfig(0, block, &room), 1349u);
    EXPECT_EQ(ADC_RangeAll(0, codes, 0), 1349u);
    EXPECT_EQ(ADC_Range1(0, 0, 0, 0), 1349u);
    EXPECT_EQ(ADC_ADMode(0, 0, 0), 1349u);
    EXPECT_EQ(ADC_SetScanLimits(0, 0, 1), 1349u);
    EXPECT_EQ(ADC_SetOversample(0, 1), 1349u);
    // Checks the whole log, not just the control requests, so bulk transfers are ruled out too.
    EXPECT_TRUE(board->Log().empty());
  }
  for (uint32_t index : {0u, 7u, 32u}) {
    EXPECT_EQ(ADC_Start(index), 50u);
    EXPECT_EQ(ADC_Stop(index), 50u);
    EXPECT_EQ(ADC_BulkMode(index, 1), 50u);
  }
}

TEST(CountsToVolts, EveryRangeCodeAndTheExamples) {
  struct Case {
    uint8_t code;
    // Expected volts at the bottom, middle and last count.
    double at0, at32768, at65535;
  };
  const double top = 65535.0 / 65536.0;  // the last count's fraction of the span
  // Even codes run from 0 up to the span, odd ones from minus to plus the same limit, with limits
  // of 10, 5, 2 and 1 volts per pair. The middle count is therefore half the limit or zero, and
  // the last count stays one step below the top.
  const Case cases[] = {
      {0, 0.0, 5.0, 10 * top},         {1, -10.0, 0.0, 10 * (2 * top - 1)},
      {2, 0.0, 2.5, 5 * top},          {3, -5.0, 0.0, 5 * (2 * top - 1)},
      {4, 0.0, 1.0, 2 * top},          {5, -2.0, 0.0, 2 * (2 * top - 1)},
      {6, 0.0, 0.5, top},              {7, -1.0, 0.0, 2 * top - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    EXPECT_DOUBLE_EQ(CountsToVolts(0, c.code), c.at0);
    EXPECT_DOUBLE_EQ(CountsToVolts(32768, c.code), c.at32768);
    EXPECT_DOUBLE_EQ(CountsToVolts(65535, c.code), c.at65535);
    // For example, code 3 becomes 0xFB and must still convert as 3.
    EXPECT_DOUBLE_EQ(CountsToVolts(65535, c.code | 0xF8), c.at65535);  // bits 3-7 do not count
  }
  EXPECT_DOUBLE_EQ(CountsToVolts(65535, 0), 9.99984741210937500);
  // These results are exact in binary, so plain equality holds: 49152 is 0.75 of the span, and
  // 0.75 * 10 - 5 is 2.5.
  EXPECT_EQ(CountsToVolts(0, 1), -10.0);
  EXPECT_EQ(CountsToVolts(49152, 3), 2.5);
  EXPECT_EQ(CountsToVolts(32768, 6), 0.5);
  EXPECT_EQ(CountsToVolts(1.5, 2), 1.5 * 5 / 65536);  // a mean need not be a whole count
}

}  // namespace
}  // namespace vortaq::test
