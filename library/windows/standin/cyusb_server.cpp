// The server of the stand-in board driver (cyusb_standin.c) for this process: it tells the driver
// which boards the simulated bus has, fetches the opens, closes and I/O-control requests that
// the process made on them and answers them from the bus, through the board model's own drivers:
// the CyUSB I/O controls through cyusb_driver.cpp, the stand-in WinUSB.dll's through the WinUSB
// entry points of winusb_driver.cpp.
//
// One thread fetches; each transfer runs on a thread of its own on a simulated file of its own,
// so that a cancellation ends that transfer alone. Locks: `mutex_` only, never held while a
// transfer runs or the driver is called.
//
// The server lives as long as the process and is never destroyed. A process that serves links
// this DLL, which stays loaded until the process ends; by the time the DLL hears of that end the
// system has ended every other thread, the fetcher and the transfers among them, wherever they
// were, perhaps inside `mutex_` or the bus's locks: a stop then would wait for them for good. The
// system closes the control device instead, and the driver drops what the process had and lists
// its boards as absent (cyusb_standin.c).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin/cyusb_standin.h"
#include "standin/standin.h"
#include "standin/standin_internal.h"

namespace vortaq::sim::standin {

namespace {

using platform::Handle;

class CyUsbServer {
 public:
  bool Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (control_ != INVALID_HANDLE_VALUE) return TellBoards(Bus::Get().Boards());
    // The prefix's set-up leaves the driver running; in a session begun anew the prefix's services
    // start it again, and it may not be there yet.
    const ULONGLONG deadline = ::GetTickCount64() + 30000;
    while ((control_ = ::CreateFileA("\\\\.\\VortaqSimCyUsb", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr)) == INVALID_HANDLE_VALUE) {
      if (::GetTickCount64() >= deadline) return false;
      ::Sleep(20);
    }
    if (!TellBoards(Bus::Get().Boards())) {
      ::CloseHandle(control_);
      control_ = INVALID_HANDLE_VALUE;
      return false;
    }
    ::ResetEvent(stop_);
    fetcher_ = std::thread([this] { Fetch(); });
    return true;
  }

  std::size_t OpenFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.size();
  }

  void Stop() {
    HANDLE control;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      control = control_;
      if (control == INVALID_HANDLE_VALUE) return;
    }
    ::SetEvent(stop_);
    fetcher_.join();
    std::map<unsigned, std::unique_ptr<Transfer>> transfers;
    std::map<unsigned, Handle> files;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      transfers.swap(transfers_);
      files.swap(files_);
      claims_.clear();
    }
    for (auto& [id, transfer] : transfers) CloseSimFile(transfer->file);
    transfers.clear();  // joins them
    for (auto& [id, file] : files) CloseSimFile(file);
    // Its boards are listed as absent before this returns; closing the control device (which
    // reaches the driver a moment later) fails what the driver still holds for this process.
    TellBoards({});
    ::CloseHandle(control);
    std::lock_guard<std::mutex> lock(mutex_);
    control_ = INVALID_HANDLE_VALUE;
  }

  // Transfers whose answer has not been sent.
  std::size_t Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t running = 0;
    for (const auto& [id, transfer] : transfers_) running += transfer->done ? 0 : 1;
    return running;
  }

 private:
  struct Transfer {
    Handle file = nullptr;  // a simulated file of its own
    std::thread thread;
    std::atomic<bool> done{false};
    ~Transfer() {
      if (thread.joinable()) thread.join();
    }
  };

  // A call on the control device, waited for; the handle is overlapped so that a fetch pending
  // in one thread does not hold up an answer from another. With `stop`, the wait also ends when
  // that event is set: the call is then cancelled and fails.
  bool Call(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned,
            HANDLE stop = nullptr) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return false;
    bool ok = ::DeviceIoControl(control_, code, const_cast<void*>(in), inSize, out, outSize, nullptr, &overlapped) ||
              ::GetLastError() == ERROR_IO_PENDING;
    if (ok && stop != nullptr) {
      const HANDLE events[] = {overlapped.hEvent, stop};
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(control_, &overlapped);
    }
    if (ok) ok = ::GetOverlappedResult(control_, &overlapped, &returned, TRUE) != FALSE;
    ::CloseHandle(overlapped.hEvent);
    return ok && (stop == nullptr || ::WaitForSingleObject(stop, 0) != WAIT_OBJECT_0);
  }

  // Tells the driver the boards this process serves: the only ones it lets the process open. The
  // driver also lists the CyUSB boards (and the controllers waiting for firmware) as present, the
  // only ones of their driver that SetupAPI then lists, while some process serves them, and as
  // absent once none does, also after a process that ended without stopping. Wine lets every open
  // of a driver's device succeed, whatever the driver answers, so such a board of no process must
  // not be listed at all: programs that serve CyUSB boards run alone (RUN_SERIAL). The WinUSB
  // boards' interfaces are listed for good; another program's board of the same path fails at
  // WinUsb_Initialize.
  bool TellBoards(const std::vector<std::shared_ptr<Board>>& boards) {
    constexpr std::size_t kPathPrefix = 4;  // "\\?\"
    std::vector<wchar_t> paths;
    std::vector<wchar_t> listed;
    for (const auto& board : boards) {
      const std::string& path = board->Path();
      paths.insert(paths.end(), path.begin() + kPathPrefix, path.end());
      paths.push_back(L'\0');
      if (board->Config().driver == Driver::WinUSB) continue;
      listed.insert(listed.end(), path.begin() + kPathPrefix, path.end());
      listed.push_back(L'\0');
    }
    paths.push_back(L'\0');
    paths.insert(paths.end(), listed.begin(), listed.end());
    DWORD ignored = 0;
    return Call(IOCTL_SIM_BOARDS, paths.data(), static_cast<DWORD>(paths.size() * sizeof(wchar_t)), nullptr, 0,
                ignored);
  }

  void Answer(unsigned id, ULONG_PTR status, DWORD information, const std::vector<uint8_t>& out) {
    std::vector<uint8_t> reply(sizeof(VQ_SIM_REPLY) + out.size());
    const VQ_SIM_REPLY header{id, static_cast<int>(status), information, static_cast<unsigned>(out.size())};
    std::memcpy(reply.data(), &header, sizeof header);
    if (!out.empty()) std::memcpy(reply.data() + sizeof header, out.data(), out.size());
    DWORD ignored = 0;
    Call(IOCTL_SIM_DONE, reply.data(), static_cast<DWORD>(reply.size()), nullptr, 0, ignored);
  }

  void Fetch() {
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      DWORD size = 0;
      // Stopped, or the driver is gone: what is left fails when the control device closes.
      if (!Call(IOCTL_SIM_NEXT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), size, stop_)) return;
      if (size < sizeof(VQ_SIM_MESSAGE)) continue;
      VQ_SIM_MESSAGE message;
      std::memcpy(&message, buffer.data(), sizeof message);
      const uint8_t* data = buffer.data() + sizeof message;
      switch (message.kind) {
        case VQ_SIM_GROW: buffer.resize(message.inSize); break;
        case VQ_SIM_OPEN: Open(message, data); break;
        case VQ_SIM_CLOSE: Close(message.file); break;
        case VQ_SIM_TRANSFER: Start(message, data); break;
        case VQ_SIM_CANCEL: Cancel(message.id); break;
        default: break;
      }
    }
  }

  // A file on a board the driver let this process open; a board unplugged since has no file, and
  // the transfers on it fail as on a board that is gone.
  void Open(const VQ_SIM_MESSAGE& message, const uint8_t* data) {
    std::string path;
    for (unsigned i = 0; i + 1 < message.inSize; i += 2) path.push_back(static_cast<char>(data[i]));
    std::shared_ptr<Board> board = PluggedBoardAt(path);
    if (!board) return;
    std::lock_guard<std::mutex> lock(mutex_);
    files_[message.file] = OpenSimFile(board);
  }

  void Close(unsigned file) {
    Handle sim = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = files_.find(file);
      if (it == files_.end()) return;
      sim = it->second;
      files_.erase(it);
      std::erase_if(claims_, [file](const auto& claim) { return claim.second == file; });
    }
    CloseSimFile(sim);
  }

  // The board a driver file is open on, if it is still plugged.
  std::shared_ptr<Board> BoardOfFile(unsigned file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file);
    if (it == files_.end()) return nullptr;
    std::shared_ptr<SimHandle> sim = Bus::Get().impl().Find(it->second);
    return sim && sim->board->Plugged() ? sim->board : nullptr;
  }

  // WinUSB takes a board for one open file: while that file stays open, another is refused.
  void Claim(const VQ_SIM_MESSAGE& message, const std::shared_ptr<Board>& board) {
    if (board->Config().driver != Driver::WinUSB) {
      Answer(message.id, StatusOfError(ERROR_INVALID_HANDLE), 0, {});
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto [claim, fresh] = claims_.try_emplace(board->Path(), message.file);
      if (!fresh && claim->second != message.file) {
        Answer(message.id, StatusOfError(ERROR_SHARING_VIOLATION), 0, {});
        return;
      }
    }
    const std::vector<uint8_t> path(board->Path().begin(), board->Path().end());
    Answer(message.id, 0, static_cast<DWORD>(path.size()), path);
  }

  // One transfer of the stand-in WinUSB.dll, on an interface of the board model made from the
  // transfer's own simulated file. False with the last-error value set on failure.
  static bool WinUsbTransfer(Handle file, DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                             uint32_t& count) {
    const platform::WinUsbApi& model = WinUsbModel();
    platform::WinUsbSetupPacket setup{};
    const bool control = code == kWinUsbControlIn || code == kWinUsbControlOut;
    if (in.size() != (control ? sizeof setup : 1)) return Fail(ERROR_INVALID_PARAMETER);
    Handle iface = nullptr;
    if (!model.Initialize(file, &iface)) return false;
    const auto length = static_cast<uint32_t>(out.size());
    bool ok;
    if (control) {
      std::memcpy(&setup, in.data(), sizeof setup);
      ok = model.ControlTransfer(iface, setup, out.data(), length, &count, nullptr);
    } else if (code == kWinUsbReadPipe) {
      ok = model.ReadPipe(iface, in[0], out.data(), length, &count, nullptr);
    } else {
      ok = model.WritePipe(iface, in[0], out.data(), length, &count, nullptr);
    }
    const DWORD error = ok ? 0 : ::GetLastError();
    model.Free(iface);
    if (!ok) return Fail(error);
    // Only a read hands data back.
    out.resize(code == kWinUsbControlIn || code == kWinUsbReadPipe ? std::min<std::size_t>(count, out.size()) : 0);
    return true;
  }

  static bool IsWinUsbCode(DWORD code) {
    return code == kWinUsbControlIn || code == kWinUsbControlOut || code == kWinUsbReadPipe || code == kWinUsbWritePipe;
  }

  void Start(const VQ_SIM_MESSAGE& message, const uint8_t* data) {
    std::shared_ptr<Board> board = BoardOfFile(message.file);
    if (!board) {
      Answer(message.id, StatusOfError(ERROR_DEVICE_NOT_CONNECTED), 0, {});
      return;
    }
    if (message.code == kWinUsbClaim) {
      Claim(message, board);
      return;
    }
    std::vector<uint8_t> in(data, data + message.inSize);
    // A METHOD_NEITHER request's output buffer comes along: a write's data is in it.
    std::vector<uint8_t> out(message.outSize);
    if (METHOD_FROM_CTL_CODE(message.code) == METHOD_NEITHER)
      std::memcpy(out.data(), data + message.inSize, message.outSize);
    auto transfer = std::make_unique<Transfer>();
    transfer->file = OpenSimFile(board);
    Transfer* running = transfer.get();
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(transfers_, [](const auto& entry) { return entry.second->done.load(); });
    running->thread = std::thread([this, running, id = message.id, code = message.code, in = std::move(in),
                                   out = std::move(out)]() mutable {
      uint32_t count = 0;
      const bool ok = IsWinUsbCode(code) ? WinUsbTransfer(running->file, code, in, out, count)
                                         : platform::DeviceIoControl(running->file, code, in.data(),
                                                                     static_cast<uint32_t>(in.size()), out.data(),
                                                                     static_cast<uint32_t>(out.size()), &count);
      const DWORD error = ok ? 0 : ::GetLastError();
      CloseSimFile(running->file);
      // Done before the answer completes the request: a caller that checks for running
      // transfers once its own has returned must not find it running.
      running->done = true;
      Answer(id, ok ? 0 : StatusOfError(error), ok ? count : 0, out);
    });
    transfers_[message.id] = std::move(transfer);
  }

  // Closing the transfer's own simulated file ends its work with 995, or fails it before it starts.
  void Cancel(unsigned id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    if (std::shared_ptr<SimHandle> file = Bus::Get().impl().Find(it->second->file)) CloseSimHandle(*file);
  }

  std::mutex mutex_;
  HANDLE control_ = INVALID_HANDLE_VALUE;
  HANDLE stop_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);  // set: the fetcher ends
  std::thread fetcher_;
  std::map<unsigned, Handle> files_;                       // the driver's file numbers
  std::map<std::string, unsigned> claims_;                 // WinUSB boards by path: the file that has it
  std::map<unsigned, std::unique_ptr<Transfer>> transfers_;  // by request number

};

CyUsbServer& Server() {
  static CyUsbServer* const server = new CyUsbServer;  // never destroyed (see above)
  return *server;
}

}  // namespace

bool ServeBoards() { return Server().Start(); }
void StopServingBoards() { Server().Stop(); }
std::size_t RunningTransfers() { return Server().Running(); }
std::size_t OpenBoardFiles() { return Server().OpenFiles(); }

}  // namespace vortaq::sim::standin
