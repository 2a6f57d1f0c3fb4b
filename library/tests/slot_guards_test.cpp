// What keeps a slot's users apart where a slip would go unseen by the other tests: the binding
// a library thread is pinned to, the handles a thread gives back as it ends, the converter held
// by one reader of pipe 0x86 at a time, the digital stream held by the analog output that plays
// over it, and a close that returns only once the handles it let go of are closed. Each test
// holds one side at a known point (a transfer the board holds, a lease taken by hand) so that
// the other side meets it every run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device_table.h"
#include "core/discovery.h"
#include "platform/sim/board_adc.h"
#include "support/sim_fixture.h"
#include "vortaq.h"

namespace vortaq::test {
namespace {

using namespace std::chrono_literals;
using sim::Driver;
using sim::Fault;
using sim::LogEntry;

constexpr uint16_t kAdcBoard = 0x8040;     // the bulk converter
constexpr uint16_t kDioBoard = 0x8001;     // digital lines only
constexpr uint16_t kDacOverDio = 0x8068;   // analog output over the digital stream
constexpr uint8_t kAdcAcquire = 0xBC;      // arming, stream start and stop, bytes left
constexpr uint8_t kSoftwareStart = 0xBF;
constexpr uint8_t kStreamClock = 0xBD;

// Every wait of these tests is bounded: a call that does not return fails the test.
constexpr auto kBound = 10s;

template <class T>
bool Returns(std::future<T>& call) {
  return call.wait_for(kBound) == std::future_status::ready;
}

// Runs `call` on a thread of its own.
template <class Call>
auto OnItsOwnThread(Call&& call) {
  return std::async(std::launch::async, std::forward<Call>(call));
}

class SlotGuardsTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A read that no board answers fails after this long instead of hanging the test.
    Bus().SetReadTimeoutMs(10000);
  }

  // A fresh bus and device table for the next case of a table.
  static void Fresh() {
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
  }

  // The handles in a slot's table.
  static std::size_t TableSize(uint32_t slot) {
    std::lock_guard<std::mutex> lock(Dev(slot).hHandleTableMutex);
    return Dev(slot).HandleTable.size();
  }
};

// ---- a library thread of an earlier binding

// What an acquisition's callback does and sees; the consumer thread calls it.
struct CallbackScript {
  std::function<void()> onFirstData;  // run once, on the first buffer
  std::atomic<bool> ran{false};
  std::atomic<uint32_t> ends{0};
};
CallbackScript* g_script = nullptr;

void VORTAQ_CALL ScriptedCallback(uint16_t* /*pBuf*/, uint32_t /*BufSize*/, uint32_t Flags, uint32_t /*Context*/) {
  if (Flags == VORTAQ_CONT_END_CALL) {
    ++g_script->ends;
    return;
  }
  if (!g_script->ran.exchange(true) && g_script->onFirstData) g_script->onFirstData();
}

class CallbackTest : public SlotGuardsTest {
 protected:
  void SetUp() override {
    SlotGuardsTest::SetUp();
    g_script = &script_;
  }
  void TearDown() override {
    ADC_BulkContinuousEnd(0, nullptr);
    g_script = nullptr;
    SlotGuardsTest::TearDown();
  }
  CallbackScript script_;
};

// A callback closes its own slot and rescans it, so the board is bound to the slot again while
// the acquisition (which only its End ends) still runs with the producer of the earlier
// binding. That producer is held in a read through the close (which waits for it as long as it
// waits for any transfer that ignores its cancels, then returns) and let go once the board is
// bound again: nothing it does afterwards (its reads, its stop command, the bytes-left query, its
// end at the application's End) reaches the board through the new binding, and its failures
// there do not unbind the slot. CyUSB: on WinUSB the held read keeps the board's exclusive file,
// and the rescan cannot bind the board until it has returned.
TEST_F(CallbackTest, AnEarlierBindingsProducerNeverReachesTheBoardBoundSince) {
  auto board = PlugAndScan(kAdcBoard, Driver::CyUSB);
  sim::PaceStream(*board, 1'000'000);
  std::atomic<uint32_t> closed{~0u};
  std::atomic<uint64_t> rebound{0};
  std::atomic<bool> rescanned{false};
  script_.onFirstData = [&] {
    // The producer's next read is held on its way: the close's cancels pass it by.
    board->DelayArrival({.endpoint = 0x86}, std::numeric_limits<uint32_t>::max());
    if (!Eventually([&] { return board->DelayedTransfers() == 1; })) return;
    closed = VORTAQ_CloseDevice(0);
    GetDevices();
    rebound = BindingOf(0);
    rescanned = true;
  };
  const uint64_t first = BindingOf(0);
  ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, ScriptedCallback), 0u);
  ASSERT_TRUE(Eventually([&] { return rescanned.load(); }, kBound)) << "the callback did not close and rescan";
  EXPECT_EQ(closed, 0u);
  ASSERT_NE(rebound, 0u) << "the rescan did not bind the board again";
  ASSERT_NE(rebound, first);

  board->ClearLog();
  board->ReleaseDelayed();
  auto end = OnItsOwnThread([] { return ADC_BulkContinuousEnd(0, nullptr); });
  ASSERT_TRUE(Returns(end)) << "End did not return";
  EXPECT_EQ(end.get(), 0u);
  EXPECT_EQ(script_.ends, 1u);
  EXPECT_TRUE(Dev(0).bGotHandle) << "the earlier binding's producer unbound the slot";
  EXPECT_EQ(BindingOf(0), rebound);
  uint32_t reads = 0;
  for (const LogEntry& e : board->Log()) {
    if (e.kind == LogEntry::Kind::BulkIn) ++reads;
    if (e.kind == LogEntry::Kind::Control) {
      EXPECT_NE(e.setup.request, kAdcAcquire) << "the earlier binding's stop sequence reached the board";
    }
  }
  EXPECT_LE(reads, 1u) << "the earlier binding's producer read through the new binding (besides its held read)";
}

// ---- the handles a thread gives back as it ends

// The consumer serves no one slot: a callback may call the library on any slot, and the handle
// a call opens for it on a CyUSB slot goes when the consumer ends. Also on a slot that comes
// after one the ending thread has nothing on (empty, or WinUSB, whose one handle all threads
// share). Slots: 0 the acquisition's board, 1 the case's, 2 the board the callback reads.
TEST_F(CallbackTest, TheConsumerGivesBackItsHandlesOnEveryCyUsbSlot) {
  const struct {
    const char* slot1;
    Driver driver;
    bool closed;  // the board is closed again: the slot is empty
  } cases[] = {{"empty", Driver::CyUSB, true}, {"WinUSB", Driver::WinUSB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("slot 1 ") + c.slot1);
    Fresh();
    PlugAndScan(kAdcBoard, Driver::CyUSB);
    PlugAndScan(kDioBoard, c.driver);
    PlugAndScan(kDioBoard, Driver::CyUSB);
    if (c.closed) {
      ASSERT_EQ(VORTAQ_CloseDevice(1), 0u);
    }
    ASSERT_EQ(Dev(1).bGotHandle, !c.closed);
    ASSERT_TRUE(Dev(2).bGotHandle && Dev(2).bCyUSB);
    ASSERT_EQ(OpenDevice(2), 0u);
    const std::size_t tableBefore = TableSize(2);
    const std::size_t openBefore = Bus().OpenHandles();

    script_.ran = false;
    std::atomic<uint32_t> read{~0u};
    script_.onFirstData = [&] {
      uint8_t byte = 0;
      read = DIO_Read8(2, 0, &byte);
    };
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, ScriptedCallback), 0u);
    ASSERT_TRUE(Eventually([&] { return read != ~0u; }, kBound)) << "no buffer reached the callback";
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(TableSize(2), tableBefore + 1) << "the callback's read opened no handle of its own";
    auto end = OnItsOwnThread([] { return ADC_BulkContinuousEnd(0, nullptr); });
    ASSERT_TRUE(Returns(end));
    EXPECT_EQ(end.get(), 0u);
    EXPECT_EQ(TableSize(2), tableBefore) << "the ended consumer's handle stayed in the slot";
    EXPECT_EQ(Bus().OpenHandles(), openBefore);
  }
}

// ---- the converter: one reader of pipe 0x86 at a time

// A call that arms the converter and reads its samples from pipe 0x86.
struct Reader {
  const char* name;
  std::function<uint32_t()> call;
  bool background;  // returns at once and reads on a worker (a capture)
};
const Reader kCalibration{"an automatic calibration", [] { return ADC_SetCal(0, ":AUTO:"); }, false};
const Reader kScan{"a scan",
                   [] {
                     std::vector<double> volts(16);
                     return ADC_GetScanV(0, volts.data());
                   },
                   false};
std::vector<uint16_t> captured(256);
const Reader kCapture{"a capture", [] { return ADC_BulkAcquire(0, 512, captured.data()); }, true};

// What reached the board besides reads, counted by control request and by bulk pipe:
// "request 0xBE x1, pipe 0x02 x65". Empty when only reads came.
std::string Writes(sim::Board& board) {
  std::map<std::string, int> counts;
  char name[24];
  for (const LogEntry& e : board.Log()) {
    if (e.kind == LogEntry::Kind::Control && !e.setup.In())
      std::snprintf(name, sizeof name, "request 0x%02X", e.setup.request);
    else if (e.kind == LogEntry::Kind::BulkOut)
      std::snprintf(name, sizeof name, "pipe 0x%02X", e.endpoint);
    else
      continue;
    ++counts[name];
  }
  std::string writes;
  for (const auto& [what, count] : counts)
    writes += (writes.empty() ? "" : ", ") + what + " x" + std::to_string(count);
  return writes;
}

// A calibration measuring the board's sources beside a scan or a capture of the same board: the
// one that comes second answers 4 at once, having changed nothing on the board (only reads reach
// it: neither its block nor a calibration table is written under the first, and the converter is
// not armed again), and the first then gets every sample it waited for. The first is held at a
// known point: the calibration and the scan in their software start, the capture waiting for the
// board's start.
TEST_F(SlotGuardsTest, ACalibrationAndAScanOrCaptureOfOneBoardExcludeEachOther) {
  const struct {
    const Reader& first;
    std::vector<const Reader*> second;
  } cases[] = {
      {kCalibration, {&kScan, &kCapture}},
      {kScan, {&kCalibration}},
      {kCapture, {&kCalibration}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("first ") + c.first.name);
    Fresh();
    auto board = PlugAndScan(kAdcBoard, Driver::CyUSB);
    ASSERT_EQ(OpenDevice(0), 0u);
    std::future<uint32_t> first;
    if (c.first.background) {
      ASSERT_EQ(c.first.call(), 0u);
    } else {
      board->InjectFault({.match = {.kind = LogEntry::Kind::Control, .request = kSoftwareStart},
                          .action = Fault::Action::Stall});
      first = OnItsOwnThread(c.first.call);
      ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; })) << "the first did not start";
    }

    board->ClearLog();
    for (const Reader* second : c.second) {
      SCOPED_TRACE(std::string("second ") + second->name);
      auto call = OnItsOwnThread(second->call);
      ASSERT_TRUE(Returns(call)) << "the second waits for the converter";
      EXPECT_EQ(call.get(), ERROR_TOO_MANY_OPEN_FILES);
    }
    EXPECT_EQ(Writes(*board), "") << "the call that answered 4 changed the board";

    if (c.first.background) {
      ASSERT_TRUE(sim::ReleaseStart(*board));
      uint32_t left = ~0u;
      EXPECT_TRUE(Eventually([&] { return ADC_BulkPoll(0, &left) == 0 && left == 0; }, kBound))
          << "the capture did not get its samples";
    } else {
      board->ReleaseStalls();
      ASSERT_TRUE(Returns(first)) << "the first waits for samples it did not get";
      EXPECT_EQ(first.get(), 0u);
    }
  }
}

// ---- a close and the handles it lets go of

// Another thread holds the slot's handle, as a transfer does from taking it until it returns,
// while the slot is closed: the close returns only once that thread has let go and the handle is
// closed (on WinUSB the interface and the file under it), so that a scan right after it can open
// the board again. The holder lets go once it has seen the slot unbound and the close still
// waiting (or returned, had it not waited), well within the close's bound on that wait.
TEST_F(SlotGuardsTest, ACloseReturnsOnceTheHandlesItLetGoOfAreClosed) {
  for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
    SCOPED_TRACE(driver == Driver::CyUSB ? "CyUSB" : "WinUSB");
    Fresh();
    PlugAndScan(kDioBoard, driver);
    ASSERT_EQ(OpenDevice(0), 0u);
    std::atomic<bool> closeReturned{false};
    std::promise<void> leased;
    auto holder = OnItsOwnThread([&] {
      const HandleLease lease = LeaseThreadHandle(0);
      leased.set_value();
      if (!Eventually([] { return !Dev(0).bGotHandle; }, kBound)) return;
      Eventually([&] { return closeReturned.load(); }, 500ms);
    });
    leased.get_future().wait();
    auto close = OnItsOwnThread([&] {
      const uint32_t status = VORTAQ_CloseDevice(0);
      const std::size_t open = Bus().OpenHandles();
      closeReturned = true;
      return std::make_pair(status, open);
    });
    ASSERT_TRUE(Returns(close));
    ASSERT_TRUE(Returns(holder));
    const auto [status, open] = close.get();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(open, 0u) << "the close returned before a handle it let go of was closed";
  }
}

// ---- the digital stream under an analog output that plays over it

// An application opens the digital stream while an immediate output of the board whose analog
// output plays over that stream is under way (from its open of the stream to its close): the
// open waits for the output to end and then opens the stream (0), rather than find it open (4).
// The output is held in its clock request, or in the write of its samples. ThreadSanitizer
// checks the stream's flags, which both threads use.
TEST_F(SlotGuardsTest, AStreamOpenWaitsForAnImmediateOutputOverTheStream) {
  const struct {
    const char* held;
    sim::FaultMatch match;
  } cases[] = {
      {"in its clock request", {.kind = LogEntry::Kind::Control, .request = kStreamClock}},
      {"in the write of its samples", {.endpoint = 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("the output held ") + c.held);
    Fresh();
    auto board = PlugAndScan(kDacOverDio, Driver::CyUSB);
    ASSERT_EQ(OpenDevice(0), 0u);
    board->InjectFault({.match = c.match, .action = Fault::Action::Stall});
    auto output = OnItsOwnThread([] { return DACDirect(0, 0, 0x1234); });
    ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; })) << "the output did not start";
    auto open = OnItsOwnThread([] { return DIO_StreamOpen(0, 0); });
    EXPECT_EQ(open.wait_for(50ms), std::future_status::timeout) << "the open did not wait for the output";
    board->ReleaseStalls();
    ASSERT_TRUE(Returns(output));
    ASSERT_TRUE(Returns(open));
    EXPECT_EQ(output.get(), 0u);
    EXPECT_EQ(open.get(), 0u);
    EXPECT_TRUE(Dev(0).bDIOOpen);
    const std::vector<LogEntry> log = board->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, LogEntry::Kind::BulkOut);
    EXPECT_EQ(log.back().data, (std::vector<uint8_t>{0x34, 0x12, 0x34, 0x12})) << "the output was not played";
    EXPECT_EQ(DIO_StreamClose(0), 0u);
  }
}

}  // namespace
}  // namespace vortaq::test
