// The platform seam on Linux: thread identity and last-error value, enumeration and files on
// the simulated bus, and the guarded copies of caller memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/board_guids.h"
#include "platform/sim/errors.h"
#include "platform/sim/internal.h"
#include "platform/sim/thread_end/thread_end.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* module);
extern "C" void* __dso_handle __attribute__((visibility("hidden")));  // this module

namespace vortaq::platform {

using sim::Bus;
using sim::Driver;
using sim::SimHandle;

namespace {
thread_local uint32_t tl_lastError = 0;
}  // namespace

// ---- thread ---------------------------------------------------------------------------

uint32_t GetLastErrorValue() { return tl_lastError; }
void SetLastErrorValue(uint32_t error) { tl_lastError = error; }

uint32_t CurrentThreadId() {
  thread_local const auto id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

// The words live in the module's own thread storage, so a load takes nothing from the process
// that its unload would have to give back: a program may load and unload the library without
// limit. Each word made takes the next entry; the library makes a handful, once per load.
namespace {
constexpr std::size_t kThreadWordSlots = 64;
thread_local uintptr_t tl_words[kThreadWordSlots];
std::atomic<std::size_t> g_wordSlotsTaken{0};
}  // namespace

bool ThreadWord::NewSlot(uintptr_t& slot) {
  std::size_t taken = g_wordSlotsTaken.load();
  do {
    if (taken == kThreadWordSlots) return false;
  } while (!g_wordSlotsTaken.compare_exchange_weak(taken, taken + 1));
  slot = taken;
  return true;
}

uintptr_t ThreadWord::ReadSlot(uintptr_t slot) { return tl_words[slot]; }

void ThreadWord::WriteSlot(uintptr_t slot, uintptr_t value) { tl_words[slot] = value; }

// The thread key and its destructor live in a module of their own that is never unloaded
// (thread_end/): see there why.
bool RunAtThreadEnd(void (*hook)()) {
  return vortaq_watch_thread_end(hook) == 0 || sim::Fail(sim::ERROR_NOT_ENOUGH_MEMORY);
}

bool Thread::Start(Entry entry, void* arg) {
  try {
    native_ = new std::thread(entry, arg);
    return true;
  } catch (...) {
    sim::Fail(sim::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

void Thread::Join() {
  auto* thread = static_cast<std::thread*>(native_);
  native_ = nullptr;
  thread->join();
  delete thread;
}

void Thread::Detach() {
  auto* thread = static_cast<std::thread*>(native_);
  native_ = nullptr;
  thread->detach();
  delete thread;
}

// Readers of sample streams ask for this on Windows; the simulated bus needs no priority.
void SetCurrentThreadTimeCritical() {}

namespace {
std::atomic<std::size_t> g_exitHandlersRegistered{0};
std::atomic<bool> g_unloading{false};

// The module's finalizer. An unload (dlclose) runs it before the module's exit handlers and the
// destructors of its static objects; the end of the process runs it after them, last of all.
// From here on no thread's end reaches the library, and those under way have left it: a thread
// that ends while the device table is torn down does not look at it, and its handles go with
// the table (or, at the end of the process, with the process).
[[gnu::destructor]] void ModuleFinalizer() {
  g_unloading.store(true);
  vortaq_stop_watching_thread_ends();
}

void RunHook(void* hook) { reinterpret_cast<void (*)()>(hook)(); }
}  // namespace

bool ModuleUnloading() { return g_unloading.load(); }

void ReleaseAtUnload() { sim::FreeBusAtUnload(); }

// Exit handlers run in the reverse order of their registration, interleaved with the
// destructors of static objects: this hook runs before the objects made before it go. It is the
// module's own, as its static objects' destructors are: an unload runs it and takes it off the
// process's list (a handler registered by atexit through a sanitizer's run time would not be, and
// the exit would call into the unloaded module).
void AtProcessExit(void (*hook)()) {
  if (__cxa_atexit(RunHook, reinterpret_cast<void*>(hook), &__dso_handle) == 0) ++g_exitHandlersRegistered;
}

// ---- device enumeration and files -----------------------------------------------------

std::vector<std::string> EnumInterfacePaths(const Guid& interfaceClass) {
  const Guid* driverClass = nullptr;
  std::vector<std::string> paths;
  for (const auto& board : Bus::Get().Boards()) {
    switch (board->Config().driver) {
      case Driver::CyUSB: driverClass = &kCyUsbDeviceGuid; break;
      case Driver::WinUSB: driverClass = &kWinUsbDeviceGuid; break;
      case Driver::Loader: driverClass = &kCyUsbDrvGuid; break;
    }
    if (SameGuid(*driverClass, interfaceClass)) paths.push_back(board->Path());
  }
  return paths;
}

// Windows share rules for read/write opens: every open of a device must allow the others to
// read and write, so one exclusive open (earlier or new) excludes all others.
Handle OpenDevicePath(const std::string& path, ShareMode share) {
  Bus::Impl& bus = Bus::Get().impl();
  std::lock_guard<std::mutex> lock(bus.mutex);
  std::shared_ptr<sim::Board> board;
  for (const auto& plugged : bus.boards)
    if (plugged->Path() == path) board = plugged;
  if (!board) {
    sim::Fail(sim::ERROR_FILE_NOT_FOUND);
    return InvalidHandle();
  }
  {
    std::lock_guard<std::mutex> boardLock(board->Mutex());
    sim::Board::Impl& impl = board->impl();
    if (impl.failOpens > 0) {
      --impl.failOpens;
      sim::Fail(impl.failOpenError);
      return InvalidHandle();
    }
  }
  for (const auto& [id, open] : bus.handles) {
    if (open->kind != SimHandle::Kind::File || open->board != board) continue;
    if (open->share != ShareMode::ReadWrite || share != ShareMode::ReadWrite) {
      sim::Fail(sim::ERROR_SHARING_VIOLATION);
      return InvalidHandle();
    }
  }
  auto handle = std::make_shared<SimHandle>();
  handle->board = std::move(board);
  handle->share = share;
  return bus.Register(std::move(handle));
}

bool CloseHandle(Handle h) {
  Bus::Impl& bus = Bus::Get().impl();
  std::shared_ptr<SimHandle> handle;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    auto it = bus.handles.find(reinterpret_cast<std::uintptr_t>(h));
    // A WinUSB interface handle is no kernel handle: WinUsb_Free releases it.
    if (it == bus.handles.end() || it->second->kind != SimHandle::Kind::File)
      return sim::Fail(sim::ERROR_INVALID_HANDLE);
    handle = std::move(it->second);
    bus.handles.erase(it);
  }
  sim::CloseSimHandle(*handle);
  return true;
}

namespace {
// Like CancelIoEx(h, record): fails with ERROR_NOT_FOUND when nothing it names was pending.
bool Cancel(Handle h, const IoRequest* request) {
  std::shared_ptr<SimHandle> handle = Bus::Get().impl().Find(h);
  if (!handle || handle->kind != SimHandle::Kind::File) return sim::Fail(sim::ERROR_INVALID_HANDLE);
  sim::Board& board = *handle->board;
  const std::size_t aborted = request == nullptr ? sim::AbortTransfersOfFile(board, handle.get())
                                                 : sim::AbortRequestOfFile(board, handle.get(), request);
  return aborted != 0 || sim::Fail(sim::ERROR_NOT_FOUND);
}
}  // namespace

bool CancelIo(Handle h) { return Cancel(h, nullptr); }

// The request is known by its address, which the transfer it names carries to the board.
bool CancelRequest(Handle h, IoRequest& request) { return Cancel(h, &request); }

// ---- files ----------------------------------------------------------------------------

namespace {

// The Windows error a file call would report for an errno.
uint32_t FileError(int error) {
  switch (error) {
    case ENOENT: return sim::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return sim::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return sim::ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return sim::ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return sim::ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return sim::ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return sim::ERROR_DISK_FULL;
    case ENAMETOOLONG: return sim::ERROR_FILENAME_EXCED_RANGE;
    default: return sim::ERROR_GEN_FAILURE;
  }
}

bool FailWithErrno() { return sim::Fail(FileError(errno)); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reports an error (a write that did not reach the disk).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string& content) {
  // Not blocking: a FIFO or a terminal put in place of the file is opened without waiting for
  // a writer, then refused by the test of the open file.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return FailWithErrno();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return FailWithErrno();
  if (!S_ISREG(info.st_mode)) return sim::Fail(sim::ERROR_ACCESS_DENIED);
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return sim::Fail(sim::ERROR_FILE_TOO_LARGE);
  // Read to the end rather than to the size taken above: the file may grow meanwhile.
  std::string read;
  char block[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWithErrno();
    if (n == 0) break;
    read.append(block, static_cast<std::size_t>(n));
    if (read.size() > maxBytes) return sim::Fail(sim::ERROR_FILE_TOO_LARGE);
  }
  content = std::move(read);
  return true;
}

bool ReplaceWholeFile(const std::string& path, std::string_view content) {
  static std::atomic<uint32_t> counter{0};
  std::string temporary;
  int fd = -1;
  // A name of our own beside the target; taken only when nothing has it yet.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%d.%" PRIu32 ".tmp", static_cast<int>(::getpid()), ++counter);
    temporary = path + suffix;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return FailWithErrno();
  }
  if (fd < 0) return sim::Fail(sim::ERROR_FILE_EXISTS);
  Descriptor file(fd);
  auto abandon = [&](uint32_t error) {
    ::unlink(temporary.c_str());
    return sim::Fail(error);
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(n < 0 ? FileError(errno) : sim::ERROR_WRITE_FAULT);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return abandon(FileError(errno));
  if (!file.Close()) return abandon(FileError(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(FileError(errno));
  return true;
}

// ---- caller memory --------------------------------------------------------------------

// The kernel copies through the page tables, so a bad page on the caller's side gives EFAULT
// (or a short count) instead of a signal; the sanitizers see a system call, not an access.
namespace {
pid_t OwnProcess() {
  static const pid_t pid = ::getpid();
  return pid;
}

bool CopyWithinProcess(void* dst, const void* src, std::size_t size, bool callerIsSource) {
  auto* to = static_cast<uint8_t*>(dst);
  auto* from = static_cast<const uint8_t*>(src);
  while (size > 0) {
    iovec local{callerIsSource ? static_cast<void*>(to) : const_cast<uint8_t*>(from), size};
    iovec remote{callerIsSource ? const_cast<uint8_t*>(from) : static_cast<void*>(to), size};
    const ssize_t n = callerIsSource ? ::process_vm_readv(OwnProcess(), &local, 1, &remote, 1, 0)
                                     : ::process_vm_writev(OwnProcess(), &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    to += n;
    from += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

bool CopyFromCaller(void* dst, const void* callerSrc, std::size_t size) {
  return CopyWithinProcess(dst, callerSrc, size, true);
}

bool CopyToCaller(void* callerDst, const void* src, std::size_t size) {
  return CopyWithinProcess(callerDst, src, size, false);
}

// The simulated system's ANSI code page is Latin-1 (one byte per character), or a double-byte
// one (see Bus::SetDoubleByteCodePage).
std::string AnsiFromUtf16(const char16_t* text, std::size_t count) {
  const bool doubleByte = Bus::Get().DoubleByteCodePage();
  std::string ansi;
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t c = text[i];
    if (doubleByte && c > 0x7F) {
      ansi.push_back(static_cast<char>(0x81 + (c >> 8) % 0x7D));
      ansi.push_back(static_cast<char>(0x40 + (c & 0xFF) % 0xBF));
    } else {
      ansi.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
  }
  return ansi;
}

}  // namespace vortaq::platform

namespace vortaq::sim {

std::size_t ExitHandlersRegistered() { return platform::g_exitHandlersRegistered.load(); }

bool Fail(uint32_t error) {
  if (error != 0) platform::SetLastErrorValue(error);
  return false;
}

// Page protections are per page, so one byte of each page tells for the whole range. The bytes
// of up to kPages pages are read in one call (and, for a write probe, written back in another).
// This decides every case but costs about a microsecond a page, so a range is first asked to be
// made present for reading or writing as a whole, which succeeds at a fraction of that where
// every page allows the access; any refusal leaves the answer to the byte-wise probe.
namespace {
bool ProbeCallerBytes(const void* p, std::size_t size, bool write) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = begin + size;
  if (end < begin) return false;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 256;
  iovec pages[kPages];
  uint8_t values[kPages];
  for (std::uintptr_t at = begin; at < end;) {
    std::size_t n = 0;
    for (; n < kPages && at < end; ++n, at = (at / page + 1) * page) pages[n] = {reinterpret_cast<void*>(at), 1};
    const iovec local{values, n};
    if (::process_vm_readv(platform::OwnProcess(), &local, 1, pages, n, 0) != static_cast<ssize_t>(n) ||
        (write && ::process_vm_writev(platform::OwnProcess(), &local, 1, pages, n, 0) != static_cast<ssize_t>(n)))
      return false;
  }
  return true;
}

bool PresentAsAWhole(const void* p, std::size_t size, bool write) {
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (begin + size < begin) return false;
  const std::uintptr_t first = begin / page * page;
  return ::madvise(reinterpret_cast<void*>(first), begin + size - first,
                   write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0;
#else
  (void)p, (void)size, (void)write;
  return false;
#endif
}

bool ProbeCaller(const void* p, std::size_t size, bool write) {
  if (size == 0) return true;
  return PresentAsAWhole(p, size, write) || ProbeCallerBytes(p, size, write);
}
}  // namespace

bool ProbeCallerWritable(void* p, std::size_t size) { return ProbeCaller(p, size, true); }
bool ProbeCallerReadable(const void* p, std::size_t size) { return ProbeCaller(p, size, false); }

}  // namespace vortaq::sim
