// Continuous acquisition against the simulated converter's stream: delivery in production
// order with nothing lost, the pool that grows while the callback lags and its debug counts,
// the end call, the clocked start, transfer failures, a stalled or unplugged board, and the
// refusals. Every wait is bounded; run under ThreadSanitizer and AddressSanitizer too.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adc_continuous.h"
#include "cont_fixture.h"

namespace vortaq::test {
namespace {

constexpr uint32_t kBuffer = 1024;  // bytes per pool buffer in most tests
// Streams that run freely in a test are paced, so that the boards' logs stay small.
constexpr uint64_t kTestPace = 20'000'000;

class AdcContinuousTest : public ContinuousTest {
 protected:
  static uint32_t Start(Recorder& recorder, uint32_t bufSize = kBuffer, uint32_t baseCount = 2) {
    return ADC_BulkContinuousCallbackStart(0, bufSize, baseCount, recorder.Context(), &Recorder::Callback);
  }
};

// A callback held at a gate while the step-mode board delivers buffer after buffer: the pool
// grows by one buffer per transfer that finds none free, flagged 4; the debug counts add up to
// the pool; once the gate opens every buffer arrives in order, and the end call comes last.
TEST_F(AdcContinuousTest, DeliversInOrderWhileThePoolGrows) {
  OnBothDrivers(kAdc16, [&](BoardPtr board) {
    sim::StepStream(*board, true);
    Recorder recorder(1, *board);
    recorder.CloseGate();
    ASSERT_EQ(Start(recorder), 0u);
    ASSERT_TRUE(ProducerWaits(*board));
    EXPECT_EQ(Debug().Size(), 2u);

    // The first buffer reaches the callback and stays there; four more are filled meanwhile.
    sim::ReleaseStreamReads(*board, 1);
    ASSERT_TRUE(recorder.WaitAtGate());
    sim::ReleaseStreamReads(*board, 4);
    ASSERT_TRUE(Eventually([&] { return Debug().gotDatas == 4; }));
    ASSERT_TRUE(ProducerWaits(*board));
    const Pool grown = Debug();
    EXPECT_EQ(grown.blanks, 0u);
    EXPECT_EQ(grown.accessings, 2u);  // one in the callback, one in the producer's read
    EXPECT_EQ(grown.Size(), 6u);      // 2 of the pool, 4 added

    // One transfer at a time, so that buffers are back in the pool before the producer needs one.
    recorder.OpenGate();
    ASSERT_TRUE(recorder.WaitForWords(5 * kBuffer / 2));
    for (uint32_t read = 6; read <= 15; ++read) {
      sim::ReleaseStreamReads(*board, 1);
      ASSERT_TRUE(recorder.WaitForWords(read * kBuffer / 2));
    }
    EXPECT_EQ(Debug().Size(), 6u);  // returned buffers serve the later transfers
    uint32_t ioStatus = 0xAAAA;
    EXPECT_EQ(Within(*board, [&] { return ADC_BulkContinuousEnd(0, &ioStatus); }), 0u);
    EXPECT_EQ(ioStatus, 0u);

    const sim::StreamChecker checker = recorder.Checker();
    EXPECT_TRUE(checker.Intact()) << checker.lost() << " lost, " << checker.duplicated() << " duplicated, "
                                  << checker.reordered() << " reordered";
    EXPECT_EQ(checker.received(), 15u * kBuffer / 2);
    // Flag 4 exactly on the buffers added to the pool: their first delivery, and only theirs.
    std::set<const void*> seen;
    std::vector<uint32_t> flags;
    for (const ContCall& call : recorder.Calls()) {
      if (call.flags == VORTAQ_CONT_END_CALL) continue;
      EXPECT_EQ(call.size, kBuffer);
      const bool added = call.flags == VORTAQ_CONT_ADDED_BUFFER;
      EXPECT_EQ(added, seen.insert(call.buffer).second && seen.size() > 2) << "delivery " << flags.size();
      flags.push_back(call.flags);
    }
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(flags.begin(), flags.begin() + 6), (std::vector<uint32_t>{0, 0, 4, 4, 4, 4}));
    recorder.ExpectOneEndCallLast();
    Pool after;
    EXPECT_EQ(ADC_BulkContinuousDebug(0, &after.blanks, &after.accessings, &after.gotDatas), 38u);
  });
}

// The requests of a stream's life: the start command, one read of the whole buffer per
// transfer, and at the end the stop command and the bytes-left query.
TEST_F(AdcContinuousTest, StartAndEndRequests) {
  auto board = Open(kAdc16);
  sim::StepStream(*board, true);
  Recorder recorder(0, *board);
  ASSERT_EQ(Start(recorder, 2048, 3), 0u);
  sim::ReleaseStreamReads(*board, 2);
  ASSERT_TRUE(recorder.WaitForCalls(2));
  ASSERT_TRUE(ProducerWaits(*board));
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  recorder.ExpectOneEndCallLast();

  const std::vector<LogEntry> log = board->Log();
  ASSERT_GE(log.size(), 6u);
  ExpectSetup(log[0], 0x40, 0xBC, 0, 0);
  EXPECT_EQ(log[0].data, kStartCommand);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(log[i].kind, LogEntry::Kind::BulkIn);
    EXPECT_EQ(log[i].endpoint, 0x86);
    EXPECT_EQ(log[i].requested, 2048u);
  }
  // The board wrote the stream into the producer's buffers, and its log keeps what moved.
  std::vector<uint8_t> sent;
  sim::AppendStream(sent, sim::kFirstStreamRun, 0, 2 * 2048);
  EXPECT_EQ(log[1].data, std::vector<uint8_t>(sent.begin(), sent.begin() + 2048));
  EXPECT_EQ(log[2].data, std::vector<uint8_t>(sent.begin() + 2048, sent.end()));
  EXPECT_EQ(log[3].error, 995u);  // the read the end cancelled
  const std::vector<LogEntry> controls = Controls(*board);
  ASSERT_EQ(controls.size(), 3u);
  ExpectSetup(controls[1], 0x40, 0xBC, 0, 0);
  EXPECT_EQ(controls[1].data, kStopCommand);
  ExpectSetup(controls[2], 0xC0, 0xBC, 0, 0);
  EXPECT_EQ(controls[2].setup.length, 4);
  const sim::ConverterStream stream = Stream(*board);
  EXPECT_EQ(stream.starts, 1u);
  EXPECT_EQ(stream.stops, 1u);
}

// Short, empty and full transfers, unpaced: what arrives is the stream without a gap, and a
// transfer that moved nothing is not delivered.
TEST_F(AdcContinuousTest, ShortAndEmptyTransfersLoseNothing) {
  auto board = Open(kAdc64, Driver::WinUSB);
  sim::PaceStream(*board, kTestPace);
  const StreamTransfer script[] = {{Kind::Full}, {Kind::Short, 100}, {Kind::Full}, {Kind::Zero}, {Kind::Full}};
  sim::ScriptStreamTransfers(*board, script);
  Recorder recorder(0, *board);
  ASSERT_EQ(Start(recorder, 4096, 4), 0u);
  ASSERT_TRUE(recorder.WaitForWords(200000));
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);

  const sim::StreamChecker checker = recorder.Checker();
  EXPECT_TRUE(checker.Intact());
  const std::vector<ContCall> calls = recorder.Calls();
  ASSERT_GE(calls.size(), 5u);
  // The short transfer leaves its last 100 bytes for the next one; the empty one is skipped.
  EXPECT_EQ(calls[0].size, 4096u);
  EXPECT_EQ(calls[1].size, 3996u);
  EXPECT_EQ(calls[2].size, 100u);
  EXPECT_EQ(calls[3].size, 4096u);
  EXPECT_EQ(calls[4].size, 4096u);
  for (const ContCall& call : calls) EXPECT_NE(call.size == 0, call.flags != VORTAQ_CONT_END_CALL);
  recorder.ExpectOneEndCallLast();
}

// A transfer that fails ends the stream by itself: the buffers before it arrive, then the end
// call; every start answers 4 until the end, which answers 0 with the failure's status; a
// second end answers 38.
TEST_F(AdcContinuousTest, TransferFailureEndsTheStream) {
  OnBothDrivers(kAdc16, [&](BoardPtr board) {
    const StreamTransfer script[] = {{Kind::Full}, {Kind::Full}, {Kind::Full}, {Kind::Fail, 121}};
    sim::ScriptStreamTransfers(*board, script);
    Recorder recorder(2, *board);
    ASSERT_EQ(Start(recorder), 0u);
    ASSERT_TRUE(recorder.WaitForEnd());
    EXPECT_EQ(recorder.Checker().received(), 3u * kBuffer / 2);
    EXPECT_TRUE(recorder.Checker().Intact());
    recorder.ExpectOneEndCallLast();

    std::vector<uint16_t> capture(8);
    double hz = 1000;
    EXPECT_EQ(Start(recorder), 4u);
    EXPECT_EQ(ADC_BulkContinuousCallbackStartClocked(0, kBuffer, 1, 2, &Recorder::Callback, &hz), 4u);
    EXPECT_EQ(ADC_BulkContinuousRingStart(0, 8192, 0), 4u);
    EXPECT_EQ(ADC_BulkAcquire(0, 16, capture.data()), 4u);
    EXPECT_EQ(ADC_GetScan(0, capture.data()), 4u);

    // Start, three good reads, the failed one, the stop command; nothing after the failure.
    const std::vector<LogEntry> log = board->Log();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].data, kStartCommand);
    EXPECT_EQ(log[4].kind, LogEntry::Kind::BulkIn);
    EXPECT_EQ(log[4].error, 121u);
    ExpectSetup(log[5], 0x40, 0xBC, 0, 0);
    EXPECT_EQ(log[5].data, kStopCommand);

    uint32_t ioStatus = 0;
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &ioStatus), 0u);
    EXPECT_EQ(ioStatus, 121u);
    ioStatus = 0xAAAA;
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &ioStatus), 38u);
    EXPECT_EQ(ioStatus, 0xAAAAu);
    EXPECT_EQ(recorder.EndCalls(), 1u);
    EXPECT_EQ(board->Log().size(), 6u);  // the end of a stream that ended sends nothing
  });
}

// A board that stops sending holds the producer in its read: the end cancels it and returns.
TEST_F(AdcContinuousTest, EndReturnsOnAStalledBoard) {
  OnBothDrivers(kAdc16, [&](BoardPtr board) {
    const StreamTransfer script[] = {{Kind::Full}, {Kind::Stall}};
    sim::ScriptStreamTransfers(*board, script);
    Recorder recorder(0, *board);
    ASSERT_EQ(Start(recorder), 0u);
    ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));
    uint32_t ioStatus = 0xAAAA;
    EXPECT_EQ(Within(*board, [&] { return ADC_BulkContinuousEnd(0, &ioStatus); }), 0u);
    EXPECT_EQ(ioStatus, 0u);
    EXPECT_EQ(board->StalledTransfers(), 0u);
    EXPECT_EQ(recorder.Checker().received(), kBuffer / 2u);
    recorder.ExpectOneEndCallLast();
    // The slot is free again.
    ASSERT_EQ(Start(recorder), 0u);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  });
}

// Nothing the board delivered is dropped at the end: the buffer of the read that completes while
// the end stops the producer reaches the callback too, before the end call. Started and ended
// over and over, unpaced with large buffers (where a read is nearly always under way), the
// callback receives exactly what the board produced, in order.
TEST_F(AdcContinuousTest, TheEndDeliversEverythingTheBoardDelivered) {
  OnBothDrivers(kAdc16, [&](BoardPtr board) {
    for (int cycle = 0; cycle < 100; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      Recorder recorder(1, *board);
      ASSERT_EQ(Start(recorder, 65536, 4), 0u);
      ASSERT_TRUE(recorder.WaitForCalls(2));
      ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
      recorder.ExpectOneEndCallLast();
      const sim::StreamChecker checker = recorder.Checker();
      EXPECT_TRUE(checker.Intact());
      ASSERT_EQ(checker.received() * 2, Stream(*board).produced) << "a buffer the board delivered was dropped";
      board->ClearLog();
    }
  });
}

// A board unplugged while it streams: the failed read marks the slot removed and ends the
// stream; the end still stops and frees the workers and answers the removal.
TEST_F(AdcContinuousTest, BoardUnpluggedWhileStreaming) {
  OnBothDrivers(kAdc16, [&](BoardPtr board) {
    sim::PaceStream(*board, kTestPace);
    Recorder recorder(0, *board);
    ASSERT_EQ(Start(recorder), 0u);
    ASSERT_TRUE(recorder.WaitForWords(10000));
    Bus().Unplug(*board);
    ASSERT_TRUE(recorder.WaitForEnd());
    EXPECT_TRUE(recorder.Checker().Intact());
    recorder.ExpectOneEndCallLast();
    uint32_t ioStatus = 0xAAAA;
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &ioStatus), 1617u);
    EXPECT_EQ(ioStatus, 0xAAAAu);
    EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);
    EXPECT_EQ(Dev(0).ADCContBufWorker, nullptr);
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &ioStatus), 1617u);
    EXPECT_EQ(recorder.EndCalls(), 1u);
  });
}

// A pool that starts empty: the first buffers are added (flag 4) until buffers come back; a
// callback that raises on every call still gets every buffer and the end call.
TEST_F(AdcContinuousTest, EmptyPoolAndARaisingCallback) {
  auto board = Open(kAdc16);
  sim::StepStream(*board, true);
  Recorder recorder(3, *board);
  recorder.ThrowFromEveryCall();
  ASSERT_EQ(Start(recorder, 512, 0), 0u);
  for (uint32_t i = 0; i < 6; ++i) {
    // Each buffer is back in the pool before the next transfer is let go: the one buffer in
    // use is the producer's, held by its read waiting at the board.
    ASSERT_TRUE(Eventually([&] { return board->WaitingReads() == 1 && Debug().accessings == 1; }));
    // The callback holds the buffer just filled until the producer reads into another, so the
    // pool holds two buffers from the second call on, whichever thread runs first.
    recorder.CloseGate();
    sim::ReleaseStreamReads(*board, 1);
    ASSERT_TRUE(recorder.WaitAtGate());
    ASSERT_TRUE(ProducerWaits(*board));
    recorder.OpenGate();
    ASSERT_TRUE(recorder.WaitForCalls(i + 1));
  }
  ASSERT_TRUE(ProducerWaits(*board));
  EXPECT_LE(Debug().Size(), 2u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  const std::vector<ContCall> calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 7u);
  std::set<const void*> seen;
  for (std::size_t i = 0; i < 6; ++i) {
    const bool added = calls[i].flags == VORTAQ_CONT_ADDED_BUFFER;
    EXPECT_EQ(added, seen.insert(calls[i].buffer).second) << "call " << i;
  }
  EXPECT_EQ(calls[0].flags, static_cast<uint32_t>(VORTAQ_CONT_ADDED_BUFFER));
  EXPECT_EQ(calls[5].flags, 0u);
  EXPECT_TRUE(recorder.Checker().Intact());
  recorder.ExpectOneEndCallLast();
}

// A callback that ends its own acquisition would wait for itself: the end answers 4 and the
// stream goes on until it is ended from elsewhere.
TEST_F(AdcContinuousTest, CallbackCannotEndItsOwnStream) {
  auto board = Open(kAdc16);
  sim::StepStream(*board, true);
  static std::atomic<uint32_t> answer{0};
  auto endFromCallback = [](uint16_t*, uint32_t, uint32_t Flags, uint32_t) {
    if (Flags != VORTAQ_CONT_END_CALL) answer = ADC_BulkContinuousEnd(0, nullptr);
  };
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, kBuffer, 2, 0, endFromCallback), 0u);
  sim::ReleaseStreamReads(*board, 1);
  ASSERT_TRUE(Eventually([] { return answer.load() != 0; }));
  EXPECT_EQ(answer.load(), 4u);
  Pool pool;
  EXPECT_EQ(ADC_BulkContinuousDebug(0, &pool.blanks, &pool.accessings, &pool.gotDatas), 0u);
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);
}

// A callback that closes its slot while the producer's next read is on its way to the board,
// arriving there just after the close's cancel: the close neither waits for ever on that read
// nor leaves it waiting; the read ends as a cancelled one, the stream ends with its end call,
// and the end frees the workers of the slot that is no longer bound (2).
TEST_F(AdcContinuousTest, CallbackClosesItsSlotWhileTheNextReadIsOnItsWay) {
  OnBothDrivers(kAdc16, [&](BoardPtr board) {
    sim::StepStream(*board, true);
    static sim::Board* lateBoard;
    static std::atomic<uint32_t> closed;
    static std::atomic<uint32_t> endCalls;
    lateBoard = board.get();
    closed = 0xFFFFFFFF;
    endCalls = 0;
    auto closeFromCallback = [](uint16_t*, uint32_t, uint32_t Flags, uint32_t) {
      if (Flags == VORTAQ_CONT_END_CALL) {
        ++endCalls;
      } else if (closed == 0xFFFFFFFF && Eventually([] { return lateBoard->DelayedTransfers() == 1; })) {
        closed = VORTAQ_CloseDevice(0);
      }
    };
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, kBuffer, 2, 0, closeFromCallback), 0u);
    ASSERT_TRUE(ProducerWaits(*board));
    board->DelayArrival({.endpoint = 0x86});
    sim::ReleaseStreamReads(*board, 1);
    if (!Eventually([] { return closed != 0xFFFFFFFF && endCalls == 1; }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "the close from the callback, or the end call, did not come";
      Bus().Unplug(*board);
    }
    EXPECT_EQ(closed.load(), 0u);
    uint32_t ioStatus = 0xAAAA;
    EXPECT_EQ(ADC_BulkContinuousEnd(0, &ioStatus), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);
    EXPECT_EQ(endCalls.load(), 1u);
  });
}

// What End answers when another call ended the acquisition first, while that end is under way
// (held by a callback at its gate) and once it is over. While it is under way End waits for it and
// returns after the end call; a close or a reload leaves the slot without a board meanwhile, so
// End then answers as on an empty slot. Afterwards End answers what the slot holds: nothing
// running (38), or no board (2) after a close; a reload has bound the board again.
TEST_F(AdcContinuousTest, EndAnswersByWhatEndedTheAcquisitionFirst) {
  const struct {
    const char* first;
    uint32_t (*end)();
    uint32_t whileItEnds;
    uint32_t onceItEnded;
  } cases[] = {
      {"End", [] { return ADC_BulkContinuousEnd(0, nullptr); }, ERROR_HANDLE_EOF, ERROR_HANDLE_EOF},
      {"close", [] { return VORTAQ_CloseDevice(0); }, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"reload", [] { return VORTAQ_ReloadDeviceLinks(); }, ERROR_FILE_NOT_FOUND, ERROR_HANDLE_EOF},
  };
  // The shares of the slot's consumer: each ender that meets the acquisition holds one.
  auto consumerShares = [] {
    std::lock_guard<std::mutex> lock(Dev(0).ADCCaptureLock);
    return Dev(0).ADCContBufWorker.use_count();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("first ") + c.first);
    OnBothDrivers(kAdc16, [&](BoardPtr board) {
      sim::StepStream(*board, true);
      Recorder recorder(0, *board);
      ASSERT_EQ(Start(recorder), 0u);
      recorder.CloseGate();
      sim::ReleaseStreamReads(*board, 1);
      ASSERT_TRUE(recorder.WaitAtGate());

      auto first = std::async(std::launch::async, c.end);
      ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> lock(Dev(0).ADCCaptureLock);
        return Dev(0).ADCContBufWorker && Dev(0).ADCContBufWorker->EndClaimed();
      }));
      const long shares = consumerShares();
      uint32_t endCallsAtReturn = 0;
      auto second = std::async(std::launch::async, [&] {
        const uint32_t status = ADC_BulkContinuousEnd(0, nullptr);
        endCallsAtReturn = recorder.EndCalls();
        return status;
      });
      // The second End met the acquisition and waits for the first's end.
      EXPECT_TRUE(Eventually([&] { return consumerShares() > shares; }));
      recorder.OpenGate();
      ASSERT_EQ(second.wait_for(Recorder::kPatience), std::future_status::ready);
      ASSERT_EQ(first.wait_for(Recorder::kPatience), std::future_status::ready);
      EXPECT_EQ(first.get(), 0u);
      EXPECT_EQ(second.get(), c.whileItEnds);
      EXPECT_EQ(endCallsAtReturn, 1u) << "End returned before the acquisition had ended";
      recorder.ExpectOneEndCallLast();
      EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), c.onceItEnded);
    });
  }
}

// Without a callback the buffers are only recycled.
TEST_F(AdcContinuousTest, NoCallback) {
  auto board = Open(kAdc16);
  sim::PaceStream(*board, kTestPace);
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, kBuffer, 4, 0, nullptr), 0u);
  ASSERT_TRUE(Eventually([&] { return Stream(*board).produced > 20 * kBuffer; }));
  EXPECT_LE(Debug().accessings, 2u);
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);
}

// The clocked start: counters 1 and 2 of block 0 in modes 2 and 3, then request 0xC5 with the
// divisors for the rate, which is written back.
TEST_F(AdcContinuousTest, ClockedStart) {
  auto board = Open(kAdc16);
  Recorder recorder(0, *board);
  double hz = 1000;
  ASSERT_EQ(ADC_BulkContinuousCallbackStartClocked(0, kBuffer, 2, 0, &Recorder::Callback, &hz), 0u);
  EXPECT_EQ(hz, 1000.0);
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);
  const std::vector<LogEntry> controls = Controls(*board);
  ASSERT_GE(controls.size(), 3u);
  ExpectSetup(controls[0], 0x40, 0x21, 0x7400, 0);  // counter 1, mode 2, block 0
  ExpectSetup(controls[1], 0x40, 0x21, 0xB600, 0);  // counter 2, mode 3
  ExpectSetup(controls[2], 0x40, 0xC5, 100, 100);
  EXPECT_TRUE(controls[2].data.empty());
  EXPECT_EQ(Stream(*board).clocked, (std::vector<std::pair<uint16_t, uint16_t>>{{100, 100}}));
  recorder.ExpectOneEndCallLast();
}

// A rate the counters cannot give, or none: 1359 after the two mode requests, nothing started.
TEST_F(AdcContinuousTest, ClockedStartWithoutARate) {
  auto board = Open(kAdc16);
  Recorder recorder(0, *board);
  const double rates[] = {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), 1e-9};
  for (double rate : rates) {
    SCOPED_TRACE(std::to_string(rate));
    board->ClearLog();
    double hz = rate;
    EXPECT_EQ(ADC_BulkContinuousCallbackStartClocked(0, kBuffer, 2, 0, &Recorder::Callback, &hz), 1359u);
    EXPECT_EQ(Controls(*board).size(), 2u);
    EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);
  }
  EXPECT_EQ(ADC_BulkContinuousCallbackStartClocked(0, kBuffer, 2, 0, &Recorder::Callback, nullptr), 1359u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 38u);
  EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(AdcContinuousTest, Refusals) {
  auto board = Open(kAdc16);
  Recorder recorder(0, *board);
  EXPECT_EQ(Start(recorder, 1000), 1784u);
  EXPECT_EQ(Start(recorder, 0), 1784u);  // a buffer without room would never deliver anything
  uint32_t counts[3] = {7, 7, 7};
  uint32_t ioStatus = 0xAAAA;
  EXPECT_EQ(ADC_BulkContinuousEnd(0, &ioStatus), 38u);
  EXPECT_EQ(ioStatus, 0xAAAAu);
  EXPECT_EQ(ADC_BulkContinuousDebug(0, &counts[0], &counts[1], &counts[2]), 38u);
  EXPECT_TRUE(Controls(*board).empty());

  ASSERT_EQ(Start(recorder), 0u);
  EXPECT_EQ(Start(recorder), 4u);
  EXPECT_EQ(ADC_BulkContinuousDebug(0, nullptr, &counts[1], &counts[2]), 1359u);
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);

  Reopen(kImmediateInputs);
  double hz = 1000;
  EXPECT_EQ(Start(recorder), 1349u);
  EXPECT_EQ(ADC_BulkContinuousCallbackStartClocked(0, kBuffer, 2, 0, &Recorder::Callback, &hz), 1349u);
  EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 1349u);
  EXPECT_EQ(ADC_BulkContinuousDebug(0, &counts[0], &counts[1], &counts[2]), 1349u);
  EXPECT_EQ(ADC_BulkContinuousCallbackStart(40, kBuffer, 2, 0, &Recorder::Callback), 1413u);
}

// Each start streams a run of its own: the words of a second acquisition on the board are no
// part of the first one's run, so a buffer left over from an earlier run would not pass.
TEST_F(AdcContinuousTest, EachStartStreamsARunOfItsOwn) {
  auto board = Open(kAdc16);
  sim::PaceStream(*board, kTestPace);
  {
    Recorder first(0, *board);
    ASSERT_EQ(Start(first), 0u);
    ASSERT_TRUE(first.WaitForWords(4 * kBuffer));
    EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);
    EXPECT_TRUE(first.Checker().Intact());
  }
  EXPECT_EQ(sim::NextStreamRun(*board), sim::kFirstStreamRun + 1);
  Recorder expectingTheFirstRun(1, sim::kFirstStreamRun);
  ASSERT_EQ(Start(expectingTheFirstRun), 0u);
  ASSERT_TRUE(expectingTheFirstRun.WaitForWords(4 * kBuffer));
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);
  EXPECT_EQ(Stream(*board).run, sim::kFirstStreamRun + 1);
  const sim::StreamChecker checker = expectingTheFirstRun.Checker();
  EXPECT_FALSE(checker.Intact());
  EXPECT_GT(checker.received(), 0u);
  // A word's high byte is its place's by chance once in 256.
  EXPECT_GE(checker.unplaced(), checker.received() - checker.received() / 256);
}

// A capture that still reads keeps a start out; one that finished is released by the start.
TEST_F(AdcContinuousTest, StartAfterACapture) {
  auto board = Open(kAdc16);
  Recorder recorder(0, *board);
  std::vector<uint16_t> samples(8);
  ASSERT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
  EXPECT_EQ(Start(recorder), 4u);
  ASSERT_TRUE(sim::ReleaseStart(*board));
  uint32_t left = 1;
  ASSERT_TRUE(Eventually([&] { return ADC_BulkPoll(0, &left) == 0 && left == 0; }));
  ASSERT_EQ(Start(recorder), 0u);
  EXPECT_EQ(Dev(0).ADCWorker, nullptr);
  EXPECT_EQ(ADC_BulkPoll(0, &left), 2u);
  EXPECT_EQ(Within(*board, [] { return ADC_BulkContinuousEnd(0, nullptr); }), 0u);
}

// ---- the stream's checker, on which the tests above and the benchmark rely

constexpr uint16_t kRun = 7;  // the run the checker tests expect

// Run `run` of the stream as the board sends it: `count` buffers of `bytes` from word position
// `first` on.
std::vector<std::vector<uint16_t>> StreamBuffers(uint64_t first, uint32_t bytes, uint32_t count, uint16_t run = kRun) {
  std::vector<std::vector<uint16_t>> buffers;
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> raw;
    sim::AppendStream(raw, run, 2 * first + uint64_t{i} * bytes, bytes);
    buffers.emplace_back(bytes / 2);
    std::memcpy(buffers.back().data(), raw.data(), bytes);
  }
  return buffers;
}

// The checker's counts, expecting run kRun, after the buffers were handed over in `order`, each
// in calls of at most `piece` words.
sim::StreamChecker CheckInOrder(const std::vector<std::vector<uint16_t>>& buffers, const std::vector<int>& order,
                                uint64_t first, std::size_t piece) {
  sim::StreamChecker checker(kRun, first);
  for (int i : order) {
    const std::vector<uint16_t>& buffer = buffers[static_cast<std::size_t>(i)];
    for (std::size_t at = 0; at < buffer.size(); at += piece)
      checker.Check(buffer.data() + at, std::min(piece, buffer.size() - at));
  }
  return checker;
}

// The words are what the board sends, at any byte position (a short transfer can end between
// a word's two bytes).
TEST(StreamCheckerTest, WordsAreTheBytesOnThePipe) {
  for (const uint64_t byte : {uint64_t{0}, uint64_t{1}, uint64_t{511}, uint64_t{131071}, uint64_t{1} << 40}) {
    std::vector<uint8_t> bytes;
    sim::AppendStream(bytes, kRun, byte, 1001);
    ASSERT_EQ(bytes.size(), 1001u);
    for (uint64_t i = 0; i < bytes.size(); ++i) {
      const uint64_t at = byte + i;
      ASSERT_EQ(bytes[i], static_cast<uint8_t>(sim::StreamWord(kRun, at / 2) >> (8 * (at % 2)))) << "byte " << at;
    }
  }
}

// A buffer dropped, delivered twice or delivered before the one ahead of it fails the check,
// whatever the buffer's size (the stream never repeats, unlike a 16-bit counter that comes
// round every 128 KiB), wherever in a long stream, and however the words are handed over.
TEST(StreamCheckerTest, ADroppedDoubledOrSwappedBufferOfAnySizeFails) {
  const struct {
    const char* name;
    std::vector<int> order;  // of buffers 0-5
    uint64_t lost, duplicated, reordered;  // in buffers
  } faults[] = {
      {"intact", {0, 1, 2, 3, 4, 5}, 0, 0, 0},
      {"dropped", {0, 1, 3, 4, 5}, 1, 0, 0},
      {"doubled", {0, 1, 2, 2, 3, 4, 5}, 0, 1, 0},
      {"swapped", {0, 2, 1, 3, 4, 5}, 0, 0, 1},
      {"two dropped", {0, 3, 4, 5}, 2, 0, 0},
  };
  const uint32_t sizes[] = {2, 30, 32, 100, 512, 1536, 65536, 131072, 1048576};
  for (const uint64_t first : {uint64_t{0}, (uint64_t{1} << 33) + 12345}) {
    for (const uint32_t bytes : sizes) {
      const auto buffers = StreamBuffers(first, bytes, 6);
      for (const auto& fault : faults) {
        for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
          SCOPED_TRACE(std::string(fault.name) + ", buffers of " + std::to_string(bytes) + " bytes from word " +
                       std::to_string(first) + ", in calls of " + std::to_string(piece) + " words");
          const sim::StreamChecker checker = CheckInOrder(buffers, fault.order, first, piece);
          const uint64_t words = bytes / 2;
          EXPECT_EQ(checker.received(), fault.order.size() * words);
          EXPECT_EQ(checker.Intact(), fault.lost + fault.duplicated + fault.reordered == 0);
          // A buffer shorter than the 16 words that locate a run fails without exact counts.
          if (words < sim::StreamChecker::kLocateWords) continue;
          EXPECT_EQ(checker.next(), first + 6 * words);
          EXPECT_EQ(checker.lost(), fault.lost * words);
          EXPECT_EQ(checker.duplicated(), fault.duplicated * words);
          EXPECT_EQ(checker.reordered(), fault.reordered * words);
          EXPECT_EQ(checker.unplaced(), 0u);
        }
      }
    }
  }
}

// Words that are no part of the stream (a buffer the board never filled), and a stream that
// ends less than 16 words after a jump, fail the check too.
TEST(StreamCheckerTest, WordsFromNowhereFail) {
  const auto buffers = StreamBuffers(0, 1024, 3);
  sim::StreamChecker zeros = CheckInOrder(buffers, {0}, 0, 512);
  const std::vector<uint16_t> blank(512, 0);
  zeros.Check(blank.data(), blank.size());
  EXPECT_FALSE(zeros.Intact());
  EXPECT_GE(zeros.unplaced(), 500u);

  sim::StreamChecker cut = CheckInOrder(buffers, {0}, 0, 512);
  cut.Check(buffers[2].data(), 10);  // ten words of a later buffer, then nothing
  EXPECT_FALSE(cut.Intact());
  EXPECT_EQ(cut.unplaced(), 10u);
  EXPECT_EQ(cut.received(), 522u);
}

// A buffer of another run, earlier or later, at the very position where this run's buffer
// belongs, is no part of this run: its words name no place in it (but for a word that matches
// by chance), whatever the buffer's size, and the buffer it stands for is lost. So also a run
// whose number has every bit of this one's and more: block numbers from 2^48 up would spill into
// the run's bits of a block's key, so its words are also this run's at a block far past any the
// stream reaches, where only the bound on block numbers keeps the checker from placing them.
TEST(StreamCheckerTest, ABufferOfAnotherRunFails) {
  for (const uint32_t bytes : {32u, 512u, 1536u, 65536u}) {
    for (const uint16_t other : {uint16_t{kRun - 1}, uint16_t{kRun + 1}, uint16_t{0}, uint16_t{0xFFFF},
                                 uint16_t{kRun | 0x08}, uint16_t{kRun | 0x80}}) {
      SCOPED_TRACE("buffers of " + std::to_string(bytes) + " bytes, one of run " + std::to_string(other));
      const uint64_t words = bytes / 2;
      auto buffers = StreamBuffers(0, bytes, 4);
      buffers[2] = StreamBuffers(2 * words, bytes, 1, other)[0];
      const sim::StreamChecker checker = CheckInOrder(buffers, {0, 1, 2, 3}, 0, std::size_t{1} << 20);
      EXPECT_FALSE(checker.Intact());
      // A word's high byte is its place's by chance once in 256.
      EXPECT_GE(checker.unplaced(), words - words / 256);
      EXPECT_EQ(checker.lost(), checker.unplaced());
      EXPECT_EQ(checker.next(), 4 * words);
    }
  }
}

}  // namespace
}  // namespace vortaq::test
