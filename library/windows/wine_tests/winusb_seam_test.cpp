// The Windows platform seam's WinUSB calls, and the stand-in WinUSB.dll under them, on a board
// of the prepared prefix: an overlapped pipe call is pending and ends through its event, CancelIo
// on the board's file handle ends it with 995 whether the caller passed an OVERLAPPED or the seam
// made one, CancelRequest ends the one request it names, closing the file ends it too, the 4 KB
// control limit, and the exclusive use of a board. This program loads the stand-in as the
// library does (by name, from the system folder) and reaches the board through SetupAPI and its
// device path; of the stand-in's own interface it uses the serving of its boards, the count of
// transfers running and the board's pipes.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_guids.h"
#include "platform/platform.h"
#include "standin/standin.h"

namespace vp = vortaq::platform;

namespace {

constexpr ULONG_PTR kStatusCancelled = 0xC0000120;

// The prepared prefix's one WinUSB board, opened as the library's scan opens it.
class WinUsbSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vortaq::sim::standin::ServeBoards()) << "the stand-in board driver is not running";
    // A read that nothing ends fails after this long instead of hanging the test.
    vortaq::sim::Bus::Get().SetReadTimeoutMs(20000);
    ASSERT_TRUE(vp::LoadWinUsbApi(api_));
    const std::vector<std::string> paths = vp::EnumInterfacePaths(vp::kWinUsbDeviceGuid);
    for (const std::string& path : paths) {
      file_ = vp::OpenDevicePath(path, vp::ShareMode::Exclusive);
      if (!vp::IsValidHandle(file_)) continue;
      if (api_.Initialize(file_, &interface_)) {
        path_ = path;
        return;
      }
      vp::CloseHandle(file_);
    }
    FAIL() << "no WinUSB board among " << paths.size() << " registered paths";
  }
  void TearDown() override {
    if (interface_ != nullptr) api_.Free(interface_);
    if (vp::IsValidHandle(file_)) vp::CloseHandle(file_);
  }

  // Waits until `running` transfers are. Wine's CancelIoEx, unlike Windows', succeeds also when
  // nothing is pending, so the stand-in is asked.
  void WaitUntilRunning(std::size_t running) {
    const ULONGLONG deadline = ::GetTickCount64() + 20000;
    while (vortaq::sim::standin::RunningTransfers() < running) {
      ASSERT_LT(::GetTickCount64(), deadline) << "no transfer became pending";
      ::Sleep(1);
    }
  }
  // Cancels the transfers pending on the board's file once `running` are.
  void CancelWhenRunning(std::size_t running) {
    WaitUntilRunning(running);
    ASSERT_TRUE(vp::CancelIo(file_));
  }

  std::shared_ptr<vortaq::sim::Board> Board() const {
    for (const auto& board : vortaq::sim::Bus::Get().Boards())
      if (board->Path() == path_) return board;
    return nullptr;
  }

  vp::WinUsbApi api_{};
  vp::Handle file_ = vp::InvalidHandle();
  vp::Handle interface_ = nullptr;
  std::string path_;
};

TEST_F(WinUsbSeam, AnOverlappedReadIsPendingUntilCancelledThroughTheFile) {
  // The system's own entry point, not the seam's wrapper.
  HMODULE winusb = ::GetModuleHandleA("WinUSB.dll");
  ASSERT_NE(winusb, nullptr);
  auto readPipe = reinterpret_cast<decltype(vp::WinUsbApi::ReadPipe)>(
      reinterpret_cast<void (*)()>(::GetProcAddress(winusb, "WinUsb_ReadPipe")));
  ASSERT_NE(readPipe, nullptr);

  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventA(nullptr, TRUE, TRUE, nullptr);
  uint8_t buffer[64];
  EXPECT_FALSE(readPipe(interface_, 0x86, buffer, sizeof buffer, nullptr, &overlapped));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the event is reset when the transfer starts";
  EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));

  ASSERT_TRUE(::CancelIoEx(file_, nullptr));
  DWORD count = 99;
  EXPECT_FALSE(::GetOverlappedResult(file_, &overlapped, &count, TRUE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(overlapped.Internal, kStatusCancelled);
  EXPECT_EQ(count, 0u);
  ::CloseHandle(overlapped.hEvent);
}

// The library's pipe calls pass no OVERLAPPED; the seam makes one, so that they can be cancelled.
TEST_F(WinUsbSeam, ASeamReadWithoutOverlappedEndsWith995WhenTheFileIsCancelled) {
  bool ok = true;
  uint32_t error = 0, count = 99;
  uint8_t buffer[64];
  std::thread read([&] {
    ok = api_.ReadPipe(interface_, 0x86, buffer, sizeof buffer, &count, nullptr);
    error = vp::GetLastErrorValue();
  });
  CancelWhenRunning(1);
  read.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(count, 0u);
}

// Two seam reads pending on the board's file: CancelRequest ends the one it names with 995, and
// the other goes on and completes with its data.
TEST_F(WinUsbSeam, CancelRequestEndsOnlyTheReadItNames) {
  struct Read {
    vp::IoRequest request;
    bool ok = false;
    uint32_t error = 0, count = 99;
    uint8_t buffer[64] = {};
  };
  Read mine, theirs;
  const auto read = [this](Read& r, uint8_t pipe) {
    r.ok = vp::WinUsbPipeTransfer(interface_, true, pipe, r.buffer, sizeof r.buffer, &r.count, r.request);
    r.error = vp::GetLastErrorValue();
  };
  std::thread first([&] { read(mine, 0x86); });
  std::thread second([&] { read(theirs, 0x82); });
  WaitUntilRunning(2);
  EXPECT_TRUE(vp::CancelRequest(file_, mine.request));
  first.join();
  EXPECT_FALSE(mine.ok);
  EXPECT_EQ(mine.error, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(mine.count, 0u);
  EXPECT_EQ(vortaq::sim::standin::RunningTransfers(), 1u) << "the other read was cancelled too";

  const std::shared_ptr<vortaq::sim::Board> board = Board();
  ASSERT_NE(board, nullptr);
  board->PushIn(0x82, std::vector<uint8_t>{7, 8, 9});
  second.join();
  EXPECT_TRUE(theirs.ok) << theirs.error;
  EXPECT_EQ(theirs.count, 3u);
  EXPECT_EQ(std::vector<uint8_t>(theirs.buffer, theirs.buffer + 3), (std::vector<uint8_t>{7, 8, 9}));
}

TEST_F(WinUsbSeam, ClosingTheFileEndsAPendingRead) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint8_t buffer[64];
  EXPECT_FALSE(api_.ReadPipe(interface_, 0x82, buffer, sizeof buffer, nullptr, &overlapped));
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(vp::CloseHandle(file_));
  file_ = vp::InvalidHandle();
  ASSERT_EQ(::WaitForSingleObject(overlapped.hEvent, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(overlapped.Internal, kStatusCancelled);
  ::CloseHandle(overlapped.hEvent);
}

TEST_F(WinUsbSeam, ControlDataStagesAreLimitedTo4096Bytes) {
  std::vector<uint8_t> buffer(4097);
  uint32_t count = 0;
  const vp::WinUsbSetupPacket fits{0xC0, 0xA2, 0, 0, 4096};
  EXPECT_TRUE(api_.ControlTransfer(interface_, fits, buffer.data(), 4096, &count, nullptr));
  EXPECT_EQ(count, 4096u);
  const vp::WinUsbSetupPacket tooLong{0xC0, 0xA2, 0, 0, 4097};
  EXPECT_FALSE(api_.ControlTransfer(interface_, tooLong, buffer.data(), 4097, &count, nullptr));
  EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

// WinUSB opens a board for one user: while it is in use, an interface on another file is refused.
TEST_F(WinUsbSeam, ABoardInUseTakesNoInterfaceOfAnotherFile) {
  vp::Handle second = vp::OpenDevicePath(path_, vp::ShareMode::Exclusive);
  ASSERT_TRUE(vp::IsValidHandle(second));
  vp::Handle other = nullptr;
  EXPECT_FALSE(api_.Initialize(second, &other));
  EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  vp::Handle again = nullptr;
  ASSERT_TRUE(api_.Initialize(file_, &again)) << "a second interface on the same file";
  EXPECT_TRUE(api_.Free(again));
  vp::CloseHandle(second);
}

}  // namespace
