// The simulated USB bus: our own stand-in for the Windows USB stack, used by the Linux builds.
//
// Boards are plugged and unplugged at run time. Each board has a product ID, a driver kind, a
// serial number and a Windows-form device path, and runs a small firmware model: a table of
// vendor-request handlers (the base board answers descriptors, the firmware query and the
// EEPROM; each family of board behaviour lives in its own board_<family>.cpp and registers its
// handlers), byte queues on the bulk pipes, fault injection and, where a test asks for them,
// records of what reached it.
//
// The library reaches the boards only through platform.h; tests and example programs use this
// header to plug boards, script them and read what reached them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace vortaq::sim {

enum class Driver {
  CyUSB,   // enumerated under the CyUSB board class, driven by CyUSB I/O controls
  WinUSB,  // enumerated under the WinUSB board class, driven through the WinUSB API
  Loader,  // an FX2 controller waiting for firmware: enumerated under the CyUSB driver's own class
};

// The board's bulk pipes, in the order WinUsb_QueryPipe lists them.
inline constexpr uint8_t kBulkPipes[] = {0x02, 0x82, 0x86};
inline constexpr std::size_t kEepromSize = 0x2000;
inline constexpr uint16_t kSerialNumberAddress = 0x1DF8;

struct BoardConfig {
  uint16_t pid = 0x8001;
  Driver driver = Driver::CyUSB;
  uint64_t serial = 0;      // stored at EEPROM 0x1DF8 (little-endian); 0 means "leave it unset"
  std::string name;         // product name (string descriptor 2), UTF-8; empty: "Sim board <pid>"
  std::string path;         // device path; empty: a unique Windows-form path is made up
                            // (Plug fills both in, so Board::Config() shows the values used)
  // Reply to the firmware feature query (request 0xA3): version, reserved, feature bits.
  std::vector<uint8_t> firmwareQuery = {0x03, 0x00, 0x02};
  uint16_t vid = 0xF00D;    // vendor ID in the device descriptor (the library does not look at it)
};

// The setup stage of a control transfer as the board receives it.
struct Setup {
  uint8_t requestType = 0;  // bit 7: device to host
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  bool In() const { return (requestType & 0x80) != 0; }
  // Device to host (or host to device) with exactly this wValue and wIndex: the form of most of
  // the boards' requests, whose handlers stall every other.
  bool InWith(uint16_t v, uint16_t i) const { return In() && value == v && index == i; }
  bool OutWith(uint16_t v, uint16_t i) const { return !In() && value == v && index == i; }
};

// A handler's answer to a control transfer.
struct Reply {
  uint32_t error = 0;         // non-zero: the transfer fails with this last-error value
  std::vector<uint8_t> data;  // IN: the data stage (cut to the length asked; may be shorter)

  static Reply Ok() { return {}; }
  static Reply Data(std::vector<uint8_t> bytes) { return {0, std::move(bytes)}; }
  static Reply Fail(uint32_t error) { return {error, {}}; }
  static Reply Stall() { return {kStallError, {}}; }

  // What a board's unhandled request looks like to the host: the pipe stalls.
  static constexpr uint32_t kStallError = 31;
};

class Board;

// Answers one vendor request. `out` is the OUT data stage (empty for IN requests).
// Called with the board's lock held: a handler must not block or call the bus (Bus::...), but
// may use its board's own methods (PushIn, State, Eeprom, ...), which see the lock is held.
using ControlHandler = std::function<Reply(Board&, const Setup&, std::span<const uint8_t> out)>;

// Produces data for an IN pipe when its queue runs dry (called with the board's lock held).
// Appends bytes to `queue`; appending nothing means "no data yet".
using InSource = std::function<void(Board&, std::vector<uint8_t>& queue, uint32_t wanted)>;
// Produces data for an IN pipe straight into the reader's buffer (called with the board's lock
// held, when nothing waits in the pipe's queue and the read is to get every byte it asks for):
// returns the bytes written at the front of `into` (0: no data yet), or nothing to leave the
// read to the pipe's InSource. A board that streams much saves the queue's copy this way.
using InFill = std::function<std::optional<uint32_t>(Board&, std::span<uint8_t> into)>;
// Consumes what the host writes to an OUT pipe (called with the board's lock held).
// Returns 0 or the error the transfer fails with.
using OutSink = std::function<uint32_t(Board&, std::span<const uint8_t> data)>;

struct LogEntry {
  enum class Kind { Control, BulkIn, BulkOut };
  Kind kind = Kind::Control;
  bool cyusb = false;          // arrived through the CyUSB driver (else WinUSB)
  Setup setup;                 // Control
  uint8_t endpoint = 0;        // Bulk
  uint32_t requested = 0;      // Bulk: bytes asked to move; Control: the data-stage length
  std::vector<uint8_t> data;   // Control OUT: sent; Control IN: returned; Bulk: bytes moved
  std::vector<uint8_t> header; // CyUSB: the 38-byte transfer header exactly as the driver got it
  uint32_t error = 0;          // 0, or the error the transfer failed with
};

// Which transfers a fault applies to; unset fields match anything.
struct FaultMatch {
  std::optional<LogEntry::Kind> kind;
  std::optional<uint8_t> request;   // control transfers
  std::optional<uint8_t> endpoint;  // bulk transfers
};

// Fault actions apply to the first matching fault, in the order they were injected; a fault
// that still has matches to skip counts this transfer off and lets it through.
struct Fault {
  enum class Action {
    Fail,         // the transfer fails with `error` (0: fails without setting the last-error value)
    Short,        // IN: the reply is `amount` bytes shorter; OUT: `amount` fewer bytes taken
    Stall,        // the transfer blocks until ReleaseStalls(), unplug, cancel or close, then goes
                  // on as usual; one never released fails with 121 after the read time-out
    ReportExtra,  // the driver reports `amount` bytes more than it moved (CyUSB count checks)
  };
  FaultMatch match;
  Action action = Action::Fail;
  uint32_t error = 31;
  uint32_t amount = 0;
  uint32_t skip = 0;   // let this many matching transfers through first
  uint32_t count = 1;  // then apply to this many (0: to every later match)
};

// The methods below take the board's lock themselves, except Config, Path, Plugged, Recording,
// Eeprom, State and Mutex; inside a handler, source or sink (lock already held) they skip taking
// it. A test that holds Mutex() itself must not call them meanwhile.
class Board {
 public:
  explicit Board(BoardConfig config);  // unplugged; Bus::Plug makes, equips and plugs boards
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const BoardConfig& Config() const { return config_; }
  const std::string& Path() const { return config_.path; }
  bool Plugged() const;

  // ---- firmware model
  // Replaces an earlier handler of a vendor request; an empty handler removes it (the request
  // stalls). Only requests of type vendor to the device (request type 0x40 or 0xC0) reach it.
  void OnRequest(uint8_t request, ControlHandler handler);
  // The same for a standard request (request type 0x00 or 0x80). Requests of any other type or
  // recipient (class, interface, endpoint) stall.
  void OnStandardRequest(uint8_t request, ControlHandler handler);
  void SetInSource(uint8_t endpoint, InSource source);
  void SetInFill(uint8_t endpoint, InFill fill);
  void SetOutSink(uint8_t endpoint, OutSink sink);

  // The board's 8 KiB EEPROM (serial number at 0x1DF8). Lock the board while touching it from
  // a test that runs concurrently with transfers.
  std::vector<uint8_t>& Eeprom() { return eeprom_; }

  // Per-family state, created on first use: board.State<DigitalLines>(). The lookup is safe from
  // any thread; the state itself is guarded by the board's lock like everything else.
  template <class T>
  T& State() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = state_.find(typeid(T));
    if (it == state_.end()) it = state_.emplace(typeid(T), std::make_shared<T>()).first;
    return *std::static_pointer_cast<T>(it->second);
  }

  // The board's lock: held around every handler call; tests take it to change state safely.
  std::mutex& Mutex() { return mutex_; }

  // ---- pipes (kBulkPipes; another endpoint, or one of the wrong direction, throws
  // std::invalid_argument)
  void PushIn(uint8_t endpoint, std::span<const uint8_t> bytes);  // wakes waiting readers
  // What the host wrote to a pipe that has no OutSink, then cleared (a record: a board that
  // does not record keeps nothing of it).
  std::vector<uint8_t> TakeOut(uint8_t endpoint);
  std::size_t InQueued(uint8_t endpoint);
  std::size_t WaitingReads();  // bulk IN reads currently blocked waiting for data

  // ---- records (kept by a board plugged while the bus records: Bus::SetRecording)
  bool Recording() const;
  // The request log: every transfer that reached the board, with the bytes that moved.
  std::vector<LogEntry> Log();
  std::vector<LogEntry> ControlLog();                 // control transfers only
  void ClearLog();
  // The processor time that threads spent in this board's bulk transfers while measuring is on:
  // the board's own work, and the rest of the transfer (waiting for the data and waking when it
  // is due, the log of a board that records). Of small transfers only a share is measured,
  // which counts for all.
  void MeasureBulkCpu(bool on);
  std::chrono::nanoseconds BulkCpu();
  // The share of BulkCpu that is the board's own work: the probe of the caller's buffer, making
  // the data (or taking it, on a pipe out) and moving it into the buffer.
  std::chrono::nanoseconds BulkBoardWorkCpu();

  // ---- faults
  void InjectFault(Fault fault);
  // The next `count` opens of the board's path fail with `error` (another program holding it).
  void FailOpens(uint32_t count, uint32_t error = 32);
  void ClearFaults();
  void ReleaseStalls();
  std::size_t StalledTransfers();  // transfers currently blocked by a Stall fault

  // ---- late arrival
  // The next transfer that matches `match` stops on its way, before the board sees it: a cancel
  // or a close of its file, or a cancel of its own request, does not reach it there, as it does
  // not reach a transfer whose thread was held up between taking its handle and calling the
  // driver. Once `cancels` such cancels or closes have passed it by (a cancel of another request
  // on the file does not count), it arrives and runs as usual (it is then pending, and the next
  // cancel ends it); after the read time-out, or when the board is unplugged, it arrives anyway.
  void DelayArrival(FaultMatch match, uint32_t cancels = 1);
  std::size_t DelayedTransfers();  // transfers currently stopped on their way
  // The transfers stopped on their way arrive now, whatever cancels they still wait for: a test
  // holds one through any number of cancels (a driver that ignores them) and lets it go when it
  // chooses.
  void ReleaseDelayed();

  // ---- used by the bus (not by tests)
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Bus;
  BoardConfig config_;
  std::vector<uint8_t> eeprom_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex stateMutex_;  // guards the map only; taken alone
  std::mutex mutex_;       // the board's lock; taken after the bus's lock, never before it
  std::unique_ptr<Impl> impl_;
};

class Bus {
 public:
  // The process's one bus. On first use it plugs the boards named by the environment variable
  // VORTAQ_SIM_BOARDS: a comma-separated list of PID:DRIVER[:SERIAL], PID and SERIAL in hex,
  // DRIVER one of cyusb, winusb, fx2 (for example "8001:cyusb,8040:winusb:1234").
  static Bus& Get();

  ~Bus();

  // Plugs a new board: the base firmware, then InstallFamilies. A path that a plugged board
  // already has throws std::invalid_argument.
  std::shared_ptr<Board> Plug(BoardConfig config);
  // Transfers on the board's handles fail with `error` from now on, also those blocked in a
  // stall or a read wait; its path disappears from enumeration and opens of it fail with 2.
  void Unplug(Board& board, uint32_t error = 1167);
  // Unplugs every board and forgets it (handles stay counted until closed). The WinUSB switch,
  // the code page, the read time-out and the recording switch keep their values.
  void Reset();

  std::vector<std::shared_ptr<Board>> Boards();  // the plugged boards, in plug order

  // Open sim handles (files and WinUSB interfaces), for leak checks.
  std::size_t OpenHandles();

  // Whether the boards plugged from now on keep records of what reaches them: the request log
  // (Board::Log), what the host wrote to a pipe without a sink (Board::TakeOut), and what the
  // families note down request by request (the software starts, the clocked starts' divisors and
  // the calibration commits of the analog inputs, the analog-output stream's write sizes and
  // the bytes it played, the channel calibration clears, the digital stream's write sizes and
  // FIFO clears, the controller's RAM writes). Off at first: the boards of VORTAQ_SIM_BOARDS
  // keep none, so what they hold does not grow with the transfers of a program however long it
  // runs. A board's state (latches, counters, memories, what waits in a pipe or a FIFO, the
  // stream counts) is kept either way. Tests that read records turn it on before they plug
  // their boards.
  void SetRecording(bool on);
  bool Recording();

  // Whether the WinUSB API "exists": checked by LoadWinUsbApi.
  void SetWinUsbAvailable(bool available);
  bool WinUsbAvailable();

  // The system's ANSI code page as platform::AnsiFromUtf16 converts to it: Latin-1 (one byte a
  // character, '?' above U+00FF), or, when switched on, a double-byte code page in which every
  // character above U+007F takes two bytes (a lead byte 0x81-0xFD and a trail byte 0x40-0xFE).
  void SetDoubleByteCodePage(bool on);
  bool DoubleByteCodePage();

  // How long a bulk IN read waits for data (and a stalled transfer for its release) before
  // failing with 121 (ERROR_SEM_TIMEOUT). 0, the default, waits as a real board does: until data
  // comes, or the transfer is cancelled, its handle closed or the board unplugged. Tests set a
  // bound, so that a missing reply fails a test instead of hanging it. (A CyUSB transfer
  // header's own time-out, in seconds, also ends the wait.)
  void SetReadTimeoutMs(uint32_t ms);
  uint32_t ReadTimeoutMs();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Bus();
  std::unique_ptr<Impl> impl_;
};

// Reads a VORTAQ_SIM_BOARDS list (the form of Bus::Get). An entry that cannot be read is left
// out and described by one line in `problems`; empty entries are skipped.
std::vector<BoardConfig> ParseBoardList(std::string_view list,
                                        std::vector<std::string>* problems = nullptr);

// Each family of board behaviour installs its handlers here (one line per family, in
// board_families.cpp). Called for every board as it is plugged, after the base firmware.
void InstallFamilies(Board& board);

// ---- processor time of work done buffer by buffer (the benchmark's figures)

// Reading a thread's processor time is a system call of a microsecond or more, as much as the
// work on a small buffer: such work is measured on one buffer in MeasuredOneIn(bytes), which
// counts for all: every buffer of 2 MiB or more, one in 2 of 1 MiB, one in 8 of 256 KiB, and so
// on down to one in 128 (about 25 buffers a second at the USB 2.0 rate, whatever their size), so
// that the readings cost the measured process little.
uint32_t MeasuredOneIn(uint32_t bytes);

// The calling thread's processor time from the span's making on. About one reading's cost falls
// between any two readings: the span measures it at its start, with two readings back to back,
// and leaves it out.
class ThreadCpuSpan {
 public:
  static constexpr uint32_t kReadings = 3;  // the readings a span makes, its end's included

  ThreadCpuSpan();
  // The time since the start, less the readings' cost in it: the end's, and that of `inner`
  // more readings made in between (by spans measured inside this one). Never below 0.
  std::chrono::nanoseconds Elapsed(uint32_t inner = 0) const;

 private:
  int64_t start_;
  int64_t reading_;  // nanoseconds between two readings back to back
};

// ---- the simulated process

// The exit handlers the library has registered with the process (platform::AtProcessExit).
std::size_t ExitHandlersRegistered();

}  // namespace vortaq::sim
