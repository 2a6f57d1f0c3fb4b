/*
 * Prepares the simulated bus and the library for tests on boards, and supplies their byte
 * patterns, log filters, bounded calls and temporary files. The driver starts serving before the
 * tests run; each SetUp then plugs the listed configurations again and has the library rebind its
 * device table. From there a test goes from product ID to board and from board to slot, makes its
 * library calls, and reads what arrived from the board's log. Helpers report trouble as test
 * failures, except a library call that hangs, which ends the process.
 */
#include "boards_fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace vortaq::wine {

namespace {

// How long a board's reply may be waited for before the transfer fails: a test that waits for
// a reply that never comes fails instead of hanging.
constexpr uint32_t kReadBoundMs = 20000;

// The boards as VORTAQ_SIM_BOARDS plugged them, with the names and paths they were given.
const std::vector<sim::BoardConfig>& ListedBoards() {
  // Captured once, on the first call, which must come before the bus is reset. Later tests get
  // this list even if an earlier one unplugged or renamed a board.
  static const std::vector<sim::BoardConfig> configs = [] {
    std::vector<sim::BoardConfig> listed;
    for (const auto& board : sim::Bus::Get().Boards()) listed.push_back(board->Config());
    return listed;
  }();
  return configs;
}

// This process's boards are served for the whole run: before the first call of the library,
// whose start-up binds the boards present.
class ServeBoards : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(sim::standin::ServeBoards()) << "the stand-in board driver is not running"; }
  void TearDown() override { sim::standin::StopServingBoards(); }
};
// Registered during static initialisation, so it is in place before RUN_ALL_TESTS; googletest owns
// the object and deletes it.
[[maybe_unused]] ::testing::Environment* const serveBoards =
    ::testing::AddGlobalTestEnvironment(new ServeBoards);

}  // namespace

void BoardsTest::SetUp() {
  sim::Bus& bus = sim::Bus::Get();
  const std::vector<sim::BoardConfig>& configs = ListedBoards();
  ASSERT_FALSE(configs.empty()) << "VORTAQ_SIM_BOARDS plugs no board";
  bus.Reset();
  bus.SetReadTimeoutMs(kReadBoundMs);
  bus.SetRecording(true);  // the tests read the boards' request logs and records
  for (const sim::BoardConfig& config : configs) bus.Plug(config);
  ASSERT_TRUE(sim::standin::ServeBoards());
  // Comes last: the reload binds the boards present at that moment, so they must already be
  // plugged and served.
  ASSERT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
}

void BoardsTest::TearDown() { EXPECT_EQ(sim::standin::RunningTransfers(), 0u) << "transfers left running"; }

std::shared_ptr<sim::Board> BoardsTest::BoardOf(uint16_t pid) {
  for (const auto& board : sim::Bus::Get().Boards())
    if (board->Config().pid == pid) return board;
  ADD_FAILURE() << "no board " << std::hex << pid << " in VORTAQ_SIM_BOARDS";
  return nullptr;
}

uint32_t BoardsTest::SlotOf(sim::Board& board) {
  for (uint32_t slot = 0; slot < VORTAQ_MAX_DEVICES; ++slot) {
    uint32_t pid = 0;
    if (QueryDeviceInfo(slot, &pid, nullptr, nullptr, nullptr, nullptr) != 0 || pid != board.Config().pid) continue;
    uint64_t serial = 0;
    const uint32_t status = GetDeviceSerialNumber(slot, &serial);
    // The serial tells apart boards that share a product ID. A board configured with serial 0
    // matches only a slot that answers "not supported".
    const bool same = board.Config().serial == 0 ? status == VORTAQ_ERROR_NOT_SUPPORTED
                                                 : status == 0 && serial == board.Config().serial;
    if (!same) continue;
    // The queries above reach the board too; clearing lets a test count only its own requests.
    board.ClearLog();
    return slot;
  }
  ADD_FAILURE() << "board " << board.Path() << " is bound to no slot";
  return VORTAQ_MAX_DEVICES;
}

void OneBoardTest::SetUp() {
  BoardsTest::SetUp();
  board_ = BoardOf(GetParam());
  // BoardOf has already recorded the failure; stopping here avoids dereferencing null below.
  ASSERT_TRUE(board_);
  slot_ = SlotOf(*board_);
}

std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // The low byte of i * 13 repeats every 256 bytes, so i >> 8 shifts each block by one: with seed
  // 1, byte 0 is 1 and byte 256 is 2.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return bytes;
}

std::vector<sim::LogEntry> Controls(sim::Board& board, uint8_t request) {
  std::vector<sim::LogEntry> out;
  for (const sim::LogEntry& e : board.ControlLog())
    if (e.setup.request == request) out.push_back(e);
  return out;
}

CallInThread::CallInThread(std::function<void()> call) : call_(std::move(call)) {
  auto body = [](void* self) -> DWORD {
    static_cast<CallInThread*>(self)->call_();
    return 0;
  };
  // The thread may run before thread_ is assigned, so its body uses only call_, which is already
  // initialised.
  thread_ = ::CreateThread(nullptr, 0, body, this, 0, nullptr);
  if (thread_ == nullptr) ADD_FAILURE() << "CreateThread failed with " << ::GetLastError();
}

CallInThread::~CallInThread() {
  // The thread uses this object and whatever the call captured by reference, so it must finish
  // first.
  Wait();
  if (thread_ != nullptr) ::CloseHandle(thread_);
}

void CallInThread::Wait(uint32_t ms) {
  if (thread_ == nullptr || ::WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0) return;
  std::fprintf(stderr, "%s: a library call did not return within %u ms; stopping\n",
               ::testing::UnitTest::GetInstance()->current_test_info()->name(), ms);
  // TerminateProcess does not flush the C streams.
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), 1);
}

bool CallInThread::Returned() const { return thread_ == nullptr || ::WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0; }

namespace {

std::string AnsiOf(const std::wstring& text) {
  BOOL lossy = FALSE;
  char ansi[MAX_PATH * 2];
  // Length -1 converts the terminating null as well. Without best-fit mapping, a character missing
  // from the code page sets lossy instead of becoming a lookalike.
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, ansi, sizeof ansi, nullptr,
                                      &lossy);
  return n > 0 && !lossy ? std::string(ansi) : std::string();
}

}  // namespace

AnsiFolder::AnsiFolder(const std::wstring& suffix) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  // The process ID separates concurrent runs; two folders alive in one process need different
  // suffixes.
  folder_ = std::wstring(temp) + L"vortaq-" + std::to_wstring(::GetCurrentProcessId()) + suffix;
  if (!::CreateDirectoryW(folder_.c_str(), nullptr))
    ADD_FAILURE() << "CreateDirectoryW failed with " << ::GetLastError();
}

AnsiFolder::~AnsiFolder() {
  // RemoveDirectoryW removes only an empty folder, so the files go first.
  for (const std::wstring& file : Files()) ::DeleteFileW((folder_ + L"\\" + file).c_str());
  ::RemoveDirectoryW(folder_.c_str());
}

std::string AnsiFolder::AnsiPath(const std::wstring& file) const { return AnsiOf(folder_ + L"\\" + file); }

void AnsiFolder::Write(const std::wstring& file, std::string_view bytes) const {
  HANDLE h = ::CreateFileW((folder_ + L"\\" + file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  if (h == INVALID_HANDLE_VALUE || !::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size())
    ADD_FAILURE() << "writing a file of the folder failed with " << ::GetLastError();
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

std::optional<std::string> AnsiFolder::Read(const std::wstring& file) const {
  // Sharing write access allows reading a file that is still open for writing elsewhere.
  HANDLE h = ::CreateFileW((folder_ + L"\\" + file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char block[65536];
  DWORD n = 0;
  while (::ReadFile(h, block, sizeof block, &n, nullptr) && n != 0) content.append(block, n);
  ::CloseHandle(h);
  return content;
}

std::vector<std::wstring> AnsiFolder::Files() const {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW((folder_ + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  // The order of enumeration depends on the file system; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vortaq::wine
