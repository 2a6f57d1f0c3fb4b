// The Windows platform seam against the real system calls (run under wine): last-error
// rules, share modes of the opens, the blocking I/O-control call on an overlapped handle and
// its cancellation, the system-folder-only WinUSB load (with the search flag and by absolute
// path) and the guarded copies.
#include "platform/platform.h"
#include "platform/win32/internal.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace vp = vortaq::platform;

namespace {

constexpr uint32_t kSentinel = 0x1234;

// A byte-mode pipe opened for overlapped I/O: listening on it is an I/O-control request
// that stays pending until a client connects, like a transfer waiting for its board. These
// tests run under wine, which takes the pipe's control codes through DeviceIoControl as a
// driver would take its own.
class Pipe {
 public:
  Pipe() : name_(R"(\\.\pipe\vortaq-seam-)" + std::to_string(::GetCurrentProcessId()) + "-" +
                 std::to_string(counter_++)) {
    server_ = ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  }
  ~Pipe() {
    if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
  }
  vp::Handle server() const { return server_; }
  const std::string& name() const { return name_; }

 private:
  static inline int counter_ = 0;
  std::string name_;
  HANDLE server_;
};

constexpr uint32_t kListen = 0x00110008;  // FSCTL_PIPE_LISTEN

std::string TempFile() {
  char dir[MAX_PATH], path[MAX_PATH];
  ::GetTempPathA(MAX_PATH, dir);
  ::GetTempFileNameA(dir, "vq", 0, path);
  return path;
}

TEST(LastError, SuccessfulCallsLeaveItAndFailuresSetIt) {
  const std::string file = TempFile();
  vp::SetLastErrorValue(kSentinel);
  vp::Handle h = vp::OpenDevicePath(file, vp::ShareMode::ReadWrite);
  ASSERT_TRUE(vp::IsValidHandle(h));
  EXPECT_EQ(vp::GetLastErrorValue(), kSentinel) << "a successful open";
  EXPECT_TRUE(vp::CloseHandle(h));
  EXPECT_EQ(vp::GetLastErrorValue(), kSentinel) << "a successful close";
  vp::SetCurrentThreadTimeCritical();
  EXPECT_EQ(vp::GetLastErrorValue(), kSentinel) << "the priority change";
  EXPECT_TRUE(vp::EnumInterfacePaths({0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}).empty());
  EXPECT_EQ(vp::GetLastErrorValue(), kSentinel) << "an enumeration";
  char byte = 1;
  EXPECT_TRUE(vp::CopyToCaller(&byte, "x", 1));
  EXPECT_EQ(vp::GetLastErrorValue(), kSentinel) << "a guarded copy";

  EXPECT_FALSE(vp::IsValidHandle(vp::OpenDevicePath(file + ".missing", vp::ShareMode::ReadWrite)));
  EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  ::DeleteFileA(file.c_str());
}

TEST(LastError, BelongsToTheThread) {
  // Only atomics between the two settings: creating and joining a thread may touch the value.
  std::atomic<int> step{0};
  uint32_t seen = 0;
  std::thread other([&] {
    while (step.load() != 1) std::this_thread::yield();
    vp::SetLastErrorValue(77);
    seen = vp::GetLastErrorValue();
    step = 2;
  });
  vp::SetLastErrorValue(kSentinel);
  step = 1;
  while (step.load() != 2) std::this_thread::yield();
  const uint32_t mine = vp::GetLastErrorValue();
  other.join();
  EXPECT_EQ(seen, 77u);
  EXPECT_EQ(mine, kSentinel);
}

// What the library keeps per thread: 64 bits on both builds, 0 in a thread that never set it,
// and the last-error value left as it was (TlsGetValue alone would clear it).
TEST(ThreadWord, HoldsSixtyFourBitsPerThreadAndLeavesTheLastError) {
  const vp::ThreadWord word, other;
  vp::SetLastErrorValue(kSentinel);
  EXPECT_EQ(word.Get(), 0u);
  word.Set(0x0123456789ABCDEFull);
  other.Set(5);
  EXPECT_EQ(word.Get(), 0x0123456789ABCDEFull);
  EXPECT_EQ(other.Get(), 5u);
  EXPECT_EQ(vp::GetLastErrorValue(), kSentinel);
  uint64_t seen = ~0ull;
  std::thread([&] {
    seen = word.Get();
    word.Set(1);
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(word.Get(), 0x0123456789ABCDEFull);
}

TEST(OpenDevicePath, ShareModes) {
  const std::string file = TempFile();
  {
    vp::Handle a = vp::OpenDevicePath(file, vp::ShareMode::ReadWrite);
    vp::Handle b = vp::OpenDevicePath(file, vp::ShareMode::ReadWrite);
    EXPECT_TRUE(vp::IsValidHandle(a) && vp::IsValidHandle(b)) << "shared opens coexist";
    EXPECT_FALSE(vp::IsValidHandle(vp::OpenDevicePath(file, vp::ShareMode::Exclusive)));
    EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    vp::CloseHandle(a);
    vp::CloseHandle(b);
  }
  {
    vp::Handle only = vp::OpenDevicePath(file, vp::ShareMode::Exclusive);
    ASSERT_TRUE(vp::IsValidHandle(only));
    EXPECT_FALSE(vp::IsValidHandle(vp::OpenDevicePath(file, vp::ShareMode::ReadWrite)));
    EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    vp::CloseHandle(only);
  }
  ::DeleteFileA(file.c_str());
}

// The listen completes only when a client opens the pipe, so a call that returned before the
// client began to open would not have waited for its request. The client opens a moment after
// the listen has begun (a client that came first, or had already gone, would make the listen
// fail) and keeps the pipe open until the listen has returned.
TEST(DeviceIoControl, BlocksUntilTheRequestCompletesOnAnOverlappedHandle) {
  Pipe pipe;
  ASSERT_NE(pipe.server(), INVALID_HANDLE_VALUE);
  std::atomic<bool> listening{false};
  std::atomic<bool> opening{false};
  std::atomic<bool> listened{false};
  std::thread client([&] {
    while (!listening) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    opening = true;
    vp::Handle h = vp::OpenDevicePath(pipe.name(), vp::ShareMode::ReadWrite);
    EXPECT_TRUE(vp::IsValidHandle(h));
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listened && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
    vp::CloseHandle(h);
  });
  vp::SetLastErrorValue(kSentinel);
  uint32_t count = 99;
  listening = true;
  EXPECT_TRUE(vp::DeviceIoControl(pipe.server(), kListen, nullptr, 0, nullptr, 0, &count));
  listened = true;
  EXPECT_TRUE(opening.load()) << "the call returned before its request completed";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(vp::GetLastErrorValue(), kSentinel) << "a pending request that succeeds";
  client.join();
}

TEST(DeviceIoControl, ReportsTheByteCount) {
  Pipe pipe;
  ASSERT_NE(pipe.server(), INVALID_HANDLE_VALUE);
  vp::Handle client = vp::OpenDevicePath(pipe.name(), vp::ShareMode::ReadWrite);
  ASSERT_TRUE(vp::IsValidHandle(client));
  // Connected before the listen: the server reads what the client wrote through a peek.
  const char text[] = "board";
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  if (!::WriteFile(client, text, 5, nullptr, &ov)) {
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(::GetOverlappedResult(client, &ov, &written, TRUE));
  ::CloseHandle(ov.hEvent);

  struct {
    ULONG state, available, messages, length;
    char data[16];
  } peek{};
  uint32_t count = 0;
  ASSERT_TRUE(vp::DeviceIoControl(pipe.server(), 0x0011400C /* FSCTL_PIPE_PEEK */, nullptr, 0,
                                  &peek, sizeof peek, &count));
  EXPECT_EQ(count, 16u + 5u);
  EXPECT_EQ(std::memcmp(peek.data, text, 5), 0);
  vp::CloseHandle(client);
}

TEST(DeviceIoControl, PassesTheFailureCodeOnUnchanged) {
  Pipe pipe;
  vp::Handle client = vp::OpenDevicePath(pipe.name(), vp::ShareMode::ReadWrite);
  ASSERT_TRUE(vp::IsValidHandle(client));
  vp::SetLastErrorValue(kSentinel);
  uint32_t count = 99;
  EXPECT_FALSE(vp::DeviceIoControl(pipe.server(), kListen, nullptr, 0, nullptr, 0, &count));
  EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_PIPE_CONNECTED));
  vp::CloseHandle(client);

  EXPECT_FALSE(vp::DeviceIoControl(vp::InvalidHandle(), kListen, nullptr, 0, nullptr, 0, &count));
  EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

// The cancellation is repeated until the request has ended: one that comes before the request
// is pending finds nothing to cancel (and under wine still answers success).
TEST(CancelIo, EndsARequestPendingInAnotherThreadWith995) {
  Pipe pipe;
  ASSERT_NE(pipe.server(), INVALID_HANDLE_VALUE);
  std::atomic<bool> done{false};
  bool ok = true;
  uint32_t error = 0;
  std::thread waiter([&] {
    uint32_t count = 0;
    ok = vp::DeviceIoControl(pipe.server(), kListen, nullptr, 0, nullptr, 0, &count);
    error = vp::GetLastErrorValue();
    done = true;
  });
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (!done && ::GetTickCount64() < deadline) {
    vp::CancelIo(pipe.server());
    ::Sleep(1);
  }
  ASSERT_TRUE(done.load()) << "the cancelled request did not end";
  waiter.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
}

TEST(LoadWinUsbApi, LoadsOnlyTheSystemCopy) {
  // The test program's folder holds a planted WinUSB.dll (see CMakeLists.txt).
  char exe[MAX_PATH];
  ::GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string planted = exe;
  planted = planted.substr(0, planted.find_last_of("\\/") + 1) + "WinUSB.dll";
  ASSERT_NE(::GetFileAttributesA(planted.c_str()), INVALID_FILE_ATTRIBUTES) << planted;

  vp::WinUsbApi api{};
  const bool loaded = vp::LoadWinUsbApi(api);
  HMODULE module = ::GetModuleHandleA("WinUSB.dll");
  if (!loaded) {
    EXPECT_EQ(module, nullptr) << "the planted WinUSB.dll was loaded";
    GTEST_SKIP() << "this system has no WinUSB.dll of its own";
  }
  ASSERT_NE(module, nullptr);
  char path[MAX_PATH], system[MAX_PATH];
  ::GetModuleFileNameA(module, path, MAX_PATH);
  const UINT length = ::GetSystemDirectoryA(system, MAX_PATH);
  EXPECT_EQ(::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path, length, system, length), CSTR_EQUAL)
      << path << " is not in " << system;
  for (auto* entry : {reinterpret_cast<void*>(api.Initialize), reinterpret_cast<void*>(api.Free),
                      reinterpret_cast<void*>(api.ControlTransfer), reinterpret_cast<void*>(api.GetDescriptor),
                      reinterpret_cast<void*>(api.QueryInterfaceSettings),
                      reinterpret_cast<void*>(api.QueryPipe), reinterpret_cast<void*>(api.WritePipe),
                      reinterpret_cast<void*>(api.ReadPipe)})
    EXPECT_NE(entry, nullptr);
}

// Windows without the secure-search update refuses LOAD_LIBRARY_SEARCH_SYSTEM32; the absolute
// path taken there instead must find the system's copy too, not the one planted beside us.
TEST(LoadFromSystemFolder, EitherWayLoadsTheSystemCopy) {
  char system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryA(system, MAX_PATH);
  for (auto how : {vp::win32::SystemFolderLoad::SearchFlag, vp::win32::SystemFolderLoad::AbsolutePath}) {
    SCOPED_TRACE(how == vp::win32::SystemFolderLoad::SearchFlag ? "search flag" : "absolute path");
    HMODULE module = vp::win32::LoadFromSystemFolder(L"WinUSB.dll", how);
    if (module == nullptr) {
      EXPECT_EQ(::GetModuleHandleA("WinUSB.dll"), nullptr) << "the planted WinUSB.dll was loaded";
      continue;
    }
    char path[MAX_PATH];
    ::GetModuleFileNameA(module, path, MAX_PATH);
    EXPECT_EQ(::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path, length, system, length), CSTR_EQUAL)
        << path << " is not in " << system;
    ::FreeLibrary(module);
  }
  EXPECT_EQ(vp::win32::LoadFromSystemFolder(L"no-such-library.dll", vp::win32::SystemFolderLoad::AbsolutePath),
            nullptr);
}

// Pages of every kind a caller might hand in, for the guarded copies.
class CallerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    page_ = info.dwPageSize;
    // Page 0 read-write, 1 read-only, 2 no access, 3 guard, 4 reserved only.
    base_ = static_cast<char*>(::VirtualAlloc(nullptr, 5 * page_, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base_, nullptr);
    ASSERT_NE(::VirtualAlloc(base_, 4 * page_, MEM_COMMIT, PAGE_READWRITE), nullptr);
    std::memset(base_, 0x5A, 4 * page_);
    DWORD old;
    ASSERT_TRUE(::VirtualProtect(page(1), page_, PAGE_READONLY, &old));
    ASSERT_TRUE(::VirtualProtect(page(2), page_, PAGE_NOACCESS, &old));
    ASSERT_TRUE(::VirtualProtect(page(3), page_, PAGE_READWRITE | PAGE_GUARD, &old));
  }
  void TearDown() override { ::VirtualFree(base_, 0, MEM_RELEASE); }
  char* page(int i) { return base_ + i * page_; }
  char* lastBytesOf(int i, std::size_t n) { return page(i) + page_ - n; }
  DWORD protectionOf(int i) {
    MEMORY_BASIC_INFORMATION mbi;
    ::VirtualQuery(page(i), &mbi, sizeof mbi);
    return mbi.Protect;
  }

  std::size_t page_ = 0;
  char* base_ = nullptr;
};

TEST_F(CallerMemory, ReadsReadableMemoryAndRefusesTheRest) {
  struct Case {
    const char* what;
    const void* src;
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"read-write page", page(0), 16, true},
      {"read-only page", page(1), 16, true},
      {"across read-write and read-only", lastBytesOf(0, 8), 16, true},
      {"null pointer", nullptr, 4, false},
      {"no-access page", page(2), 4, false},
      {"across read-only into no access", lastBytesOf(1, 8), 16, false},
      {"guard page", page(3), 4, false},
      {"reserved page", page(4), 4, false},
      {"null pointer, size 0", nullptr, 0, true},
      {"no-access page, size 0", page(2), 0, true},
  };
  for (const Case& c : cases) {
    char dst[16] = {};
    EXPECT_EQ(vp::CopyFromCaller(dst, c.src, c.size), c.ok) << c.what;
    if (c.ok && c.size) {
      EXPECT_EQ(std::memcmp(dst, c.src, c.size), 0) << c.what;
    }
    if (!c.ok) {
      EXPECT_EQ(vp::GetLastErrorValue(), static_cast<uint32_t>(ERROR_NOACCESS)) << c.what;
    }
  }
  EXPECT_TRUE(protectionOf(3) & PAGE_GUARD) << "the guard page lost its guard";
}

TEST_F(CallerMemory, WritesWritableMemoryAndRefusesTheRestUntouched) {
  struct Case {
    const char* what;
    void* dst;
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"read-write page", page(0), 16, true},
      {"null pointer", nullptr, 4, false},
      {"read-only page", page(1), 4, false},
      {"across read-write into read-only", lastBytesOf(0, 8), 16, false},
      {"no-access page", page(2), 4, false},
      {"guard page", page(3), 4, false},
      {"reserved page", page(4), 4, false},
      {"code of this program", reinterpret_cast<void*>(&TempFile), 4, false},
      {"null pointer, size 0", nullptr, 0, true},
  };
  const char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const Case& c : cases) {
    char before[16] = {};
    if (c.dst != nullptr && c.size && c.dst != page(2) && c.dst != page(3) && c.dst != page(4))
      std::memcpy(before, c.dst, c.size);
    EXPECT_EQ(vp::CopyToCaller(c.dst, src, c.size), c.ok) << c.what;
    if (c.ok && c.size) {
      EXPECT_EQ(std::memcmp(c.dst, src, c.size), 0) << c.what;
    }
    if (!c.ok && c.dst != nullptr && c.dst != page(2) && c.dst != page(3) && c.dst != page(4)) {
      EXPECT_EQ(std::memcmp(c.dst, before, c.size), 0) << c.what << ": written in part";
    }
  }
  EXPECT_TRUE(protectionOf(3) & PAGE_GUARD) << "the guard page lost its guard";
}

}  // namespace
