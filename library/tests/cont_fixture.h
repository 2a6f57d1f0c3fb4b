// What the continuous and ring acquisition tests share: a fixture that ends whatever a test left
// streaming, and a recorder behind the C callback that checks the stream and can hold the
// consumer at a gate. Every wait is bounded.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "adc_fixture.h"

namespace vortaq::test {

// One call of the callback as it arrived.
struct ContCall {
  const void* buffer = nullptr;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// Receives the calls of one acquisition; the acquisition's Context names it. It checks the
// stream against the run it expects: the one the board's next start begins, or one named.
class Recorder {
 public:
  static constexpr std::chrono::seconds kPatience{10};

  Recorder(uint32_t context, sim::Board& board) : Recorder(context, sim::NextStreamRun(board)) {}
  Recorder(uint32_t context, uint16_t run) : context_(context), checker_(run) { Registry().at(context).store(this); }
  ~Recorder() { Registry().at(context_).store(nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  uint32_t Context() const { return context_; }

  static void VORTAQ_CALL Callback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
    // A test that failed half-way may have gone before its stream ended.
    if (Recorder* recorder = Registry().at(Context).load()) recorder->Record(pBuf, BufSize, Flags);
  }

  // From now on each call waits (bounded) until the gate opens.
  void CloseGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateOpen_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gateOpen_ = true;
    }
    changed_.notify_all();
  }
  // Every call throws after recording.
  void ThrowFromEveryCall() { throws_ = true; }

  // Bounded waits for what the consumer does.
  bool WaitForCalls(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
  }
  bool WaitForWords(uint64_t words) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return checker_.received() >= words; });
  }
  bool WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return endCalls_ > 0; });
  }
  // The consumer waits at the gate in a call.
  bool WaitAtGate() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return waitingAtGate_; });
  }

  std::vector<ContCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  sim::StreamChecker Checker() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checker_;
  }
  uint32_t EndCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return endCalls_;
  }
  // The end call came once, and as the last call.
  void ExpectOneEndCallLast() {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(endCalls_, 1u);
    ASSERT_FALSE(calls_.empty());
    const ContCall& last = calls_.back();
    EXPECT_EQ(last.flags, static_cast<uint32_t>(VORTAQ_CONT_END_CALL));
    EXPECT_EQ(last.buffer, nullptr);
    EXPECT_EQ(last.size, 0u);
  }

 private:
  static std::array<std::atomic<Recorder*>, 4>& Registry() {
    static std::array<std::atomic<Recorder*>, 4> recorders{};
    return recorders;
  }

  void Record(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      calls_.push_back({pBuf, BufSize, Flags});
      if (Flags == VORTAQ_CONT_END_CALL)
        ++endCalls_;
      else
        checker_.Check(pBuf, BufSize / 2);
      waitingAtGate_ = !gateOpen_;
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [&] { return gateOpen_; });
      waitingAtGate_ = false;
    }
    changed_.notify_all();
    if (throws_) throw std::runtime_error("the application's callback failed");
  }

  const uint32_t context_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<ContCall> calls_;
  sim::StreamChecker checker_;
  uint32_t endCalls_ = 0;
  bool gateOpen_ = true;
  bool waitingAtGate_ = false;
  std::atomic<bool> throws_{false};
};

class ContinuousTest : public AnalogInputTest {
 protected:
  void TearDown() override {
    // A test that failed half-way must not leave threads behind on a slot that is reset.
    for (uint32_t slot = 0; slot < 2; ++slot) ADC_BulkContinuousEnd(slot, nullptr);
    AnalogInputTest::TearDown();
  }

  // Runs `body` once on each driver with a fresh board of `pid` opened in slot 0.
  template <class Body>
  void OnBothDrivers(uint16_t pid, Body&& body) {
    for (sim::Driver driver : {sim::Driver::CyUSB, sim::Driver::WinUSB}) {
      SCOPED_TRACE(driver == sim::Driver::CyUSB ? "CyUSB" : "WinUSB");
      body(Reopen(pid, driver));
    }
  }

  static sim::ConverterStream Stream(sim::Board& board) {
    return With(board, [](sim::AnalogInput& a) { return a.stream; });
  }
  // The producer waits in a read that the step mode holds.
  static bool ProducerWaits(sim::Board& board) {
    return Eventually([&] { return board.WaitingReads() == 1; });
  }

  // Runs `call` on another thread and waits a bounded time for it; a call that does not return
  // fails the test, and the board is unplugged to let it go.
  static uint32_t Within(sim::Board& board, const std::function<uint32_t()>& call) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    uint32_t status = 0xFFFFFFFF;
    std::thread thread([&] {
      const uint32_t result = call();
      std::lock_guard<std::mutex> lock(mutex);
      status = result;
      finished = true;
      done.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, Recorder::kPatience, [&] { return finished; })) {
        ADD_FAILURE() << "the call did not return";
        lock.unlock();
        Bus().Unplug(board);
      }
    }
    thread.join();
    return status;
  }

  // The pool's three counts and their sum.
  struct Pool {
    uint32_t blanks = 0, accessings = 0, gotDatas = 0;
    uint32_t Size() const { return blanks + accessings + gotDatas; }
  };
  static Pool Debug(uint32_t slot = 0) {
    Pool pool;
    EXPECT_EQ(ADC_BulkContinuousDebug(slot, &pool.blanks, &pool.accessings, &pool.gotDatas), 0u);
    return pool;
  }
};

using sim::Driver;
using sim::LogEntry;
using sim::StreamTransfer;
using Kind = sim::StreamTransfer::Kind;
using BoardPtr = std::shared_ptr<sim::Board>;

// The 0xBC requests of the stream, byte for byte.
inline const std::vector<uint8_t> kStartCommand = {0x07, 0x00, 0x00, 0x01};
inline const std::vector<uint8_t> kStopCommand = {0x02, 0x00, 0x02, 0x00};

}  // namespace vortaq::test
