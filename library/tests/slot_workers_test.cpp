// The library's own threads (the capture worker, the two workers of a continuous or ring
// acquisition, the analog-output writer, the pulse-width monitor) against closes, reloads and
// rescans of their slot, and against the application's calls beside them: a close ends every
// worker of the binding it closes before it returns (an acquisition with its end call), nothing
// of an earlier binding reaches a board bound since, every board plugged in is bound again, and
// no call waits for ever on another's samples. ThreadSanitizer and AddressSanitizer check what
// the threads share and free.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adc_ring.h"
#include "cont_fixture.h"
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
using sim::FaultMatch;
using sim::LogEntry;

constexpr uint16_t kAdcBoard = 0x8040;     // 16 analog inputs, one counter chip
constexpr uint16_t kStreamBoard = 0x4001;  // the analog-output stream
constexpr uint8_t kArmRequest = 0xBC;
constexpr uint8_t kDioReadRequest = 0x11;

const char* DriverName(Driver driver) { return driver == Driver::CyUSB ? "CyUSB" : "WinUSB"; }

// Counts the calls of a callback acquisition; Context 0 is the one acquisition of a test.
struct Calls {
  std::atomic<uint32_t> data{0};
  std::atomic<uint32_t> ends{0};
  // The callback calls the library on its own slot when set (it then opens a CyUSB handle).
  std::atomic<bool> callLibrary{false};
  // The callback ends the program at this call, when not 0.
  uint32_t exitAfter = 0;
  // Every call takes a few milliseconds, so that buffers wait for it.
  bool slow = false;
  // Set by the program's exit handler: a call after it fails the program.
  std::atomic<bool> exitHandlerRan{false};
};
Calls* g_calls = nullptr;

void VORTAQ_CALL CountCalls(uint16_t* /*pBuf*/, uint32_t /*BufSize*/, uint32_t Flags, uint32_t /*Context*/) {
  if (g_calls->exitHandlerRan) std::_Exit(9);
  if (g_calls->slow) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  if (g_calls->exitAfter != 0 && g_calls->data + 1 == g_calls->exitAfter) std::exit(0);
  if (Flags == VORTAQ_CONT_END_CALL) {
    ++g_calls->ends;
    return;
  }
  if (g_calls->callLibrary) {
    uint8_t byte = 0;
    DIO_Read8(0, 0, &byte);
  }
  ++g_calls->data;
}

// ---- what a test needs to know that a library thread has gone

// The threads of this process.
std::set<pid_t> ProcessThreads() {
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return threads;
}

// Runs `start` and answers the one thread it made (0 when it made none, or more than one).
pid_t ThreadMadeBy(const std::function<void()>& start) {
  // A sanitizer makes a helper thread of its own at the process's first thread: it comes now.
  std::thread([] {}).join();
  const std::set<pid_t> before = ProcessThreads();
  start();
  pid_t made = 0;
  for (pid_t thread : ProcessThreads()) {
    if (before.count(thread) != 0) continue;
    if (made != 0) return 0;
    made = thread;
  }
  return made;
}

// Whether thread `thread` has gone, within `limit`: it leaves the process's list a moment after
// a join of it has returned (the joiner is woken before the system is done with the thread).
bool ThreadGone(pid_t thread, std::chrono::milliseconds limit = 2s) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  return Eventually([&] { return access(task.c_str(), F_OK) != 0; }, limit);
}

// Whether thread `thread` sleeps in a wait of the system's (a lock, a condition, a join), and,
// when `lock` is given, a wait for that lock: a std::mutex waits on its first word.
bool Waits(pid_t thread, const void* lock = nullptr) {
  std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  std::string word;
  if (!(call >> number >> word) || number != SYS_futex) return false;
  return lock == nullptr || std::stoull(word, nullptr, 16) == reinterpret_cast<std::uintptr_t>(lock);
}

// Holds every library thread that ends, alive, in the last step of its end: an ending thread
// gives back its handles slot by slot, each under the slot's handle-table lock, and waits at the
// last slot's while this holds it. No test takes that lock otherwise.
class ThreadEndsHeld {
 public:
  ThreadEndsHeld() : lock_(DeviceTable[kMaxDevices - 1].hHandleTableMutex) {}
  void Release() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The converter's stream: the stop commands it got, the bytes it produced since its start.
uint32_t StreamStops(sim::Board& board) {
  return sim::WithAnalogInput(board, [](sim::AnalogInput& a) { return a.stream.stops; });
}
uint64_t StreamProduced(sim::Board& board) {
  return sim::WithAnalogInput(board, [](sim::AnalogInput& a) { return a.stream.produced; });
}

class SlotWorkersTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A read that no board answers fails after this long instead of hanging the test.
    Bus().SetReadTimeoutMs(10000);
    g_calls = &calls_;
  }
  void TearDown() override {
    ADC_BulkContinuousEnd(0, nullptr);
    g_calls = nullptr;
    SimTest::TearDown();
  }

  static void StartOnArm(sim::Board& board) {
    sim::WithAnalogInput(board, [](sim::AnalogInput& a) {
      a.startOnArm = true;
      a.config[18] = 0x10;  // channels 0 .. 1
    });
  }

  // Runs `body` once on each driver, with a fresh board of `pid` bound to slot 0.
  template <class Body>
  void OnBothDrivers(uint16_t pid, Body&& body) {
    for (Driver driver : {Driver::CyUSB, Driver::WinUSB}) {
      SCOPED_TRACE(DriverName(driver));
      vortaq::testing::ResetDeviceTable();
      Bus().Reset();
      body(PlugAndScan(pid, driver));
    }
  }

  // The handles of slot 0's table.
  static std::size_t TableSize() {
    std::lock_guard<std::mutex> lock(Dev(0).hHandleTableMutex);
    return Dev(0).HandleTable.size();
  }

  // Runs `call` on a thread of its own and waits for it a bounded time: a call that does not
  // return fails the test, and closing the slot lets it go.
  static uint32_t Bounded(const std::function<uint32_t()>& call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return";
      VORTAQ_CloseDevice(0);
    }
    return result.get();
  }

  // Opens slot 0's stream, one channel a point, queues three blocks with the board holding the
  // writer in its first write, and begins the stream's close, which waits for the writer: the
  // writer's thread and the close's answer to come.
  static void CloseAStreamHeldInItsFirstWrite(sim::Board& board, pid_t& writer, std::future<uint32_t>& close) {
    double hz = 1000;
    writer = ThreadMadeBy([&] { ASSERT_EQ(DACOutputOpen(0, &hz), 0u); });
    ASSERT_NE(writer, 0);
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    board.InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall, .count = 0});
    const std::vector<uint16_t> frame(4096, 0x123);
    for (int block = 0; block < 3; ++block) ASSERT_EQ(DACOutputFrame(0, 4096, frame.data()), 0u);
    ASSERT_TRUE(Eventually([&] { return board.StalledTransfers() == 1; }));
    close = std::async(std::launch::async, [] { return DACOutputClose(0, 0); });
    // It has queued its last block and waits for the writer.
    ASSERT_TRUE(Eventually([] { return Dev(0).bDACClosing.load(); }));
  }

  Calls calls_;
};

// ---- what a close, a reload or a rescan does to the workers of the slot

// The ways to end a slot's binding and bind the board again.
struct Rebind {
  const char* name;
  std::function<void()> run;
};
const Rebind kRebinds[] = {
    {"reload", [] { EXPECT_EQ(VORTAQ_ReloadDeviceLinks(), 0u); }},
    {"close and rescan",
     [] {
       EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);
       EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), ERROR_FILE_NOT_FOUND) << "on the closed slot";
       EXPECT_NE(GetDevices() & 1, 0u);
     }},
};

// A reload, or a close and rescan, while an acquisition streams: the close ends it with its end
// call before it returns, no callback comes after it, both threads are joined and the pool is
// freed (LeakSanitizer); End then finds nothing to end.
TEST_F(SlotWorkersTest, ACloseEndsTheAcquisitionWithItsEndCall) {
  for (const Rebind& rebind : kRebinds) {
    SCOPED_TRACE(rebind.name);
    OnBothDrivers(kAdcBoard, [&](const std::shared_ptr<sim::Board>&) {
      for (uint32_t round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        calls_.ends = 0;
        ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, CountCalls), 0u);
        const uint32_t before = calls_.data;
        ASSERT_TRUE(Eventually([&] { return calls_.data > before + 2; }));
        rebind.run();
        EXPECT_EQ(calls_.ends, 1u) << "the close did not end the acquisition";
        const uint32_t atClose = calls_.data;
        EXPECT_EQ(Dev(0).ADCContAcqWorker, nullptr);
        EXPECT_EQ(Dev(0).ADCContBufWorker, nullptr);
        EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), ERROR_HANDLE_EOF);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(calls_.data, atClose) << "the callback was called after the close returned";
        EXPECT_EQ(calls_.ends, 1u);
      }
    });
  }
}

// The callback of an acquisition whose enders report when they return: a call that begins after
// one of them returned, or is still under way when one returns, would reach an application that
// may have freed what the callback uses.
struct EndWatch {
  std::atomic<uint32_t> data{0};
  std::atomic<uint32_t> inCallback{0};
  std::atomic<bool> enderReturned{false};
  std::atomic<uint32_t> lateCalls{0};

  // In each ender's thread, right after its call returned.
  void EnderReturned() {
    enderReturned = true;
    if (inCallback != 0) ++lateCalls;
  }
};
EndWatch* g_endWatch = nullptr;

void VORTAQ_CALL WatchEnd(uint16_t* /*pBuf*/, uint32_t /*BufSize*/, uint32_t /*Flags*/, uint32_t /*Context*/) {
  ++g_endWatch->inCallback;
  if (g_endWatch->enderReturned) ++g_endWatch->lateCalls;
  ++g_endWatch->data;
  std::this_thread::yield();
  --g_endWatch->inCallback;
}

// End on one thread while another closes or reloads the slot: whichever takes the acquisition
// ends it, and the other, meeting that end, waits for it. After either call has returned the
// callback is not called any more, and End answers 0, 38 (another ended it) or 2 (the slot was
// closed).
TEST_F(SlotWorkersTest, TwoEndersAtOnceBothReturnAfterTheLastCallback) {
  const struct {
    const char* name;
    std::function<void()> run;
  } others[] = {
      {"close", [] { VORTAQ_CloseDevice(0); }},
      {"reload", [] { VORTAQ_ReloadDeviceLinks(); }},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    OnBothDrivers(kAdcBoard, [&](const std::shared_ptr<sim::Board>&) {
      for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (!Dev(0).bGotHandle) GetDevices();
        EndWatch watch;
        g_endWatch = &watch;
        ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, WatchEnd), 0u);
        ASSERT_TRUE(Eventually([&] { return watch.data > 2; }));
        uint32_t ended = 0;
        RunTogether(2, [&](int thread) {
          if (thread == 0)
            ended = ADC_BulkContinuousEnd(0, nullptr);
          else
            other.run();
          watch.EnderReturned();
        });
        EXPECT_TRUE(ended == 0 || ended == ERROR_HANDLE_EOF || ended == ERROR_FILE_NOT_FOUND) << ended;
        ASSERT_EQ(watch.lateCalls, 0u) << "the callback was called after an ender returned";
        g_endWatch = nullptr;
      }
    });
  }
}

// Two Ends at once: the one that comes while the other ends the acquisition waits for that end,
// answers 38, and returns only once the slot has let go of the acquisition, so that a start right
// after it begins a new one instead of answering 4. The first End is held in its wait for the
// consumer by a callback at a gate, then in the slot's letting go by the slot's lock.
TEST_F(SlotWorkersTest, TheSecondOfTwoEndsAnswers38OnceTheSlotLetGo) {
  OnBothDrivers(kAdcBoard, [&](const std::shared_ptr<sim::Board>& board) {
    Recorder recorder(0, *board);
    ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, recorder.Context(), Recorder::Callback), 0u);
    ASSERT_TRUE(recorder.WaitForCalls(2));
    recorder.CloseGate();
    ASSERT_TRUE(recorder.WaitAtGate());
    auto first = std::async(std::launch::async, [] { return ADC_BulkContinuousEnd(0, nullptr); });
    // The board is told to stop once the first End has claimed the end.
    ASSERT_TRUE(Eventually([&] { return StreamStops(*board) == 1; }));
    std::atomic<bool> secondReturned{false};
    auto second = std::async(std::launch::async, [&] {
      const uint32_t ended = ADC_BulkContinuousEnd(0, nullptr);
      secondReturned = true;
      return std::pair(ended, ADC_BulkContinuousCallbackStart(0, 4096, 4, 1, Recorder::Callback));
    });
    EXPECT_FALSE(Eventually([&] { return secondReturned.load(); }, 200ms))
        << "the second End returned while the callback could still be called";
    {
      std::lock_guard<std::mutex> slotHeld(Dev(0).ADCCaptureLock);
      recorder.OpenGate();
      EXPECT_FALSE(Eventually([&] { return secondReturned.load(); }, 200ms))
          << "the second End returned before the slot let go of the acquisition";
    }
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0u);
    const auto [ended, started] = second.get();
    EXPECT_EQ(ended, ERROR_HANDLE_EOF);
    EXPECT_EQ(started, 0u) << "the start right after the second End";
    recorder.ExpectOneEndCallLast();
    EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
  });
}

// A ring acquisition ends the same way, and a reader waiting in ADC_ReadData comes back.
TEST_F(SlotWorkersTest, ACloseEndsARingAcquisitionAndItsReader) {
  OnBothDrivers(kAdcBoard, [&](const std::shared_ptr<sim::Board>&) {
    for (uint32_t round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_EQ(ADC_BulkContinuousRingStart(0, 65536, 0), 0u);
      auto reader = std::async(std::launch::async, [] {
        std::vector<uint8_t> block(20, 0);
        block[19] = 0;  // one conversion per channel
        std::vector<double> volts(1 << 20);
        uint32_t scans = 1 << 20;  // more than the ring holds: waits until the end
        return ADC_ReadData(0, block.data(), &scans, volts.data(), 60.0);
      });
      ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> lock(Dev(0).ADCCaptureLock);
        return Dev(0).pRingAcqData && Dev(0).pRingAcqData->Readers() == 1;
      }));
      ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
      ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the reader still waits";
      EXPECT_EQ(Dev(0).pRingAcqData, nullptr);
      EXPECT_EQ(ADC_BulkContinuousEnd(0, nullptr), ERROR_HANDLE_EOF);
    }
  });
}

// The analog-output writer of a stream whose writes the board holds: a reload stops it and drops
// its blocks; none of them reaches the board bound in the slot afterwards, and the stream's own
// close finds no stream.
TEST_F(SlotWorkersTest, AReloadStopsTheStreamWriterAndNothingReachesTheNextBinding) {
  OnBothDrivers(kStreamBoard, [&](const std::shared_ptr<sim::Board>& board) {
    double hz = 1000;
    ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
    ASSERT_EQ(DACOutputSetCount(0, 1), 0u);
    board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall, .count = 0});
    const std::vector<uint16_t> frame(4096, 0x123);
    for (int block = 0; block < 3; ++block) ASSERT_EQ(DACOutputFrame(0, 4096, frame.data()), 0u);
    ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));

    ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
    EXPECT_EQ(Dev(0).WorkerThread, nullptr) << "the writer outlived the reload";
    EXPECT_FALSE(Dev(0).bDACOpen);
    board->ClearLog();
    board->ClearFaults();
    board->ReleaseStalls();
    std::this_thread::sleep_for(20ms);
    for (const LogEntry& e : board->Log())
      EXPECT_NE(e.kind, LogEntry::Kind::BulkOut) << "a block of the old stream reached the new binding";
    EXPECT_EQ(DACOutputClose(0, 0), ERROR_FILE_NOT_FOUND);
  });
}

// A close of the slot while the stream's own close waits for the writer, which the board holds in
// a write: the slot's close cancels the write and stops the writer, and returns only once the
// writer's thread is gone (the stream's close keeps the writer in the slot while it drains), as
// does the stream's close. The writer, its write cancelled, is held at the end of its end.
TEST_F(SlotWorkersTest, ASlotCloseBesideAStreamCloseReturnsOnceTheWriterIsGone) {
  OnBothDrivers(kStreamBoard, [&](const std::shared_ptr<sim::Board>& board) {
    pid_t writer = 0;
    std::future<uint32_t> streamClose;
    ASSERT_NO_FATAL_FAILURE(CloseAStreamHeldInItsFirstWrite(*board, writer, streamClose));

    ThreadEndsHeld held;
    std::atomic<bool> slotClosed{false};
    auto slotClose = std::async(std::launch::async, [&] {
      const uint32_t status = VORTAQ_CloseDevice(0);
      slotClosed = true;
      return status;
    });
    if (Eventually([&] { return slotClosed.load(); }, 300ms)) {
      EXPECT_TRUE(ThreadGone(writer, 200ms)) << "the slot's close returned while the writer ran";
    }
    held.Release();
    ASSERT_EQ(slotClose.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(streamClose.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(slotClose.get(), 0u);
    // The stream's close answers that its blocks were dropped, whether or not the writer noted its
    // cancelled write before the stop.
    EXPECT_EQ(streamClose.get(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(ThreadGone(writer));
    EXPECT_EQ(board->StalledTransfers(), 0u);
  });
}

// The writer between two writes (past the first, held at the queue's lock before its next) while
// the stream's close waits for it, and a close of the slot: the close ends the stream, its other
// blocks are dropped, and the stream's close answers so (995), whether the stop reaches the
// writer before its next write or the writer tries that write on the binding the close has
// already ended, before the stop.
TEST_F(SlotWorkersTest, AStreamsCloseAnswers995WhenASlotCloseStopsTheWriterBetweenWrites) {
  for (bool writeBeforeTheStop : {false, true}) {
    SCOPED_TRACE(writeBeforeTheStop ? "its next write before the stop" : "stopped before its next write");
    OnBothDrivers(kStreamBoard, [&](const std::shared_ptr<sim::Board>& board) {
      TDeviceData& dev = Dev(0);
      pid_t writer = 0;
      std::future<uint32_t> streamClose;
      ASSERT_NO_FATAL_FAILURE(CloseAStreamHeldInItsFirstWrite(*board, writer, streamClose));
      std::atomic<pid_t> closer{0};
      std::future<uint32_t> slotClose;  // waited for after the locks below are let go

      // The first write completes; the writer then waits for the queue before its next.
      std::unique_lock<std::mutex> queue(dev.hDACDataMutex);
      board->ClearFaults();
      board->ReleaseStalls();
      ASSERT_TRUE(Eventually([&] { return Waits(writer, &dev.hDACDataMutex); }));
      // Keeps the close from stopping the writer, once it has ended the binding.
      std::unique_lock<std::mutex> stop(dev.DACWorkerLock, std::defer_lock);
      if (writeBeforeTheStop) stop.lock();

      slotClose = std::async(std::launch::async, [&] {
        closer = static_cast<pid_t>(syscall(SYS_gettid));
        return VORTAQ_CloseDevice(0);
      });
      ASSERT_TRUE(Eventually([&] { return closer != 0; }));
      if (writeBeforeTheStop) {
        ASSERT_TRUE(Eventually([&] { return Waits(closer, &dev.DACWorkerLock); }));
        queue.unlock();
        EXPECT_TRUE(ThreadGone(writer)) << "the writer did not end at its failed write";
        stop.unlock();
      } else {
        // The close holds the writer's lock and waits for it to end.
        ASSERT_TRUE(Eventually([&] {
          if (!dev.DACWorkerLock.try_lock()) return Waits(closer);
          dev.DACWorkerLock.unlock();
          return false;
        }));
        queue.unlock();
      }
      ASSERT_EQ(slotClose.wait_for(10s), std::future_status::ready);
      ASSERT_EQ(streamClose.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(slotClose.get(), 0u);
      EXPECT_EQ(streamClose.get(), ERROR_OPERATION_ABORTED);
      EXPECT_TRUE(ThreadGone(writer));
      std::size_t writes = 0;
      for (const LogEntry& e : board->Log()) writes += e.kind == LogEntry::Kind::BulkOut ? 1 : 0;
      EXPECT_EQ(writes, 1u) << "a block after the close reached the board";
    });
  }
}

// The worker kinds a reload meets.
struct WorkerKind {
  const char* name;
  uint16_t pid;
  std::function<void()> start;
};
const WorkerKind kWorkerKinds[] = {
    {"pulse-width monitor", kAdcBoard, [] { ASSERT_EQ(CTR_StartMeasuringPulseWidth(0), 0u); }},
    {"continuous acquisition", kAdcBoard,
     [] { ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, CountCalls), 0u); }},
    {"capture", kAdcBoard,
     [] {
       static std::vector<uint16_t> samples(1 << 16);
       ASSERT_EQ(ADC_BulkAcquire(0, 2 * static_cast<uint32_t>(samples.size()), samples.data()), 0u);
     }},
    {"analog-output stream", kStreamBoard,
     [] {
       double hz = 1000;
       ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
       const std::vector<uint16_t> frame(4096 * 5, 0x456);  // five channels a point
       ASSERT_EQ(DACOutputFrame(0, 4096, frame.data()), 0u);
     }},
};

// A reload never loses a board that is plugged in: the close gives the board's handles back
// before it returns, also while a worker's transfer was under way on them (a WinUSB board's file
// is opened exclusively, so a handle closed a moment later would keep the rescan from binding it).
TEST_F(SlotWorkersTest, AReloadBindsTheBoardAgainWhateverWorkerRan) {
  for (const WorkerKind& kind : kWorkerKinds) {
    SCOPED_TRACE(kind.name);
    OnBothDrivers(kind.pid, [&](const std::shared_ptr<sim::Board>& board) {
      if (kind.pid == kAdcBoard) StartOnArm(*board);
      for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kind.start();
        ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
        ASSERT_TRUE(Dev(0).bGotHandle) << "the reload lost the board";
      }
      EXPECT_EQ(VORTAQ_CloseDevice(0), 0u);
      EXPECT_EQ(Bus().OpenHandles(), 0u);
    });
  }
}

// A reload while another thread's close of the slot is still closing the handles (a transfer
// under way holds one, reaching the board only after many of the close's cancels): the reload's
// own close of the slot finds it unbound and waits for that close, so its scan finds the WinUSB
// board free (its file is opened exclusively) and binds it again.
TEST_F(SlotWorkersTest, AReloadWaitsForACloseUnderWayAndBindsTheBoard) {
  auto board = PlugAndScan(kAdcBoard, Driver::WinUSB);
  ASSERT_EQ(OpenDevice(0), 0u);
  board->DelayArrival({.kind = LogEntry::Kind::Control, .request = kDioReadRequest}, 40);
  auto read = std::async(std::launch::async, [] {
    uint8_t byte = 0;
    return DIO_Read8(0, 0, &byte);
  });
  ASSERT_TRUE(Eventually([&] { return board->DelayedTransfers() == 1; }));
  auto close = std::async(std::launch::async, [] { return VORTAQ_CloseDevice(0); });
  ASSERT_TRUE(Eventually([] { return !Dev(0).bGotHandle; }));
  EXPECT_EQ(Bounded([] { return VORTAQ_ReloadDeviceLinks(); }), 0u);
  EXPECT_TRUE(Dev(0).bGotHandle) << "the reload left the board unbound";
  ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(close.get(), 0u);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  read.get();
}

// Two scans at once never bind one board to two slots, whichever calls scan.
TEST_F(SlotWorkersTest, TwoScansAtOnceBindEachBoardOnce) {
  const struct {
    const char* name;
    std::function<void(int)> scan;
  } scans[] = {
      {"GetDevices", [](int) { GetDevices(); }},
      {"QueryDeviceInfo on two empty slots",
       [](int thread) { QueryDeviceInfo(5 + static_cast<uint32_t>(thread), nullptr, nullptr, nullptr, nullptr, nullptr); }},
  };
  for (const auto& s : scans) {
    SCOPED_TRACE(s.name);
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    Plug(kAdcBoard, Driver::CyUSB);
    Plug(kAdcBoard, Driver::WinUSB);
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (uint32_t slot = 0; slot < kMaxDevices; ++slot) VORTAQ_CloseDevice(slot);
      RunTogether(2, s.scan);
      uint32_t bound = 0;
      for (uint32_t slot = 0; slot < kMaxDevices; ++slot) bound += Dev(slot).bGotHandle ? 1 : 0;
      ASSERT_EQ(bound, 2u) << "a board is bound to two slots, or to none";
    }
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot) VORTAQ_CloseDevice(slot);
  }
}

// ---- captures and scans beside each other and beside closes

// Two captures started at the same moment on an idle slot: one starts, the other finds it busy.
// The first is held in its arming request so that the second comes while it arms.
TEST_F(SlotWorkersTest, TwoCapturesAtOnceStartOne) {
  auto board = PlugAndScan(kAdcBoard, Driver::CyUSB);
  board->InjectFault({.match = {.kind = LogEntry::Kind::Control, .request = kArmRequest},
                      .action = Fault::Action::Stall});
  std::vector<uint16_t> a(8), b(8);
  auto first = std::async(std::launch::async, [&] { return ADC_BulkAcquire(0, 16, a.data()); });
  ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));
  auto second = std::async(std::launch::async, [&] { return ADC_BulkAcquire(0, 16, b.data()); });
  // Time for the second to arm, had it passed its busy test while the first armed.
  std::this_thread::sleep_for(50ms);
  board->ReleaseStalls();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  const std::multiset<uint32_t> statuses = {first.get(), second.get()};
  EXPECT_EQ(statuses, (std::multiset<uint32_t>{0u, ERROR_TOO_MANY_OPEN_FILES}));
  EXPECT_EQ(Controls(*board, kArmRequest).size(), 1u);
  EXPECT_EQ(ADC_BulkAbort(0), 0u);
}

// Two closes of a slot whose capture still reads: each returns only once the capture's thread is
// gone (the one that comes second waits for the first's stop instead of finding nothing left to
// stop). The capture's thread, its read cancelled by the first close, is held at the end of its
// end.
TEST_F(SlotWorkersTest, TwoClosesOfAReadingCaptureReturnOnceItsThreadIsGone) {
  OnBothDrivers(kAdcBoard, [&](const std::shared_ptr<sim::Board>&) {
    std::vector<uint16_t> samples(4096);
    // Nothing starts the conversions: the capture waits for its samples.
    const pid_t capture = ThreadMadeBy([&] { ASSERT_EQ(ADC_BulkAcquire(0, 8192, samples.data()), 0u); });
    ASSERT_NE(capture, 0);
    ThreadEndsHeld held;
    std::atomic<int> returned{0};
    auto close = [&] {
      const uint32_t status = VORTAQ_CloseDevice(0);
      ++returned;
      return status;
    };
    auto first = std::async(std::launch::async, close);
    auto second = std::async(std::launch::async, close);
    if (Eventually([&] { return returned > 0; }, 300ms)) {
      EXPECT_TRUE(ThreadGone(capture, 200ms)) << "a close returned while the capture's thread ran";
    }
    held.Release();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    // The close that found the slot unbound answers 6.
    const std::multiset<uint32_t> statuses = {first.get(), second.get()};
    EXPECT_EQ(statuses, (std::multiset<uint32_t>{0u, ERROR_INVALID_HANDLE}));
    EXPECT_TRUE(ThreadGone(capture));
  });
}

// Two scans of one board at once: the second answers 4 (or waits its turn); neither waits for
// ever on samples the other took.
TEST_F(SlotWorkersTest, TwoScansOfOneBoardBothReturn) {
  OnBothDrivers(kAdcBoard, [&](const std::shared_ptr<sim::Board>&) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      uint32_t status[2] = {};
      RunTogether(2, [&](int t) {
        status[t] = Bounded([] {
          std::vector<double> volts(16);
          return ADC_GetScanV(0, volts.data());
        });
      });
      for (uint32_t s : status) EXPECT_TRUE(s == 0 || s == ERROR_TOO_MANY_OPEN_FILES) << s;
      EXPECT_TRUE(status[0] == 0 || status[1] == 0);
      if (!Dev(0).bGotHandle) GetDevices();  // a scan that hung was let go by a close
    }
  });
}

// Captures, fast scans, polls and aborts on one thread each while another closes and rescans
// the slot: every call returns, and no worker is freed under a thread that waits on it
// (AddressSanitizer) or joined by two threads (ThreadSanitizer).
TEST_F(SlotWorkersTest, CapturesAndFastScansBesideClosesAndRescans) {
  OnBothDrivers(kAdcBoard, [&](const std::shared_ptr<sim::Board>& board) {
    StartOnArm(*board);
    ASSERT_EQ(ADC_InitFastITScanV(0), 0u);
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> threads;
    threads.push_back(std::async(std::launch::async, [&] {
      std::vector<uint16_t> samples(64);
      while (!stop) {
        ADC_BulkAcquire(0, 128, samples.data());
        uint32_t left = 0;
        ADC_BulkPoll(0, &left);
        ADC_BulkAbort(0);
      }
    }));
    threads.push_back(std::async(std::launch::async, [&] {
      std::vector<double> volts(64);
      while (!stop) {
        ADC_GetFastITScanV(0, volts.data());
        uint32_t left = 0;
        ADC_BulkPoll(0, &left);
      }
    }));
    threads.push_back(std::async(std::launch::async, [&] {
      for (int round = 0; round < 200; ++round) {
        VORTAQ_CloseDevice(0);
        GetDevices();
      }
      stop = true;
    }));
    for (auto& t : threads) {
      if (t.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "a call did not return";
        stop = true;
        Bus().Unplug(*board);
      }
    }
    for (auto& t : threads) t.wait();
  });
}

// ---- what the workers leave behind

// A CyUSB handle per library thread is given back when the thread ends: the writer of each
// analog-output stream and the consumer of each acquisition whose callback called the library
// leave the slot's handle table as it was.
TEST_F(SlotWorkersTest, WorkersGiveTheirHandlesBack) {
  {
    auto board = PlugAndScan(kStreamBoard, Driver::CyUSB);
    const std::size_t before = TableSize();
    const std::vector<uint16_t> frame(4096 * 5, 0x321);  // five channels a point
    for (int stream = 0; stream < 20; ++stream) {
      double hz = 1000;
      ASSERT_EQ(DACOutputOpen(0, &hz), 0u);
      ASSERT_EQ(DACOutputFrame(0, 4096, frame.data()), 0u);
      ASSERT_EQ(DACOutputClose(0, 0), 0u);
    }
    EXPECT_EQ(TableSize(), before);
  }
  vortaq::testing::ResetDeviceTable();
  Bus().Reset();
  {
    PlugAndScan(kAdcBoard, Driver::CyUSB);
    const std::size_t before = TableSize();
    calls_.callLibrary = true;
    for (int acquisition = 0; acquisition < 20; ++acquisition) {
      const uint32_t data = calls_.data;
      ASSERT_EQ(ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, CountCalls), 0u);
      ASSERT_TRUE(Eventually([&] { return calls_.data > data; }));
      ASSERT_EQ(ADC_BulkContinuousEnd(0, nullptr), 0u);
    }
    EXPECT_EQ(TableSize(), before);
  }
}

// Runs `program` `runs` times, each in a process of its own (a fresh library and bus), which
// must end with exit code 0; a stop that hangs at exit ends it with SIGALRM instead.
void EachRunEndsCleanly(int runs, void (*program)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EXIT(
        {
          alarm(30);
          program();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A program that returns from main while an acquisition streams, a capture reads, the writer
// writes and the monitor polls ends cleanly: the library's threads stop before what they use is
// torn down, and make no more calls into the program. Under AddressSanitizer nothing the library
// kept is reported as leaked either.
TEST(SlotWorkersAtExit, AProgramMayEndWhileWorkersRun) {
  EachRunEndsCleanly(10, [] {
    // Slots: the CyUSB boards first (0: the stream board, 1: a converter), then 2.
    sim::Bus& bus = sim::Bus::Get();
    bus.Plug({.pid = kAdcBoard, .driver = Driver::WinUSB});
    bus.Plug({.pid = kStreamBoard, .driver = Driver::CyUSB});
    bus.Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
    if (GetDevices() != 7u) std::_Exit(2);
    static Calls calls;
    g_calls = &calls;
    if (ADC_BulkContinuousCallbackStart(2, 4096, 4, 0, CountCalls) != 0) std::_Exit(3);
    double hz = 1000;
    if (DACOutputOpen(0, &hz) != 0) std::_Exit(4);
    const std::vector<uint16_t> frame(4096 * 5, 7);  // five channels a point
    if (DACOutputFrame(0, 4096, frame.data()) != 0) std::_Exit(5);
    if (CTR_StartMeasuringPulseWidth(2) != 0) std::_Exit(6);
    static std::vector<uint16_t> samples(4096);
    if (ADC_BulkAcquire(1, 8192, samples.data()) != 0) std::_Exit(7);
    while (calls.data < 3) std::this_thread::yield();
    std::exit(0);
  });
}

// A callback that ends the program (exit) while its acquisition streams: the library's exit
// hook runs on the consumer's own thread, which it cannot wait for, and still stops and joins
// the producer, so that nothing reads the board while the process tears down what it uses
// (ThreadSanitizer and AddressSanitizer see every access).
TEST(SlotWorkersAtExit, ACallbackMayEndTheProgram) {
  EachRunEndsCleanly(5, [] {
    sim::Bus::Get().Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
    if (GetDevices() != 1u) std::_Exit(2);
    static Calls calls;
    g_calls = &calls;
    calls.exitAfter = 3;
    if (ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, CountCalls) != 0) std::_Exit(3);
    for (;;) std::this_thread::sleep_for(1s);
  });
}

// The program ends (exit) while another of its threads is inside End, whose acquisition still
// delivers buffers to a slow callback: the exit hook waits for that end, and no callback comes
// once the program's own exit handler (registered before the start) has run.
TEST(SlotWorkersAtExit, NoCallbackAfterTheProgramsExitHandlers) {
  EachRunEndsCleanly(5, [] {
    sim::PaceStream(*sim::Bus::Get().Plug({.pid = kAdcBoard, .driver = Driver::WinUSB}), 4'000'000);
    if (GetDevices() != 1u) std::_Exit(2);
    static Calls calls;
    g_calls = &calls;
    calls.slow = true;
    // After the library's first call, before the start. It takes a while, as a program's
    // clean-up may: long enough for a callback to come.
    std::atexit([] {
      g_calls->exitHandlerRan = true;
      std::this_thread::sleep_for(30ms);
    });
    if (ADC_BulkContinuousCallbackStart(0, 4096, 4, 0, CountCalls) != 0) std::_Exit(3);
    while (calls.data < 2) std::this_thread::yield();
    static std::atomic<bool> ending{false};
    std::thread([] {
      ending = true;
      ADC_BulkContinuousEnd(0, nullptr);
    }).detach();
    while (!ending) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    std::exit(0);
  });
}

// Two acquisitions (slots 0 and 1) while the program ends: slot 0's callback holds the exit hook
// in its stop of slot 0 and watches slot 1's callback, which must not be called once the hook has
// begun, also by an End of slot 1 that another thread makes meanwhile.
struct ExitWatch {
  std::shared_ptr<sim::Board> boards[2];
  std::atomic<uint32_t> data[2] = {};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> hookBegan{false};
  std::atomic<bool> endNow{false};
  std::atomic<bool> endReturned{false};
  std::atomic<uint32_t> late{0};
};
ExitWatch* g_exitWatch = nullptr;

void VORTAQ_CALL WatchExit(uint16_t* /*pBuf*/, uint32_t /*BufSize*/, uint32_t Flags, uint32_t Context) {
  ExitWatch& watch = *g_exitWatch;
  if (Context == 1) {
    if (!watch.hookBegan) {
      ++watch.data[1];
      return;
    }
    // One call may have been on its way as the hook began; none may come after it.
    if (Flags == VORTAQ_CONT_END_CALL) std::_Exit(9);
    if (++watch.late > 1) std::_Exit(10);
    return;
  }
  ++watch.data[0];
  if (!watch.hold || watch.holding.exchange(true)) return;
  // The hook stops slot 0's producer (the board gets the stop command), then waits for this call.
  if (!Eventually([&] { return StreamStops(*watch.boards[0]) > 0; }, 10s)) std::_Exit(11);
  watch.hookBegan = true;
  // Slot 1 streams on meanwhile, sixteen buffers and more.
  const uint64_t produced = StreamProduced(*watch.boards[1]);
  if (!Eventually([&] { return StreamProduced(*watch.boards[1]) >= produced + 16 * 4096; }, 10s)) std::_Exit(12);
  watch.endNow = true;
  if (!Eventually([&] { return watch.endReturned.load(); }, 10s)) std::_Exit(13);
}

// The program ends (exit) while acquisitions stream on two slots: from the moment the exit hook
// begins, no callback is called any more, also on a slot the hook has not reached yet. While the
// hook waits for slot 0's callback, slot 1 streams on without calling its callback, and an End
// of slot 1 that another thread makes meanwhile makes no end call.
TEST(SlotWorkersAtExit, NoCallbackOnAnySlotOnceTheHookBegan) {
  EachRunEndsCleanly(5, [] {
    static ExitWatch watch;
    g_exitWatch = &watch;
    // Slots: the CyUSB board first (0), then the WinUSB board (1).
    sim::Bus& bus = sim::Bus::Get();
    watch.boards[1] = bus.Plug({.pid = kAdcBoard, .driver = Driver::WinUSB});
    watch.boards[0] = bus.Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
    if (GetDevices() != 3u) std::_Exit(2);
    for (uint32_t slot : {0u, 1u})
      if (ADC_BulkContinuousCallbackStart(slot, 4096, 4, slot, WatchExit) != 0) std::_Exit(3);
    std::thread([] {
      while (!g_exitWatch->endNow) std::this_thread::sleep_for(1ms);
      ADC_BulkContinuousEnd(1, nullptr);
      g_exitWatch->endReturned = true;
    }).detach();
    if (!Eventually([] { return g_exitWatch->data[0] > 2 && g_exitWatch->data[1] > 2; })) std::_Exit(4);
    watch.hold = true;
    while (!watch.holding) std::this_thread::yield();
    std::exit(0);
  });
}

// The program ends while another of its threads closes an analog-output stream whose writer the
// board holds in a write: the exit hook stops that writer too (the stream's close keeps it in the
// slot while it drains) and returns only once the writer's thread is gone.
TEST(SlotWorkersAtExit, TheHookStopsTheWriterOfAStreamThatIsClosing) {
  EachRunEndsCleanly(5, [] {
    static std::shared_ptr<sim::Board> board =
        sim::Bus::Get().Plug({.pid = kStreamBoard, .driver = Driver::CyUSB});
    static pid_t writer = 0;
    static std::atomic<bool> streamClosed{false};
    // Registered before the library's first call, so it runs after the library's exit hook.
    std::atexit([] {
      if (board->StalledTransfers() != 0) std::_Exit(9);
      if (!ThreadGone(writer)) std::_Exit(10);
      if (!Eventually([] { return streamClosed.load(); })) std::_Exit(11);
    });
    if (GetDevices() != 1u) std::_Exit(2);
    double hz = 1000;
    writer = ThreadMadeBy([&] {
      if (DACOutputOpen(0, &hz) != 0) std::_Exit(3);
    });
    if (writer == 0 || DACOutputSetCount(0, 1) != 0) std::_Exit(4);
    board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall, .count = 0});
    const std::vector<uint16_t> frame(4096, 0x123);
    for (int block = 0; block < 3; ++block)
      if (DACOutputFrame(0, 4096, frame.data()) != 0) std::_Exit(5);
    if (!Eventually([] { return board->StalledTransfers() == 1; })) std::_Exit(6);
    std::thread([] {
      DACOutputClose(0, 0);
      streamClosed = true;
    }).detach();
    // The stream's close has queued its last block and waits for the writer.
    if (!Eventually([] { return DeviceTable[0].bDACClosing.load(); })) std::_Exit(7);
    std::exit(0);
  });
}

// The program ends while the board holds the writer in a write, and another of its threads closes
// the stream once the exit hook has taken the writer's lock to stop it (the writer is held at the
// end of its end meanwhile): the stream's close, which found its stream still open, then finds no
// writer left, and answers that its blocks were dropped (995) instead of that all went out.
TEST(SlotWorkersAtExit, AStreamsCloseThatComesAfterTheHookTookTheWriterAnswers995) {
  EachRunEndsCleanly(3, [] {
    static std::shared_ptr<sim::Board> board =
        sim::Bus::Get().Plug({.pid = kStreamBoard, .driver = Driver::CyUSB});
    static std::atomic<bool> holding{false};
    static std::atomic<bool> exiting{false};
    static std::atomic<pid_t> closer{0};
    static std::atomic<uint32_t> answer{0};
    static std::atomic<bool> closed{false};
    // Registered before the library's first call, so it runs after the library's exit hook.
    std::atexit([] {
      if (!Eventually([] { return closed.load(); })) std::_Exit(9);
      if (answer != ERROR_OPERATION_ABORTED) std::_Exit(answer == ERROR_SUCCESS ? 10 : 11);
    });
    if (GetDevices() != 1u) std::_Exit(2);
    double hz = 1000;
    if (DACOutputOpen(0, &hz) != 0 || DACOutputSetCount(0, 1) != 0) std::_Exit(3);
    board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall, .count = 0});
    const std::vector<uint16_t> frame(4096, 0x123);
    for (int block = 0; block < 3; ++block)
      if (DACOutputFrame(0, 4096, frame.data()) != 0) std::_Exit(4);
    if (!Eventually([] { return board->StalledTransfers() == 1; })) std::_Exit(5);
    std::thread([] {
      TDeviceData& dev = DeviceTable[0];
      ThreadEndsHeld held;
      holding = true;
      while (!exiting) std::this_thread::sleep_for(1ms);
      // The hook holds the writer's lock while it waits for the writer.
      if (!Eventually([&] {
            if (!dev.DACWorkerLock.try_lock()) return true;
            dev.DACWorkerLock.unlock();
            return false;
          }))
        std::_Exit(6);
      std::thread([] {
        closer = static_cast<pid_t>(syscall(SYS_gettid));
        answer = DACOutputClose(0, 0);
        closed = true;
      }).detach();
      if (!Eventually([&] { return closer != 0 && Waits(closer, &dev.DACWorkerLock); })) std::_Exit(7);
    }).detach();
    while (!holding) std::this_thread::yield();
    exiting = true;
    std::exit(0);
  });
}

// The program ends while another of its threads closes the slot of a capture that still reads:
// the exit hook's stop of that capture waits for the close's, and returns only once the capture's
// thread is gone. The capture's thread, its read cancelled by the close, is held at the end of
// its end for a while after the exit began.
TEST(SlotWorkersAtExit, TheHookWaitsForACloseThatStopsACapture) {
  EachRunEndsCleanly(5, [] {
    sim::Bus::Get().Plug({.pid = kAdcBoard, .driver = Driver::CyUSB});
    static pid_t capture = 0;
    static std::atomic<bool> holding{false};
    static std::atomic<bool> exiting{false};
    static std::atomic<bool> closed{false};
    // Registered before the library's first call, so it runs after the library's exit hook.
    std::atexit([] {
      if (!ThreadGone(capture, 100ms)) std::_Exit(9);
      if (!Eventually([] { return closed.load(); })) std::_Exit(10);
    });
    if (GetDevices() != 1u) std::_Exit(2);
    // Nothing starts the conversions: the capture waits for its samples.
    static std::vector<uint16_t> samples(4096);
    capture = ThreadMadeBy([] {
      if (ADC_BulkAcquire(0, 8192, samples.data()) != 0) std::_Exit(3);
    });
    if (capture == 0) std::_Exit(4);
    std::thread([] {
      ThreadEndsHeld held;
      holding = true;
      while (!exiting) std::this_thread::sleep_for(1ms);
      // Longer than the check after the hook looks for the thread: a hook that returned without
      // waiting for it leaves it there for the check to find.
      std::this_thread::sleep_for(500ms);
    }).detach();
    while (!holding) std::this_thread::yield();
    std::thread([] {
      VORTAQ_CloseDevice(0);
      closed = true;
    }).detach();
    // The close has begun to stop the capture: it holds the capture's lock while it waits for
    // the thread (or the capture is no longer in the slot).
    if (!Eventually([] {
          TDeviceData& dev = DeviceTable[0];
          if (!dev.ADCCaptureLock.try_lock()) return true;
          const bool taken = dev.ADCWorker == nullptr;
          dev.ADCCaptureLock.unlock();
          return taken;
        }))
      std::_Exit(5);
    exiting = true;
    std::exit(0);
  });
}

}  // namespace
}  // namespace vortaq::test
