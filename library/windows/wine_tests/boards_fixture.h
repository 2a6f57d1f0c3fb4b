// The fixture of the family tests under wine: VORTAQ.dll as an application loads it, the boards
// of VORTAQ_SIM_BOARDS on the stand-in WinUSB.dll's simulated bus (standin.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventually.h"
#include "platform/sim/sim.h"
#include "standin/standin.h"
#include "vortaq.h"

namespace vortaq::wine {

// Every test starts with the boards of VORTAQ_SIM_BOARDS plugged afresh (new board models at the
// same device paths, recording what reaches them) and the library's device table rebound to
// them, and ends with no transfer of the stand-in still running.
class BoardsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The plugged board with this product ID (the first one, in VORTAQ_SIM_BOARDS order).
  static std::shared_ptr<sim::Board> BoardOf(uint16_t pid);
  // The slot the library bound `board` to, opened; the board's log is cleared afterwards.
  static uint32_t SlotOf(sim::Board& board);

  // Runs `f` on a board's family state under the board's lock.
  template <class State, class F>
  static auto With(sim::Board& board, F&& f) {
    std::lock_guard<std::mutex> lock(board.Mutex());
    return f(board.State<State>());
  }
};

// A test on one board of the list: the board with the parameter's product ID, opened in its slot.
class OneBoardTest : public BoardsTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  void SetUp() override;
  std::shared_ptr<sim::Board> board_;
  uint32_t slot_ = 0;
};

// `size` bytes of a pattern that differs from one seed to the next.
std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed);

// The control transfers a board received with one request code.
std::vector<sim::LogEntry> Controls(sim::Board& board, uint8_t request);

// A call of the library running on a thread of its own, for the calls that wait for a board.
// Wait() bounds the wait: a call that has not returned by then ends the process with a message,
// since nothing can be done with a library call that never returns.
class CallInThread {
 public:
  explicit CallInThread(std::function<void()> call);
  ~CallInThread();  // waits as Wait() does
  CallInThread(const CallInThread&) = delete;
  CallInThread& operator=(const CallInThread&) = delete;
  void Wait(uint32_t ms = 20000);
  bool Returned() const;

 private:
  std::function<void()> call_;
  void* thread_;
};

// A folder of its own under the temporary folder, its name ending in `suffix` (UTF-16), for the
// files an application names to the library in the ANSI code page; removed with its files at
// the end.
class AnsiFolder {
 public:
  explicit AnsiFolder(const std::wstring& suffix);
  ~AnsiFolder();
  AnsiFolder(const AnsiFolder&) = delete;
  AnsiFolder& operator=(const AnsiFolder&) = delete;

  // The path of `file` in the folder in the ANSI code page, as an application passes it; empty
  // when the code page cannot spell it.
  std::string AnsiPath(const std::wstring& file) const;
  void Write(const std::wstring& file, std::string_view bytes) const;
  // The file's bytes; none when it cannot be read.
  std::optional<std::string> Read(const std::wstring& file) const;
  // The names of the files in the folder, sorted.
  std::vector<std::wstring> Files() const;

 private:
  std::wstring folder_;
};

}  // namespace vortaq::wine
