// The stand-in board driver under storms of opens, closes, cancellations and thread ends on a
// CyUSB board, in whatever order they reach it: afterwards it still serves the board.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "boards_fixture.h"

namespace vortaq::wine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kCyUsbBoard = 0x8041;

// How long a storm blows: `seconds` in the suite; VORTAQ_STORM_SECONDS sets another length for a
// longer run by hand.
Clock::time_point StormEnd(long seconds) {
  const char* text = std::getenv("VORTAQ_STORM_SECONDS");
  const long chosen = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return Clock::now() + std::chrono::seconds(chosen > 0 ? chosen : seconds);
}

void VORTAQ_CALL Ignore(uint16_t*, uint32_t, uint32_t, uint32_t) {}

class StormTest : public BoardsTest {
 protected:
  // The driver's host is still there and serves the board: listed, found by a rescan, and
  // answering from this thread and from a new one.
  static void ExpectServing(sim::Board& board) {
    ASSERT_TRUE(sim::standin::ServeBoards()) << "the stand-in board driver is gone";
    EXPECT_TRUE(sim::standin::ListedAsPresent(board));
    ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
    const uint32_t slot = SlotOf(board);
    ASSERT_LT(slot, VORTAQ_MAX_DEVICES);
    uint16_t value = 0;
    EXPECT_EQ(CTR_8254Read(slot, 0, 0, &value), 0u);
    uint32_t status = ~0u;
    CallInThread([&] { status = ADC_GetImmediate(slot, 0, &value); }).Wait();
    EXPECT_EQ(status, 0u);
  }
};

// Threads of the application that each make one call on the board and end, the library closing
// the file each opened as it ends, beside a thread that closes the slot, empties the removed
// slots and reloads the device list, and one that starts and ends acquisitions.
TEST_F(StormTest, ThreadsEndingBesideClosesReloadsAndAcquisitions) {
  constexpr uint32_t kMakers = 6;
  const std::shared_ptr<sim::Board> board = BoardOf(kCyUsbBoard);
  ASSERT_TRUE(board);
  const uint32_t slot = SlotOf(*board);
  ASSERT_LT(slot, VORTAQ_MAX_DEVICES);
  const Clock::time_point end = StormEnd(8);
  auto blowing = [&] { return Clock::now() < end; };
  std::atomic<uint32_t> ended{0};

  std::vector<std::thread> storm;
  for (uint32_t maker = 0; maker < kMakers; ++maker) {
    storm.emplace_back([&, maker] {
      for (uint32_t n = maker; blowing(); ++n) {
        CallInThread([&, n] {
          uint16_t value = 0;
          if (n % 3 == 0) ADC_GetImmediate(slot, 0, &value);
          if (n % 3 == 1) CTR_8254Read(slot, 0, 0, &value);
          if (n % 3 == 2) QueryDeviceInfo(slot, nullptr, nullptr, nullptr, nullptr, nullptr);
        }).Wait();
        ++ended;
      }
    });
  }
  storm.emplace_back([&] {
    for (uint32_t n = 0; blowing(); ++n) {
      if (n % 3 == 0) VORTAQ_CloseDevice(slot);
      if (n % 3 == 1) ClearDevices();
      if (n % 3 == 2) VORTAQ_ReloadDeviceLinks();
      board->ClearLog();  // nothing grows with the storm's length
      ::Sleep(n % 4);
    }
  });
  storm.emplace_back([&] {
    for (uint32_t n = 0; blowing(); ++n) {
      ADC_BulkContinuousCallbackStart(slot, 4096, 4, 0, Ignore);
      ::Sleep(n % 8);
      ADC_BulkContinuousEnd(slot, nullptr);
    }
  });
  for (std::thread& t : storm) t.join();
  EXPECT_GT(ended.load(), kMakers) << "the storm ended hardly any thread";
  ExpectServing(*board);
}

// Requests that some threads cancel just as the board answers them, beside threads whose requests
// nobody cancels, on files of their own: every request that was not cancelled ends with the
// board's answer, and none is left pending. A thread that tells the driver the boards over and
// over keeps its host busy, so that requests queue up behind each answer.
TEST_F(StormTest, CancellationsAsTheBoardAnswersEndNoOtherRequest) {
  constexpr uint8_t kEcho = 0x42;              // a request of this test
  constexpr uint32_t kControlCode = 0x220020;  // the CyUSB driver's control transfer
  constexpr uint32_t kHeader = 38;             // its transfer header, before the data stage
  constexpr uint32_t kSize = kHeader + 5;      // the echo's five bytes
  constexpr uint32_t kThreads = 8;             // every other one cancels its requests
  constexpr int kLateUs = 300;                 // how long after the answer a cancellation may come
  const std::shared_ptr<sim::Board> board = BoardOf(kCyUsbBoard);
  ASSERT_TRUE(board);
  // Tells the thread whose number the request carries (wValue) that the board answers it.
  std::atomic<bool> answering[kThreads] = {};
  board->OnRequest(kEcho, [&](sim::Board&, const sim::Setup& setup, std::span<const uint8_t>) {
    if (setup.value < kThreads) answering[setup.value] = true;
    return sim::Reply::Data({1, 2, 3, 4, 5});
  });
  const Clock::time_point end = StormEnd(4);
  std::atomic<uint32_t> answered{0}, failed{0}, hung{0};

  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, cancels = t % 2 == 0] {
      HANDLE file = ::CreateFileA(board->Path().c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                  nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        ++failed;
        return;
      }
      // Left behind should a request never end, since the driver may still write them.
      auto* buffer = new uint8_t[kSize];
      auto* overlapped = new OVERLAPPED{};
      overlapped->hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
      std::minstd_rand random(t);
      std::uniform_int_distribution<int> late(0, kLateUs);
      bool pending = false;
      while (Clock::now() < end) {
        std::fill_n(buffer, kSize, uint8_t{0});
        buffer[0] = 0xC0;  // vendor, in
        buffer[1] = kEcho;
        buffer[2] = static_cast<uint8_t>(t);
        buffer[6] = 5;        // wLength
        buffer[8] = 42;       // time-out
        buffer[30] = kHeader;  // where the data stage starts
        buffer[34] = 5;       // its length
        answering[t] = false;
        ::ResetEvent(overlapped->hEvent);
        if (!::DeviceIoControl(file, kControlCode, buffer, kSize, buffer, kSize, nullptr, overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
          ++failed;
          continue;
        }
        if (cancels) {
          const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
          while (!answering[t] && ::WaitForSingleObject(overlapped->hEvent, 0) != WAIT_OBJECT_0 && Clock::now() < limit) {
          }
          const Clock::time_point at = Clock::now() + std::chrono::microseconds(late(random));
          while (Clock::now() < at) {
          }
          ::CancelIoEx(file, overlapped);
        }
        if (::WaitForSingleObject(overlapped->hEvent, 20000) != WAIT_OBJECT_0) {
          ++hung;
          pending = true;
          break;
        }
        DWORD count = 0;
        const bool ok = ::GetOverlappedResult(file, overlapped, &count, FALSE) != FALSE;
        const DWORD error = ok ? 0 : ::GetLastError();
        if (ok && count == kSize && buffer[kHeader] == 1 && buffer[kHeader + 4] == 5) {
          ++answered;
        } else if (!cancels || error != ERROR_OPERATION_ABORTED) {
          ++failed;
        }
      }
      ::CloseHandle(file);
      if (!pending) {
        ::CloseHandle(overlapped->hEvent);
        delete overlapped;
        delete[] buffer;
      }
    });
  }
  threads.emplace_back([&] {
    while (Clock::now() < end) sim::standin::ServeBoards();
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(hung.load(), 0u) << "requests left pending";
  EXPECT_EQ(failed.load(), 0u) << "requests that failed without being cancelled";
  EXPECT_GT(answered.load(), kThreads) << "hardly any request was answered";
  ExpectServing(*board);
}

}  // namespace
}  // namespace vortaq::wine
