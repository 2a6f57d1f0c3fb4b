// What the simulated platform's own files share: the handle registry, the board's transfer
// engine and the base firmware. Tests and the library use sim.h and platform.h instead.
//
// Locks: the bus's mutex guards the board list, the handle registry and the open files; a
// board's mutex guards everything of that board, including the `closed` flags of the handles
// made on it. The bus's mutex is taken first when both are needed, and is never held while
// waiting; a board's mutex is released while a transfer waits (condition variable).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace vortaq::sim {

// One open sim handle: a file opened on a board's path, or a WinUSB interface made from one.
struct SimHandle {
  enum class Kind { File, WinUsbInterface };
  Kind kind = Kind::File;
  uint64_t id = 0;
  std::shared_ptr<Board> board;
  platform::ShareMode share = platform::ShareMode::Exclusive;  // File
  std::shared_ptr<SimHandle> file;  // WinUsbInterface: the file handle it was made from
  bool closed = false;              // guarded by board->Mutex()

  // The file handle whose CancelIo and CloseHandle reach this handle's transfers.
  const SimHandle* FileHandle() const { return kind == Kind::File ? this : file.get(); }
};

// A queue of bytes with a read position, so that consuming from the front does not move the
// rest every time.
class ByteQueue {
 public:
  std::size_t Size() const { return bytes_.size() - head_; }
  std::span<const uint8_t> Front(std::size_t n) const { return {bytes_.data() + head_, n}; }
  void Append(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  void Consume(std::size_t n);
  // The underlying vector with nothing consumed in front (for InSource, which appends to it).
  std::vector<uint8_t>& Compacted();
  std::vector<uint8_t> TakeAll();

 private:
  std::vector<uint8_t> bytes_;
  std::size_t head_ = 0;
};

// A transfer as the drivers hand it to the board.
class BulkCpuMeter;

struct TransferRequest {
  LogEntry::Kind kind = LogEntry::Kind::Control;
  bool cyusb = false;
  Setup setup;                      // Control
  uint8_t endpoint = 0;             // Bulk
  std::span<const uint8_t> out;     // Control OUT and bulk OUT: the data (already copied in)
  std::span<const uint8_t> header;  // CyUSB: the transfer header as received
  uint32_t wanted = 0;              // Control IN: wLength; bulk IN: the buffer size
  uint32_t timeoutMs = 0;           // the driver's own time-out for waits (0: none)
  void* into = nullptr;             // bulk IN: the caller's buffer (probed), filled by the engine
  const void* ioRequest = nullptr;  // the platform::IoRequest the caller named it by, if any
  BulkCpuMeter* meter = nullptr;  // bulk: what measures the transfer's processor time
};

struct TransferResult {
  bool ok = false;
  uint32_t error = 0;           // when !ok; 0 means "failed without an error code"
  std::vector<uint8_t> in;      // IN: the bytes for the caller (bulk IN with `into`: none)
  uint32_t moved = 0;           // bytes that moved in either direction
  uint32_t reported = 0;        // bytes the driver reports (moved, plus a ReportExtra fault)
};

struct Board::Impl {
  struct Pipe {
    ByteQueue queue;  // IN: waiting for the host; OUT: written by the host, for TakeOut
    InSource source;
    InFill fill;  // IN: tried before `source` (see InFill)
    OutSink sink;
    // Set by a source that had nothing: when it will have data. A waiting read asks it again
    // then (or on a wake-up) instead of after a millisecond.
    std::chrono::steady_clock::time_point lookAgainAt{};
  };
  // A transfer inside the board; CancelIo, CancelRequest, CloseHandle and WinUsb_Free mark it
  // aborted. One that DelayArrival holds back has not arrived: they pass it by instead.
  struct Pending {
    const SimHandle* handle = nullptr;
    const void* ioRequest = nullptr;
    bool arrived = true;
    uint32_t passes = 0;  // cancels and closes that passed it by before it arrived
    uint32_t abortError = 0;
  };

  std::map<uint8_t, ControlHandler> handlers;          // vendor requests
  std::map<uint8_t, ControlHandler> standardHandlers;  // standard requests
  std::map<uint8_t, Pipe> pipes;
  bool recording = false;  // plugged while the bus recorded (set before the board is shared)
  std::vector<LogEntry> log;
  std::vector<Fault> faults;
  std::list<Pending*> pending;
  uint64_t stallRelease = 0;  // counts ReleaseStalls calls; a stall waits for it to change
  std::size_t stalled = 0;
  struct DelayedArrival {  // DelayArrival
    FaultMatch match;
    uint32_t cancels = 1;
  };
  std::vector<DelayedArrival> delays;
  std::size_t delayed = 0;
  uint64_t delayRelease = 0;  // counts ReleaseDelayed calls; a delayed transfer arrives when it changes
  std::size_t waitingReads = 0;
  std::condition_variable wake;  // with Board::Mutex(): data, release, unplug, abort
  std::atomic<bool> plugged{false};
  uint32_t unplugError = 0;
  uint32_t failOpens = 0;  // FailOpens: opens still to fail, and with which error
  uint32_t failOpenError = 0;
  std::atomic<bool> measureBulkCpu{false};  // MeasureBulkCpu, and what it measured
  std::atomic<int64_t> bulkCpuNanoseconds{0};
  std::atomic<int64_t> bulkBoardWorkNanoseconds{0};
  std::atomic<uint64_t> bulkTransfers{0};  // while measuring
};

// The calling thread's processor time in one bulk transfer of a board that measures it
// (MeasureBulkCpu): the whole transfer, and apart from it the board's own work in it. One
// transfer in MeasuredOneIn(size) is measured and counts for all.
class BulkCpuMeter {
 public:
  BulkCpuMeter(Board::Impl& impl, uint32_t size);
  ~BulkCpuMeter();
  BulkCpuMeter(const BulkCpuMeter&) = delete;
  BulkCpuMeter& operator=(const BulkCpuMeter&) = delete;

  // Counts the time from its making to its end as the board's own work: the probe of the
  // caller's buffer, making or taking the data (a null meter: nothing measured).
  class BoardWork {
   public:
    explicit BoardWork(BulkCpuMeter* meter);
    ~BoardWork();
    BoardWork(const BoardWork&) = delete;
    BoardWork& operator=(const BoardWork&) = delete;

   private:
    BulkCpuMeter* meter_;
    std::optional<ThreadCpuSpan> span_;
  };

 private:
  Board::Impl& impl_;
  int64_t every_ = 0;
  std::optional<ThreadCpuSpan> transfer_;  // none: this transfer is not measured
  std::chrono::nanoseconds boardWork_{0};
  uint32_t innerReadings_ = 0;  // made by the board's work's spans
};

// Frees the bus with its boards: the library is being unloaded and has let go of every handle.
void FreeBusAtUnload();

struct Bus::Impl {
  std::mutex mutex;  // see the top of this file for the lock order
  std::vector<std::shared_ptr<Board>> boards;  // plugged, in plug order
  std::map<uint64_t, std::shared_ptr<SimHandle>> handles;
  uint64_t nextHandle = 0x1000;  // multiples of 4 like Windows handles; never 0, never reused
  uint64_t nextPathNumber = 1;
  std::atomic<bool> winUsbAvailable{true};
  std::atomic<bool> doubleByteCodePage{false};
  std::atomic<uint32_t> readTimeoutMs{0};
  std::atomic<bool> recording{false};  // SetRecording

  std::shared_ptr<SimHandle> Find(platform::Handle h);
  platform::Handle Register(std::shared_ptr<SimHandle> handle);  // under `mutex`
};

// Runs one transfer on a board through `handle`: faults, stall, the handler or the pipe, and
// the log entry of a board that records. Blocks (without holding the board's lock) while
// stalled or waiting for IN data.
TransferResult RunTransfer(SimHandle& handle, const TransferRequest& request);

// One bulk transfer between a caller's buffer (handed straight to the driver) and a board's
// pipe. The buffer is probed first, as the kernel does, so a bad buffer fails with 998 before
// anything moves. False with the last-error value set on failure; `reported` gets the count.
// `ioRequest`: the platform::IoRequest that names the transfer, if any.
bool BulkThrough(SimHandle& handle, bool cyusb, uint8_t endpoint, void* buffer, uint32_t size,
                 uint32_t& reported, std::span<const uint8_t> header = {}, uint32_t timeoutMs = 0,
                 const void* ioRequest = nullptr);

// Marks the pending transfers of `file` (through it or an interface made from it), of one
// WinUSB interface, or the one transfer of `file` named by `ioRequest`, as aborted with 995 and
// wakes them. Returns how many there were.
std::size_t AbortTransfersOfFile(Board& board, SimHandle* file);
std::size_t AbortTransfersOfHandle(Board& board, SimHandle* handle);
std::size_t AbortRequestOfFile(Board& board, SimHandle* file, const void* ioRequest);

// Marks a handle closed (its later transfers fail with 6) and aborts what is pending on it.
void CloseSimHandle(SimHandle& handle);

// The device-interface class a board is enumerated under by its driver, and a class as device
// paths spell it ("{xxxxxxxx-xxxx-...}", lower case).
const platform::Guid& InterfaceClassOf(Driver driver);
std::string GuidText(const platform::Guid& g);

// The descriptors, firmware query and EEPROM every board answers (board_base.cpp).
void InstallBaseFirmware(Board& board);

// The last-error value helpers of the platform functions: set the error (unless 0, which
// means a failure without an error code) and return false.
bool Fail(uint32_t error);

// Checks that every page of a caller's range can be read and written, the way the kernel
// probes a buffer before it starts a transfer: it reads one byte of each page and writes it back.
bool ProbeCallerWritable(void* p, std::size_t size);
// The same for a range the transfer only reads (an OUT transfer's data).
bool ProbeCallerReadable(const void* p, std::size_t size);

}  // namespace vortaq::sim
