// Bulk capture and fast scans against the simulated converter: the arming, the worker's reads
// into the caller's buffer, polling and aborting, the busy answers, and the fast scans' blocks,
// counter start and time-out. Every wait is bounded; run under ThreadSanitizer and
// AddressSanitizer too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "adc.h"
#include "adc_fixture.h"
#include "platform/sim/board_counters.h"

namespace vortaq::test {
namespace {

using sim::Driver;
using sim::Fault;
using sim::LogEntry;

class AdcBulkTest : public AnalogInputTest {
 protected:
  // Polls until the capture has finished (bounded): the status and the bytes left.
  static std::pair<uint32_t, uint32_t> PollUntilDone() {
    uint32_t status = 0;
    uint32_t left = 0xFFFFFFFF;
    Eventually([&] {
      left = 0xFFFFFFFF;
      status = ADC_BulkPoll(0, &left);
      return status != 0 || left == 0;
    });
    return {status, left};
  }

  static bool Armed(sim::Board& board) {
    return With(board, [](sim::AnalogInput& a) { return a.armed != 0; });
  }
};

// A capture of 20 samples read in reads of 8 bytes, the third of them held: the count goes
// down as the reads come, and the buffer receives the samples exactly as the board sent them.
TEST_F(AdcBulkTest, CaptureCountsDownAndDelivers) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = Reopen(kAdc16, driver);
    SetScan(*board, 0, 3, 1);
    With(*board, [](sim::AnalogInput& a) {
      a.maxBytesPerRead = 8;
      for (uint16_t c = 0; c < 4; ++c)
        for (uint16_t k = 0; k < 6; ++k) a.script[c].push_back(static_cast<uint16_t>(100 * c + k));
    });
    board->InjectFault({.match = {.endpoint = 0x86}, .action = Fault::Action::Stall, .skip = 2});
    std::vector<uint16_t> samples(21, 0xEEEE);

    ASSERT_EQ(ADC_BulkAcquire(0, 40, samples.data()), 0u);
    auto arm = Controls(*board, 0xBC);
    ASSERT_EQ(arm.size(), 1u);
    ExpectSetup(arm[0], 0x40, 0xBC, 0, 20);
    EXPECT_EQ(arm[0].data, (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00}));
    uint32_t left = 0;
    EXPECT_EQ(ADC_BulkPoll(0, &left), 0u);
    EXPECT_EQ(left, 40u);  // nothing has started the conversions yet

    ASSERT_TRUE(sim::ReleaseStart(*board));
    ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));
    EXPECT_EQ(ADC_BulkPoll(0, &left), 0u);
    EXPECT_EQ(left, 24u);
    board->ReleaseStalls();
    EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
    for (uint32_t s = 0; s < 20; ++s) {
      const uint32_t channel = s / 2 % 4;
      const uint32_t conversion = s / 8 * 2 + s % 2;
      EXPECT_EQ(samples[s], 100 * channel + conversion) << "sample " << s;
    }
    EXPECT_EQ(samples[20], 0xEEEE);
    EXPECT_EQ(ADC_BulkAbort(0), 0u);  // finished: nothing to stop
  }
}

// Reads of at most StreamingBlockSize bytes; a sample count above 65535 travels in wValue and
// wIndex.
TEST_F(AdcBulkTest, LargeCaptureInChunks) {
  auto board = Open(kAdc64);
  SetScan(*board, 0, 63, 0);
  With(*board, [](sim::AnalogInput& a) { a.startOnArm = true; });
  const uint32_t bytes = 0x40004;
  std::vector<uint16_t> samples(bytes / 2);
  ASSERT_EQ(ADC_BulkAcquire(0, bytes, samples.data()), 0u);
  EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
  auto arm = Controls(*board, 0xBC);
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0].setup.value, 2);
  EXPECT_EQ(arm[0].setup.index, 2);
  uint32_t total = 0;
  for (const LogEntry& read : BulkReads(*board)) {
    EXPECT_LE(read.requested, 0x7C00u);
    total += static_cast<uint32_t>(read.data.size());
  }
  EXPECT_EQ(total, bytes);
}

// A capture longer than the million samples the simulated converter makes at its start: the
// rest are made as they are read, and the scans run on across that point unchanged.
TEST_F(AdcBulkTest, ACaptureBeyondTheConvertersFirstMillionSamples) {
  auto board = Open(kAdc16);
  SetScan(*board, 2, 6, 1);
  With(*board, [](sim::AnalogInput& a) {
    a.startOnArm = true;
    a.volts = {0, 0, 1.0, -2.0, 3.0, -4.0, 5.0};
  });
  const uint32_t period = 5 * 2;  // channels 2-6, two conversions each
  std::vector<uint16_t> samples((1u << 20) + 3 * period + 4, 0xEEEE);
  ASSERT_EQ(ADC_BulkAcquire(0, static_cast<uint32_t>(2 * samples.size()), samples.data()), 0u);
  ASSERT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
  // The first scan's first conversion shows what the multiplexer held before the run.
  for (std::size_t s = 2 * period; s < samples.size(); ++s)
    if (samples[s] != samples[s - period]) FAIL() << "sample " << s << " breaks the scan's period";
  EXPECT_NE(samples[1], samples[3]);  // the channels differ
}

// A capture of four channels on +-5 V, paced by counter 2 of block 0 and read by the layout of
// its samples (scan after scan, each channel oversampling + 1 times): the first sample of each
// channel after the multiplexer moved is the voltage of the channel before it, the others the
// channel's own. Dropping the first, as the scans do, reads each channel's voltage; with
// oversampling 0 every sample is its neighbour's, and none stays frozen.
TEST_F(AdcBulkTest, ACaptureAveragedByItsLayoutReadsEachChannelsVoltage) {
  const double volts[4] = {1.25, -2.5, 0.625, 4.375};
  constexpr uint32_t kScans = 8;
  constexpr double kOneCount = 10.0 / 65536;
  auto toVolts = [](double meanCount) { return (2 * meanCount / 65536 - 1) * 5; };  // range code 3
  for (const uint8_t oversample : {0, 3}) {
    SCOPED_TRACE("oversampling " + std::to_string(oversample));
    auto board = Reopen(kAdc16, Driver::CyUSB);
    for (uint32_t c = 0; c < 4; ++c) SetVolts(*board, c, volts[c]);
    uint8_t codes[16];
    std::fill(std::begin(codes), std::end(codes), uint8_t{3});
    ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
    ASSERT_EQ(ADC_SetScanLimits(0, 0, 3), 0u);
    ASSERT_EQ(ADC_SetOversample(0, oversample), 0u);
    ASSERT_EQ(ADC_ADMode(0, 5, 0), 0u);  // each edge of counter 2 starts a scan

    const uint32_t perChannel = oversample + 1u;
    std::vector<uint16_t> samples(kScans * 4 * perChannel);
    ASSERT_EQ(ADC_BulkAcquire(0, static_cast<uint32_t>(2 * samples.size()), samples.data()), 0u);
    double hz = 1000;
    ASSERT_EQ(CTR_StartOutputFreq(0, 0, &hz), 0u);
    ASSERT_EQ(PollUntilDone(), std::make_pair(0u, 0u));

    for (uint32_t c = 0; c < 4; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      double sum = 0;
      for (uint32_t scan = 0; scan < kScans; ++scan) {
        const std::size_t first = (scan * 4 + c) * perChannel;
        // The very first sample follows the multiplexer's channel 0 at power-on.
        if (scan > 0 || c > 0) {
          EXPECT_NEAR(toVolts(samples[first]), volts[(c + 3) % 4], kOneCount);
        }
        for (uint32_t k = 1; k < perChannel; ++k) sum += samples[first + k];
      }
      if (oversample > 0) {
        EXPECT_NEAR(toVolts(sum / (kScans * oversample)), volts[c], kOneCount);
      }
    }
  }
}

// The recipe of the header and docs/blocks.md for a capture paced by counter 2 of block 0 (the
// trigger byte already set), step by step: counter 2's output low, the arming, the counter at
// `hz`, the poll given up after the capture's time at that rate (`scans` of trigger byte 5) and
// a second, the stop. True when the capture completed.
bool CaptureByTheRecipe(uint32_t device, std::vector<uint16_t>& samples, double hz, uint32_t scans) {
  const auto bytes = static_cast<uint32_t>(2 * samples.size());
  const double seconds = scans / hz + 1.0;
  if (CTR_8254Mode(device, 0, 2, 0) != 0) return false;
  if (ADC_BulkAcquire(device, bytes, samples.data()) != 0) return false;
  if (CTR_StartOutputFreq(device, 0, &hz) != 0) return false;
  uint32_t status = 0;
  uint32_t left = bytes;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while ((status = ADC_BulkPoll(device, &left)) == 0 && left != 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (status == 0 && left != 0) ADC_BulkAbort(device);
  double stop = 0;
  CTR_StartOutputFreq(device, 0, &stop);
  return status == 0 && left == 0;
}

// The documented recipe, followed twice on one board, completes both captures, and each holds
// the scans of the channels' voltages.
TEST_F(AdcBulkTest, TheDocumentedCaptureRecipeWorksAgainAndAgain) {
  const double volts[4] = {1.25, -2.5, 0.625, 4.375};
  auto board = Open(kAdc16);
  for (uint32_t c = 0; c < 4; ++c) SetVolts(*board, c, volts[c]);
  uint8_t codes[16];
  std::fill(std::begin(codes), std::end(codes), uint8_t{3});
  ASSERT_EQ(ADC_RangeAll(0, codes, 0), 0u);
  ASSERT_EQ(ADC_SetScanLimits(0, 0, 3), 0u);
  ASSERT_EQ(ADC_SetOversample(0, 1), 0u);
  ASSERT_EQ(ADC_ADMode(0, 5, 0), 0u);
  std::vector<uint16_t> captures[2];
  for (int capture = 0; capture < 2; ++capture) {
    SCOPED_TRACE("capture " + std::to_string(capture + 1));
    constexpr uint32_t kScans = 100;
    captures[capture].assign(kScans * 4 * 2, 0xEEEE);  // 4 channels, 2 conversions each
    ASSERT_TRUE(CaptureByTheRecipe(0, captures[capture], 1000, kScans));
  }
  // Only the very first sample differs: the multiplexer came to channel 0 from channel 0 at
  // power-on, and from channel 3 after the first capture.
  EXPECT_TRUE(std::equal(captures[0].begin() + 1, captures[0].end(), captures[1].begin() + 1));
  EXPECT_EQ(captures[1][0], sim::CountsForVolts(volts[3], 3));
  EXPECT_EQ(captures[1][1], sim::CountsForVolts(volts[0], 3));
}

// An abort ends a capture whose samples never come: its pending read is cancelled, polls and
// aborts then answer 995, and a new capture is accepted.
TEST_F(AdcBulkTest, AbortEndsAWaitingCapture) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = Reopen(kAdc16, driver);
    SetScan(*board, 0, 0, 1);
    std::vector<uint16_t> samples(8);
    ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
    ASSERT_TRUE(Eventually([&] { return board->WaitingReads() == 1; }));
    EXPECT_EQ(ADC_BulkAbort(0), 0u);
    uint32_t left = 0xAAAA;
    EXPECT_EQ(ADC_BulkPoll(0, &left), 995u);
    EXPECT_EQ(left, 0xAAAAu);
    EXPECT_EQ(ADC_BulkAbort(0), 995u);

    ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
    ASSERT_TRUE(sim::ReleaseStart(*board));
    EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
  }
}

// An abort meets the worker wherever it is (before a read, in one the board answers, copying,
// or in one the board holds) and returns once the worker has ended, every time; the worker
// gives its CyUSB handle back.
TEST_F(AdcBulkTest, AnAbortEndsTheWorkerWhereverItMeetsIt) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = Reopen(kAdc16, driver);
    SetScan(*board, 0, 0, 1);
    With(*board, [](sim::AnalogInput& a) { a.maxBytesPerRead = 4; });
    std::vector<uint16_t> samples(64);
    for (uint32_t round = 0; round < 30; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // 32 reads of 4 bytes: the board holds the one after the first round % 10.
      board->ClearFaults();
      board->InjectFault({.match = {.endpoint = 0x86}, .action = Fault::Action::Stall, .skip = round % 10});
      ASSERT_EQ(ADC_BulkAcquire(0, 128, samples.data()), 0u);
      ASSERT_TRUE(sim::ReleaseStart(*board));
      auto abort = std::async(std::launch::async, [] { return ADC_BulkAbort(0); });
      ASSERT_EQ(abort.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the abort waits";
      EXPECT_EQ(abort.get(), 0u);
      uint32_t left = 0;
      EXPECT_EQ(ADC_BulkPoll(0, &left), 995u);
    }
    EXPECT_EQ(board->StalledTransfers(), 0u);
    EXPECT_EQ(Dev(0).HandleTable.size(), 1u);
  }
}

// A close of the device ends a capture, also when the board holds the worker's read: the
// worker ends by itself, and once the board is bound again a new capture runs. The close comes
// first to a read that waits, then at any point of running captures.
TEST_F(AdcBulkTest, ACloseEndsTheCapture) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    auto board = Reopen(kAdc16, driver);
    SetScan(*board, 0, 0, 1);
    // The close has ended the capture and taken it out of the slot by the time it returns.
    auto ended = [] { return Dev(0).ADCWorker == nullptr; };
    std::vector<uint16_t> samples(64);
    ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
    ASSERT_TRUE(Eventually([&] { return board->WaitingReads() == 1; }));
    ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
    ASSERT_TRUE(ended()) << "the capture still reads";
    EXPECT_EQ(board->WaitingReads(), 0u);

    With(*board, [](sim::AnalogInput& a) {
      a.startOnArm = true;
      a.maxBytesPerRead = 2;
    });
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Scan();
      ASSERT_EQ(ADC_BulkAcquire(0, 128, samples.data()), 0u);
      ASSERT_EQ(VORTAQ_CloseDevice(0), 0u);
      ASSERT_TRUE(ended()) << "the capture still reads";
    }
    Scan();
    ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
    EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
  }
}

TEST_F(AdcBulkTest, FailedReadIsTheCapturesResult) {
  auto board = Open(kAdc16);
  board->InjectFault({.match = {.endpoint = 0x86}, .action = Fault::Action::Fail, .error = 121});
  std::vector<uint16_t> samples(8);
  ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
  EXPECT_EQ(PollUntilDone().first, 121u);
  EXPECT_EQ(ADC_BulkAbort(0), 121u);

  // A buffer the worker cannot write ends the capture with 998.
  ASSERT_EQ(ADC_BulkAcquire(0, 16, nullptr), 0u);
  ASSERT_TRUE(sim::ReleaseStart(*board));
  EXPECT_EQ(PollUntilDone().first, 998u);
}

// While a capture reads, another capture, a software start, a scan and a fast scan answer 4
// and send nothing.
TEST_F(AdcBulkTest, BusyWhileACaptureReads) {
  auto board = Open(kAdc16);
  ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
  std::vector<uint16_t> samples(8);
  ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
  board->ClearLog();
  uint16_t word = 0x5555;
  double volts[16] = {};
  EXPECT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 4u);
  EXPECT_EQ(ADC_GetImmediate(0, 0, &word), 4u);
  EXPECT_EQ(word, 0x5555);
  EXPECT_EQ(ADC_GetScan(0, samples.data()), 4u);
  EXPECT_EQ(ADC_GetTrigScanV(0, volts, 1), 4u);
  EXPECT_EQ(ADC_GetFastITScanV(0, volts), 4u);
  EXPECT_TRUE(Controls(*board).empty());
  EXPECT_EQ(ADC_BulkAbort(0), 0u);
}

TEST_F(AdcBulkTest, RefusedCaptures) {
  auto board = Open(kAdc16);
  std::vector<uint16_t> samples(8);
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(0, &left), 2u);  // no capture yet
  EXPECT_EQ(ADC_BulkAbort(0), 2u);
  EXPECT_EQ(ADC_BulkAcquire(0, 15, samples.data()), 87u);
  EXPECT_EQ(ADC_BulkAcquire(0, 0x80000000u, samples.data()), 87u);
  EXPECT_TRUE(Controls(*board).empty());
  // A failed arming starts nothing: the worker would wait for samples that cannot come.
  board->InjectFault({.match = {.request = 0xBC}, .action = Fault::Action::Fail, .error = 121});
  EXPECT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 121u);
  EXPECT_EQ(ADC_BulkPoll(0, &left), 2u);

  Reopen(kImmediateInputs);
  EXPECT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 1349u);
  EXPECT_EQ(ADC_BulkPoll(0, &left), 1349u);
  EXPECT_EQ(ADC_BulkAbort(0), 1349u);
}

// On a CyUSB board each thread transfers through a handle of its own: the library's short-lived
// threads (a capture's worker, a scan's time-out start) give theirs back when they end.
TEST_F(AdcBulkTest, LibraryThreadsGiveTheirHandlesBack) {
  auto board = Open(kAdc16, Driver::CyUSB);
  ASSERT_EQ(Dev(0).HandleTable.size(), 1u);  // the test's own thread
  With(*board, [](sim::AnalogInput& a) { a.startOnArm = true; });
  std::vector<uint16_t> samples(8);
  for (int capture = 0; capture < 3; ++capture) {
    ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
    ASSERT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
  }
  With(*board, [](sim::AnalogInput& a) { a.startOnArm = false; });
  SetScan(*board, 0, 0, 1, kCounterStart);
  double volts[1] = {};
  ASSERT_EQ(ADC_GetTrigScanV(0, volts, 1), 1460u);
  EXPECT_EQ(Dev(0).HandleTable.size(), 1u);
  EXPECT_EQ(Bus().OpenHandles(), 1u);
}

// ---- fast scans

// The caller's block on a 64-channel board: ranges 0-1 V, calibration source 3, trigger 0x12,
// channels 5-9, oversample 0.
void SetCallersBlock(sim::Board& board) {
  sim::WithAnalogInput(board, [](sim::AnalogInput& a) {
    std::fill(a.config.begin(), a.config.begin() + 16, 6);
    a.config[16] = 3;
    a.config[17] = 0x12;
    a.config[18] = 0x95;
    a.config[19] = 0;
    if (a.config.size() > 20) a.config[20] = 0;
  });
}

// Every channel c of a fast scan converts to 60000 (settling), then 3n, 6n and 9n with
// n = c + 1: samples 1-3 average to 6n, sample 3 alone is 9n, sample 1 alone 3n.
void ScriptFastScan(sim::Board& board, uint32_t channels) {
  sim::WithAnalogInput(board, [&](sim::AnalogInput& a) {
    for (uint32_t c = 0; c < channels; ++c) {
      const auto n = static_cast<uint16_t>(c + 1);
      a.script[c] = {60000, uint16_t(3 * n), uint16_t(6 * n), uint16_t(9 * n)};
    }
  });
}

TEST_F(AdcBulkTest, ITFastScanPreparesScansAndResets) {
  auto board = Open(kAdc64);
  SetCallersBlock(*board);
  const std::vector<uint8_t> callers = Block(*board);

  ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
  std::vector<uint8_t> working = callers;
  working[16] = 0;
  working[17] = 0x15;  // counter start and scan; bit 4 carried over
  working[18] = 0xF0;  // channels 0-63
  working[20] = 0x30;
  working[19] = 3;
  EXPECT_EQ(Block(*board), working);
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.request, 0xD2);
  EXPECT_EQ(log[1].setup.request, 0xBE);
  ExpectSetup(log[2], 0x40, 0xD4, 0x1E, 0);
  EXPECT_EQ(log[2].data, std::vector<uint8_t>{1});

  for (int scanNumber = 0; scanNumber < 2; ++scanNumber) {
    SCOPED_TRACE("scan " + std::to_string(scanNumber));
    board->ClearLog();
    ScriptFastScan(*board, 64);
    std::vector<double> volts(65, -1.0);
    ASSERT_EQ(ADC_GetFastITScanV(0, volts.data()), 0u);
    // Range group 0 (channels 0-3) takes sample 3 alone, the others samples 1-3.
    for (uint32_t c = 0; c < 64; ++c) EXPECT_EQ(volts[c], (c < 4 ? 9.0 : 6.0) * (c + 1) / 65536) << "channel " << c;
    EXPECT_EQ(volts[64], -1.0);
    // Nothing is read from the board before a scan; the counter pulse starts it.
    log = Controls(*board);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].setup.request, 0xBC);
    EXPECT_EQ(log[0].setup.index, 256);
    EXPECT_EQ(log[1].setup.request, 0x21);
    EXPECT_EQ(log[1].setup.value, 0xB000);  // counter 2 of block 0, mode 0: output low
    EXPECT_EQ(log[2].setup.request, 0x21);
    EXPECT_EQ(log[2].setup.value, 0xB200);  // mode 1: output high, the start
  }

  board->ClearLog();
  ASSERT_EQ(ADC_ResetFastITScanV(0), 0u);
  EXPECT_EQ(Block(*board), callers);
  log = Controls(*board);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.request, 0xBE);
  EXPECT_EQ(log[1].setup.request, 0xD4);
  EXPECT_EQ(log[1].data, std::vector<uint8_t>{0});
  EXPECT_EQ(With(*board, [](sim::AnalogInput& a) { return a.fastScanSwitch; }), 0);
}

TEST_F(AdcBulkTest, ITScanInOneCall) {
  auto board = Open(kAdc16);
  SetCallersBlock(*board);
  const std::vector<uint8_t> callers = Block(*board);
  ScriptFastScan(*board, 16);
  std::vector<double> volts(16);
  ASSERT_EQ(ADC_GetITScanV(0, volts.data()), 0u);
  // A range byte per channel: range group 0 is channel 0 alone.
  EXPECT_EQ(volts[0], 9.0 / 65536);
  for (uint32_t c = 1; c < 16; ++c) EXPECT_EQ(volts[c], 6.0 * (c + 1) / 65536) << "channel " << c;
  EXPECT_EQ(Block(*board), callers);
}

TEST_F(AdcBulkTest, ITChannelsAndPreconditions) {
  auto board = Open(kAdc64);
  double volts[64] = {};
  EXPECT_EQ(ADC_ResetFastITScanV(0), 122u);
  EXPECT_EQ(ADC_ZEL_ResetFastScanV(0), 122u);
  EXPECT_EQ(ADC_SetFastITScanVChannels(0, 8), 21u);
  EXPECT_EQ(ADC_GetFastITScanV(0, volts), 1359u);
  EXPECT_EQ(ADC_ZEL_GetFastScanV(0, volts), 1359u);
  EXPECT_TRUE(Controls(*board).empty());

  ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
  struct Case {
    uint32_t channels;
    uint32_t status;
    uint8_t limits, high;
  };
  const Case cases[] = {{5, 0, 0x40, 0x00}, {100, 0, 0xF0, 0x30}, {17, 0, 0x00, 0x10}, {0, 87, 0x00, 0x10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    EXPECT_EQ(ADC_SetFastITScanVChannels(0, c.channels), c.status);
    EXPECT_EQ(Block(*board)[18], c.limits);
    EXPECT_EQ(Block(*board)[20], c.high);
  }

  Reopen(kImmediateInputs);
  EXPECT_EQ(ADC_InitFastITScanV(0), 1349u);
  EXPECT_EQ(ADC_ZEL_InitFastScanV(0), 1349u);
  EXPECT_EQ(ADC_GetITScanV(0, volts), 1349u);
}

// A preparation whose block write or switch fails gives the board its own block back; one
// whose read fails keeps nothing, so a later reset has nothing to write back.
TEST_F(AdcBulkTest, FailedPreparation) {
  struct Case {
    const char* name;
    Fault fault;
    std::vector<uint8_t> requests;
  };
  const Case cases[] = {
      {"block write", {.match = {.request = 0xBE}, .action = Fault::Action::Fail, .error = 121}, {0xD2, 0xBE, 0xBE}},
      {"switch", {.match = {.request = 0xD4}, .action = Fault::Action::Fail, .error = 121}, {0xD2, 0xBE, 0xD4, 0xBE}},
      {"block read", {.match = {.request = 0xD2}, .action = Fault::Action::Fail, .error = 121}, {0xD2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(kAdc64);
    SetCallersBlock(*board);
    const std::vector<uint8_t> callers = Block(*board);
    board->InjectFault(c.fault);
    EXPECT_EQ(ADC_InitFastITScanV(0), 121u);
    std::vector<uint8_t> requests;
    for (const LogEntry& e : Controls(*board)) requests.push_back(e.setup.request);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(Block(*board), callers);
    EXPECT_EQ(ADC_ResetFastITScanV(0), c.requests.size() == 1 ? 122u : 0u);
  }
}

// The ZEL scans keep the caller's channels and start when the application's counter 2 rises.
TEST_F(AdcBulkTest, ZELFastScanStartsOnTheApplicationsCounter) {
  auto board = Open(kAdc64);
  SetCallersBlock(*board);
  const std::vector<uint8_t> callers = Block(*board);
  ASSERT_EQ(ADC_ZEL_InitFastScanV(0), 0u);
  std::vector<uint8_t> working = Block(*board);
  EXPECT_EQ(working[16], 0);
  EXPECT_EQ(working[17], 0x15);
  EXPECT_EQ(working[18], 0x95);  // channels 5-9 as the caller set them
  EXPECT_EQ(working[19], 1);
  EXPECT_TRUE(Controls(*board, 0xD4).empty());

  ScriptFastScan(*board, 10);
  std::thread counter([&] {
    if (!Eventually([&] { return Armed(*board); })) return;
    CTR_8254Mode(0, 0, 2, 0);
    CTR_8254ModeLoad(0, 0, 2, 3, 100);  // a square wave: its output rises
  });
  std::vector<double> volts(10, -1.0);
  EXPECT_EQ(ADC_ZEL_GetFastScanV(0, volts.data()), 0u);
  counter.join();
  EXPECT_EQ(volts[4], -1.0);
  // Oversample 1: sample 1 of each channel.
  for (uint32_t c = 5; c < 10; ++c) EXPECT_EQ(volts[c], 3.0 * (c + 1) / 65536) << "channel " << c;
  ASSERT_EQ(ADC_ZEL_ResetFastScanV(0), 0u);
  EXPECT_EQ(Block(*board), callers);
  EXPECT_TRUE(Controls(*board, 0xD4).empty());
}

// A fast scan whose start never comes answers 1460 after 1000 ms; its capture goes on into
// memory of its own (a new capture is refused meanwhile) until the samples come.
TEST_F(AdcBulkTest, FastScanWithoutAStartTimesOut) {
  auto board = Open(kAdc16);
  ASSERT_EQ(ADC_ZEL_InitFastScanV(0), 0u);
  {
    std::vector<double> volts(16, -1.0);
    EXPECT_EQ(ADC_ZEL_GetFastScanV(0, volts.data()), 1460u);
    for (double v : volts) EXPECT_EQ(v, -1.0);
  }  // the caller's array is gone
  std::vector<uint16_t> samples(8);
  EXPECT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 4u);
  uint32_t left = 0;
  EXPECT_EQ(ADC_BulkPoll(0, &left), 0u);
  EXPECT_EQ(left, 2u * 2);  // channel 0 twice (oversample 1)
  ASSERT_TRUE(sim::ReleaseStart(*board));
  EXPECT_EQ(PollUntilDone(), std::make_pair(0u, 0u));
  EXPECT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
  EXPECT_EQ(ADC_BulkAbort(0), 0u);
}

}  // namespace
}  // namespace vortaq::test
