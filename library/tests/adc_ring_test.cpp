// Ring acquisition against the simulated converter's stream: the ring start's sizes, the
// read-back of whole scans in volts with its three time-out modes across the ring's end, the
// end of the stream, the refusals, and the one-call start with its clock. Every wait is
// bounded; run under ThreadSanitizer and AddressSanitizer too.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "adc_ring.h"
#include "cont_fixture.h"

namespace vortaq::test {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kUntouched = -123.0;

class AdcRingTest : public ContinuousTest {
 protected:
  // A caller's block of the board's size: channels start .. end, n = oversample + 1
  // conversions each, every range byte `range`.
  static std::vector<uint8_t> CallerBlock(uint32_t start, uint32_t end, uint8_t oversample, uint8_t range = 0,
                                          uint8_t trigger = 0) {
    std::vector<uint8_t> block(Dev(0).ConfigBytes, 0);
    std::fill(block.begin(), block.begin() + 16, range);
    block[17] = trigger;
    block[18] = static_cast<uint8_t>((start & 0x0F) | (end << 4));
    if (block.size() > 20) block[20] = static_cast<uint8_t>((start >> 4) | (end & 0xF0));
    block[19] = oversample;
    return block;
  }

  struct Read {
    uint32_t status = 0;
    uint32_t scans = 0;
    std::vector<double> volts;
  };
  static Read ReadScans(std::vector<uint8_t> block, uint32_t wanted, double timeout, std::size_t room = 0) {
    Read read;
    read.scans = wanted;
    read.volts.assign(room != 0 ? room : wanted * 16 + 8, kUntouched);
    read.status = ADC_ReadData(0, block.data(), &read.scans, read.volts.data(), timeout);
    return read;
  }

  static uint32_t Waiting() { return Dev(0).pRingAcqData->FillCount(); }

  // Volts of a channel whose n counts sum to `sum`, on range code 0 (0-10 V).
  static double Volts10(uint64_t sum, uint32_t n) { return 0x1p-16 / n * static_cast<double>(10 * sum); }
  // Volts of a channel whose n counts are the stream's words from position `first` on.
  static double StreamVolts10(uint64_t first, uint32_t n) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += sim::StreamWord(sim::kFirstStreamRun, first + i);
    return Volts10(sum, n);
  }

  // Starts a ring of `ringBytes` with 512-byte pool buffers on a step-mode board.
  static void StartSteppedRing(sim::Board& board, uint32_t ringBytes) {
    sim::StepStream(board, true);
    EXPECT_EQ(ADC_BulkContinuousRingStart(0, ringBytes, 1), 0u);
  }
  BoardPtr StartSteppedRing(uint32_t ringBytes) {
    BoardPtr board = Open(kAdc16);
    StartSteppedRing(*board, ringBytes);
    return board;
  }
  // A ring start on `board`, in slot 0 and put in step mode, and, when it runs, the size of its
  // one read.
  struct RingStart {
    uint32_t ring, blockSize, status, bufferBytes;
  };
  static void ExpectRingStart(sim::Board& board, const RingStart& c) {
    SCOPED_TRACE("ring " + std::to_string(c.ring) + ", block size " + std::to_string(c.blockSize));
    sim::StepStream(board, true);
    ASSERT_EQ(ADC_BulkContinuousRingStart(0, c.ring, c.blockSize), c.status);
    if (c.status != 0) {
      EXPECT_TRUE(board.Log().empty());
      EXPECT_EQ(Dev(0).pRingAcqData, nullptr);
      return;
    }
    EXPECT_EQ(Dev(0).pRingAcqData->L, (c.ring & ~511u) / 2);
    ASSERT_TRUE(ProducerWaits(board));
    EXPECT_EQ(Debug().Size(), 3u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    EXPECT_EQ(Dev(0).pRingAcqData, nullptr);
    const std::vector<LogEntry> reads = BulkReads(board);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].requested, c.bufferBytes);
  }

  // Lets `reads` transfers of 256 words go and waits until the ring holds `waiting` words.
  static void Deliver(sim::Board& board, uint32_t reads, uint32_t waiting) {
    sim::ReleaseStreamReads(board, reads);
    ASSERT_TRUE(Eventually([&] { return Waiting() == waiting; }));
  }
};

// The ring's size rounds down to whole 512 bytes and must be at least 4096; a pool buffer must
// be smaller than the ring; by default it is about an eighth of it.
TEST_F(AdcRingTest, RingStartSizes) {
  const RingStart cases[] = {
      {4607, 0, 0, 512},     {4095, 0, 1784, 0},   {4096, 9, 1784, 0},        {4096, 8, 1784, 0},
      {4096, 7, 0, 3584},    {65536, 0, 0, 8192},  {1048576, 0, 0, 131072},  {8192, 3, 0, 1536},
  };
  for (const RingStart& c : cases) ExpectRingStart(*Reopen(kAdc16), c);
}

// The largest ring, 4 GiB less 512 bytes, gets its eighth too: pool buffers of 512 MiB, a size
// whose rounding up passes 32 bits. The producer waits in a read of that size instead of
// spinning on empty reads.
TEST_F(AdcRingTest, TheLargestRingGetsBuffersOfAnEighthOfIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of the 1.5 GiB pool would take several times that";
#else
  ExpectRingStart(*Open(kAdc16), {0xFFFFFFFF, 0, 0, 0x20000000});
#endif
}

// Two channels of two counts each, range code 0: counts 32768 give 5 V, 65535 give
// 9.999847412109375 V; with code 1 (bipolar) 32768 gives 0 V. Ten waiting words are two whole
// scans and two words, which stay.
TEST_F(AdcRingTest, VoltsOfWholeScans) {
  auto board = StartSteppedRing(8192);
  const std::vector<uint16_t> words = {32768, 32768, 65535, 65535, 32768, 32768, 0, 2, 7, 7};
  std::vector<uint8_t> bytes;
  for (uint16_t w : words) bytes.insert(bytes.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  board->PushIn(0x86, bytes);
  ASSERT_TRUE(Eventually([] { return Waiting() == 10; }));

  std::vector<uint8_t> block = CallerBlock(0, 1, 1);
  block[0] = 1;  // channel 0 bipolar
  Read read = ReadScans(block, 3, 0);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.scans, 2u);
  EXPECT_EQ(read.volts[0], 0.0);
  EXPECT_EQ(read.volts[1], 9.999847412109375);
  EXPECT_EQ(read.volts[2], 0.0);
  EXPECT_EQ(read.volts[3], Volts10(2, 2));
  EXPECT_EQ(read.volts[4], kUntouched);
  EXPECT_EQ(Waiting(), 2u);

  block[0] = 0;
  board->PushIn(0x86, std::vector<uint8_t>{0x00, 0x80, 0x00, 0x80});
  ASSERT_TRUE(Eventually([] { return Waiting() == 4; }));
  read = ReadScans(block, 1, 0);
  EXPECT_EQ(read.scans, 1u);
  EXPECT_EQ(read.volts[0], Volts10(14, 2));
  EXPECT_EQ(read.volts[1], 5.0);
}

// A scan that wraps past the last channel: start 14, end 1 on a 16-channel board is four
// channels in the order 14, 15, 0, 1, each by its own range code.
TEST_F(AdcRingTest, ScanWrapsPastTheLastChannel) {
  auto board = StartSteppedRing(8192);
  board->PushIn(0x86, std::vector<uint8_t>{0x00, 0xC0, 0x00, 0xC0, 0x00, 0xC0, 0x00, 0xC0});
  ASSERT_TRUE(Eventually([] { return Waiting() == 4; }));
  std::vector<uint8_t> block = CallerBlock(14, 1, 0);
  block[14] = 0;  // 0-10 V
  block[15] = 2;  // 0-5 V
  block[0] = 4;   // 0-2 V
  block[1] = 6;   // 0-1 V
  const Read read = ReadScans(block, 1, 0);
  ASSERT_EQ(read.status, 0u);
  EXPECT_EQ(std::vector<double>(read.volts.begin(), read.volts.begin() + 5),
            (std::vector<double>{7.5, 3.75, 1.5, 0.75, kUntouched}));
}

// Time-out 0 takes what is there; > 0 gathers until the time is up and keeps what came; < 0
// takes all or nothing and leaves the words for the next call.
TEST_F(AdcRingTest, TimeOutModes) {
  auto board = StartSteppedRing(8192);
  const std::vector<uint8_t> block = CallerBlock(0, 1, 1);  // 4 words a scan, 64 scans a read
  Read read = ReadScans(block, 10, 0);
  EXPECT_EQ(read.status, 1460u);
  EXPECT_EQ(read.scans, 0u);

  Deliver(*board, 1, 256);
  read = ReadScans(block, 100, 0.05);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.scans, 64u);
  EXPECT_EQ(read.volts[127], StreamVolts10(254, 2));
  EXPECT_EQ(read.volts[128], kUntouched);

  Deliver(*board, 1, 256);
  read = ReadScans(block, 100, -0.05);
  EXPECT_EQ(read.status, 1460u);
  EXPECT_EQ(read.scans, 0u);
  EXPECT_EQ(read.volts[0], kUntouched);
  EXPECT_EQ(Waiting(), 256u);  // nothing was taken

  sim::ReleaseStreamReads(*board, 1);
  read = ReadScans(block, 100, -5);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.scans, 100u);
  EXPECT_EQ(read.volts[0], StreamVolts10(256, 2));
  EXPECT_EQ(Waiting(), 112u);
  read = ReadScans(block, 1000, 0);
  EXPECT_EQ(read.scans, 28u);
  EXPECT_EQ(read.volts[55], StreamVolts10(766, 2));
}

// Without a deadline the call returns once the wanted scans came: as they come (+inf), or all
// at once (-inf).
TEST_F(AdcRingTest, InfiniteTimeOuts) {
  auto board = StartSteppedRing(8192);
  const std::vector<uint8_t> block = CallerBlock(0, 0, 0);  // one word a scan
  for (double timeout : {kInfinity, -kInfinity}) {
    SCOPED_TRACE(timeout);
    Read read;
    std::thread reader([&] { read = ReadScans(block, 512, timeout); });
    ASSERT_TRUE(ProducerWaits(*board));
    sim::ReleaseStreamReads(*board, 2);
    EXPECT_EQ(Within(*board, [&] {
                reader.join();
                return read.status;
              }),
              0u);
    EXPECT_EQ(read.scans, 512u);
  }
}

// Scan after scan through many turns of the ring: the samples come out as the board sent them.
TEST_F(AdcRingTest, ReadsAcrossTheRingsEnd) {
  OnBothDrivers(kAdc64, [&](BoardPtr board) {
    StartSteppedRing(*board, 4608);  // 2304 words: reads of 256 wrap inside
    const std::vector<uint8_t> block = CallerBlock(60, 62, 0);  // 3 words a scan
    uint64_t word = 0;
    for (uint32_t round = 0; round < 30; ++round) {
      sim::ReleaseStreamReads(*board, 3);
      const Read read = ReadScans(block, 256, -5);
      ASSERT_EQ(read.status, 0u) << "round " << round;
      for (uint32_t i = 0; i < 3 * 256; ++i, ++word)
        ASSERT_EQ(read.volts[i], StreamVolts10(word, 1)) << "word " << word;
    }
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  });
}

// A reader that falls a whole ring behind a board streaming as fast as it is read: the writer
// overtakes it again and again, which costs the reader words but is no data race (checked
// under ThreadSanitizer); every read still answers.
TEST_F(AdcRingTest, AReaderTheWriterOvertakes) {
  Open(kAdc16);
  ASSERT_EQ(ADC_BulkContinuousRingStart(0, 4096, 1), 0u);
  const std::vector<uint8_t> block = CallerBlock(0, 3, 0);
  for (int i = 0; i < 300; ++i) {
    const Read read = ReadScans(block, 500, i % 2 == 0 ? 0.0 : -0.001);
    ASSERT_TRUE(read.status == 0 || read.status == 1460) << read.status;
  }
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// An all-or-nothing request the ring can never hold answers at once, also without a deadline.
TEST_F(AdcRingTest, RequestLargerThanTheRing) {
  auto board = StartSteppedRing(4096);  // 2048 words
  Deliver(*board, 1, 256);
  const std::vector<uint8_t> block = CallerBlock(0, 0, 1);
  for (double timeout : {-kInfinity, -1.0}) {
    Read read;
    EXPECT_EQ(Within(*board, [&] { return (read = ReadScans(block, 1024, timeout)).status; }), 1460u);
    EXPECT_EQ(read.scans, 0u);
  }
  EXPECT_EQ(ReadScans(block, 1023, 0).scans, 128u);
}

// After a transfer failure ended the stream, the words left are still read; then the calls
// answer 1460 instead of waiting for words that cannot come.
TEST_F(AdcRingTest, StreamEndedByAFailure) {
  auto board = Reopen(kAdc16);
  const StreamTransfer script[] = {{Kind::Full}, {Kind::Fail, 31}};
  sim::ScriptStreamTransfers(*board, script);
  ASSERT_EQ(ADC_BulkContinuousRingStart(0, 8192, 1), 0u);
  ASSERT_TRUE(Eventually([] { return Dev(0).pRingAcqData->Ended(); }));
  const std::vector<uint8_t> block = CallerBlock(0, 0, 0);
  const Read read = ReadScans(block, 1000, kInfinity);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.scans, 256u);
  EXPECT_EQ(Within(*board, [&] { return ReadScans(block, 1, kInfinity).status; }), 1460u);
  EXPECT_EQ(Within(*board, [&] { return ReadScans(block, 1, -kInfinity).status; }), 1460u);
  uint32_t ioStatus = 0;
  EXPECT_EQ(ADC_BulkContinuousEnd(0, &ioStatus), 0u);
  EXPECT_EQ(ioStatus, 31u);
}

// The end of the acquisition ends a read that waits without a deadline on another thread.
TEST_F(AdcRingTest, EndEndsAWaitingRead) {
  auto board = StartSteppedRing(8192);
  Deliver(*board, 1, 256);
  for (double timeout : {kInfinity, -kInfinity}) {
    SCOPED_TRACE(timeout);
    if (timeout < 0) StartSteppedRing(*board, 8192);
    Read read;
    std::thread reader([&] { read = ReadScans(CallerBlock(0, 0, 0), 1000, timeout); });
    ASSERT_TRUE(Eventually([] { return Dev(0).pRingAcqData->Readers() == 1; }));
    ASSERT_TRUE(ProducerWaits(*board));
    EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);
    reader.join();
    // What had come is delivered as it came; all-or-nothing gets nothing.
    EXPECT_EQ(read.status, timeout > 0 ? 0u : 1460u);
    EXPECT_EQ(read.scans, timeout > 0 ? 256u : 0u);
  }
}

// A ring that cannot be had (here: the process may not grow by a gigabyte) fails the start with
// nothing left in the slot: the next start and the end behave.
TEST_F(AdcRingTest, RingThatCannotBeHadLeavesTheSlotIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve the address space such a limit takes away";
#else
  auto board = Open(kAdc16);
  sim::StepStream(*board, true);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit tight{static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256u << 20), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const uint32_t status = ADC_BulkContinuousRingStart(0, 0x40000000, 0);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(status, 1359u);
  EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);
  EXPECT_EQ(Dev(0).ADCContBufWorker, nullptr);
  EXPECT_EQ(Dev(0).pRingAcqData, nullptr);
  EXPECT_TRUE(board->Log().empty());
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
  ASSERT_EQ(ADC_BulkContinuousRingStart(0, 8192, 0), 0u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
#endif
}

TEST_F(AdcRingTest, ReadDataRefusals) {
  auto board = Open(kAdc64);
  std::vector<uint8_t> block = CallerBlock(0, 3, 0);
  EXPECT_EQ(ReadScans(block, 1, 0).status, 50u);  // never started

  Recorder recorder(0, *board);
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 1024, 2, 0, &Recorder::Callback), 0u);
  EXPECT_EQ(ReadScans(block, 1, 0).status, 50u);  // a callback acquisition has no ring
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);

  sim::StepStream(*board, true);
  ASSERT_EQ(ADC_BulkContinuousRingStart(0, 8192, 0), 0u);
  uint32_t scans = 0;
  EXPECT_EQ(ADC_ReadData(0, nullptr, &scans, nullptr, 0), 0u);  // nothing wanted: nothing looked at
  scans = 1;
  double volts[8] = {};
  EXPECT_EQ(ADC_ReadData(0, block.data(), nullptr, volts, 0), 1359u);
  EXPECT_EQ(ADC_ReadData(0, nullptr, &scans, volts, 0), 1359u);
  EXPECT_EQ(ADC_ReadData(0, block.data(), &scans, nullptr, 0), 1359u);
  EXPECT_EQ(ADC_ReadData(0, block.data(), &scans, volts, std::nan("")), 87u);
  // Channels the board lacks: their range bytes and scans do not exist.
  for (const auto& limits : {std::pair{0u, 64u}, std::pair{70u, 3u}, std::pair{255u, 255u}}) {
    std::vector<uint8_t> beyond = CallerBlock(limits.first, limits.second, 0);
    EXPECT_EQ(ADC_ReadData(0, beyond.data(), &scans, volts, 0), 87u);
  }
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  EXPECT_EQ(ReadScans(block, 1, 0).status, 50u);  // ended

  Reopen(kImmediateInputs);
  EXPECT_EQ(ADC_BulkContinuousRingStart(0, 8192, 0), 1349u);
  EXPECT_EQ(ADC_ReadData(0, block.data(), &scans, volts, 0), 1349u);
}

// ---- the one-call start

class FullStartRingTest : public AdcRingTest {
 protected:
  static uint32_t FullStart(std::vector<uint8_t>& block, double* pHz, const char* calFile = nullptr,
                            uint32_t room = 0) {
    uint32_t size = room != 0 ? room : static_cast<uint32_t>(block.size());
    return ADC_FullStartRing(0, block.data(), &size, calFile, pHz, 8192, 0);
  }
};

// Conversions the board starts by itself: the block goes to the board and the ring starts; no
// counter request is made and the rate is not looked at. A board without calibration memory
// goes on uncalibrated.
TEST_F(FullStartRingTest, WithoutCounterPacing) {
  auto board = Open(kAdc16);
  sim::StepStream(*board, true);
  With(*board, [](sim::AnalogInput& a) { a.tableRam = false; });
  std::vector<uint8_t> block = CallerBlock(2, 5, 3, 2);
  uint32_t size = 64;
  ASSERT_EQ(ADC_FullStartRing(0, block.data(), &size, ":AUTO:", nullptr, 8192, 0), 0u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(Block(*board), block);
  std::vector<uint8_t> requests;
  for (const LogEntry& e : Controls(*board)) requests.push_back(e.setup.request);
  EXPECT_EQ(requests, (std::vector<uint8_t>{0xBE, 0xBA, 0xBC}));
  EXPECT_EQ(Controls(*board, 0xBC)[0].data, kStartCommand);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// The calibration is loaded before the ring starts; a calibration that fails is the answer and
// nothing starts.
TEST_F(FullStartRingTest, CalibrationBeforeTheRing) {
  auto board = Open(kAdc16);
  sim::StepStream(*board, true);
  std::vector<uint8_t> block = CallerBlock(0, 3, 0);
  uint32_t size = 20;
  ASSERT_EQ(ADC_FullStartRing(0, block.data(), &size, ":1TO1:", nullptr, 8192, 0), 0u);
  EXPECT_FALSE(With(*board, [](sim::AnalogInput& a) { return a.calibration[0].empty(); }));
  EXPECT_EQ(Stream(*board).starts, 1u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);

  EXPECT_EQ(ADC_FullStartRing(0, block.data(), &size, ":NOSUCH:", nullptr, 8192, 0), 126u);
  EXPECT_EQ(Stream(*board).starts, 1u);
  EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);
}

// Counter-paced conversions: the clock is stopped, the board configured, the ring started and
// then the clock started at the rate, which is written back.
TEST_F(FullStartRingTest, CounterPacedStartsTheClockLast) {
  auto board = Open(kAdc16);
  sim::StepStream(*board, true);
  std::vector<uint8_t> block = CallerBlock(0, 3, 0, 0, kCounterStart);
  double hz = 1000;
  ASSERT_EQ(FullStart(block, &hz), 0u);
  EXPECT_EQ(hz, 1000.0);
  std::vector<uint8_t> requests;
  for (const LogEntry& e : Controls(*board)) requests.push_back(e.setup.request);
  EXPECT_EQ(requests, (std::vector<uint8_t>{0x21, 0x21, 0xBE, 0xBC, 0x23, 0x23}));
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
}

// A clock that cannot start ends the ring it started and answers the clock's status.
TEST_F(FullStartRingTest, ClockFailureEndsTheRing) {
  auto board = Open(kAdc16);
  std::vector<uint8_t> block = CallerBlock(0, 3, 0, 0, kCounterStart);
  double hz = 1e-9;  // below what the two counters can divide to
  EXPECT_EQ(FullStart(block, &hz), 13u);
  EXPECT_EQ(hz, 1e-9);
  EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);
  EXPECT_EQ(Dev(0).pRingAcqData, nullptr);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
  const sim::ConverterStream stream = Stream(*board);
  EXPECT_EQ(stream.starts, 1u);
  EXPECT_EQ(stream.stops, 1u);
}

TEST_F(FullStartRingTest, Refusals) {
  auto board = Open(kAdc16);
  std::vector<uint8_t> block = CallerBlock(0, 3, 0, 0, kCounterStart);
  double hz = 1000;
  // Counter-paced without a rate: refused before anything reaches the board.
  EXPECT_EQ(FullStart(block, nullptr), 87u);
  uint32_t size = 19;
  EXPECT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &hz, 8192, 0), 122u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(ADC_FullStartRing(0, block.data(), nullptr, nullptr, &hz, 8192, 0), 1359u);
  EXPECT_EQ(ADC_FullStartRing(0, nullptr, &size, nullptr, &hz, 8192, 0), 87u);
  EXPECT_TRUE(Controls(*board).empty());
  // A ring the start refuses: the block is on the board, the clock stays stopped.
  EXPECT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &hz, 4000, 0), 1784u);
  EXPECT_EQ(Block(*board), block);
  EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);

  Reopen(kNoAnalogInput);
  EXPECT_EQ(ADC_FullStartRing(0, block.data(), &size, nullptr, &hz, 8192, 0), 1349u);
}

}  // namespace
}  // namespace vortaq::test
