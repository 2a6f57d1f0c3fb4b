// The simulated bus and its boards: plugging, pipes, the request log, fault injection and the
// transfer engine that both simulated drivers (CyUSB and WinUSB) hand their transfers to.
// Only a board plugged while the bus records keeps a log; the others keep nothing of a transfer
// once it is over.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "platform/board_guids.h"
#include "platform/sim/errors.h"
#include "platform/sim/internal.h"

namespace vortaq::sim {

namespace {

// The board whose lock this thread holds because the engine is running one of that board's
// handlers, sources or sinks; the board's own methods then skip taking the lock.
const platform::ThreadWord& HeldBoardWord() {
  static const platform::ThreadWord word;
  return word;
}
const Board* HeldBoard() { return reinterpret_cast<const Board*>(static_cast<uintptr_t>(HeldBoardWord().Get())); }
void SetHeldBoard(const Board* board) { HeldBoardWord().Set(reinterpret_cast<uintptr_t>(board)); }

// A std::mutex must not be locked twice by one thread. A handler that calls PushIn on its own
// board therefore goes on under the lock the engine already holds, while the same call on another
// board, or from another thread, takes that board's mutex as usual.
class BoardLock {
 public:
  explicit BoardLock(Board& board) : lock_(board.Mutex(), std::defer_lock) {
    if (HeldBoard() != &board) lock_.lock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The former value is put back rather than cleared, so a callback that runs inside another leaves
// the outer mark in place. As this happens in the destructor, a handler that throws does not leave
// the thread marked as holding the board.
class InsideCallback {
 public:
  explicit InsideCallback(const Board& board) : previous_(HeldBoard()) { SetHeldBoard(&board); }
  ~InsideCallback() { SetHeldBoard(previous_); }
  InsideCallback(const InsideCallback&) = delete;
  InsideCallback& operator=(const InsideCallback&) = delete;

 private:
  const Board* previous_;
};

bool IsInEndpoint(uint8_t endpoint) { return (endpoint & 0x80) != 0; }

// Looks the pipe up without creating one, as the Board constructor has made them all. An endpoint
// of the wrong direction is refused like an unknown one: asking for an IN pipe at 0x02 throws,
// since bit 7 marks IN.
Board::Impl::Pipe& PipeOf(Board::Impl& impl, uint8_t endpoint, bool in) {
  auto it = impl.pipes.find(endpoint);
  if (it == impl.pipes.end() || IsInEndpoint(endpoint) != in) {
    char what[64];
    std::snprintf(what, sizeof what, "sim board: no bulk %s pipe 0x%02X", in ? "IN" : "OUT", endpoint);
    throw std::invalid_argument(what);
  }
  return it->second;
}

// ---- the transfer engine --------------------------------------------------------------

bool Matches(const FaultMatch& match, const TransferRequest& request) {
  // A criterion that is not set accepts every transfer, so an empty match fits all of them. A
  // request code fits control transfers alone and an endpoint fits bulk transfers alone, so a
  // match that sets both fits nothing.
  if (match.kind && *match.kind != request.kind) return false;
  if (match.request && (request.kind != LogEntry::Kind::Control || request.setup.request != *match.request))
    return false;
  if (match.endpoint && (request.kind == LogEntry::Kind::Control || request.endpoint != *match.endpoint))
    return false;
  return true;
}

// The first matching fault with no skips left wins, in the order of injection. With skip 2 and
// count 1, two matching transfers pass, the third gets the fault and the fault is erased. A count
// of 0 is never used up and lasts until ClearFaults.
std::optional<Fault> TakeFault(Board::Impl& impl, const TransferRequest& request) {
  for (auto it = impl.faults.begin(); it != impl.faults.end(); ++it) {
    if (!Matches(it->match, request)) continue;
    // A fault that is still skipping does not end the search: the same transfer may count down
    // several faults and then take a later one.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // Copied first, because the erase below destroys the element the iterator points to.
    Fault applied = *it;
    if (it->count == 1)
      impl.faults.erase(it);
    else if (it->count > 1)
      --it->count;
    return applied;
  }
  return std::nullopt;
}

// Cutting 3 from 10 bytes leaves the first 7; cutting 12 leaves none, where a plain subtraction of
// unsigned sizes would wrap round.
std::span<const uint8_t> CutShort(std::span<const uint8_t> data, uint32_t by) {
  return data.first(data.size() > by ? data.size() - by : 0);
}

// One transfer with the board's lock held by `lock`; the caller registers it as pending and
// logs it. `logged` (null on a board that keeps no log) receives the bytes for the log.
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  Transfer(Board& board, SimHandle& handle, const TransferRequest& request,
           Board::Impl::Pending& pending, std::unique_lock<std::mutex>& lock,
           std::optional<Clock::time_point> deadline, std::vector<uint8_t>* logged)
      : board_(board), impl_(board.impl()), handle_(handle), request_(request), pending_(pending),
        lock_(lock), deadline_(deadline), logged_(logged) {}

  // The handle and the interruptions are checked before TakeFault, so a transfer that fails at the
  // start uses up no fault. A released stall goes on as a normal transfer, a short one passes its
  // cut to the method that moves the bytes, and extra bytes change only the reported count.
  TransferResult Run() {
    // CloseSimHandle sets the flag under the board's lock and aborts the pending transfers
    // afterwards. A transfer that registers between these two steps is stopped here.
    if (handle_.closed || (handle_.file && handle_.file->closed)) return Failed(ERROR_INVALID_HANDLE);
    if (auto error = Interruption()) return Failed(*error);
    std::optional<Fault> fault = TakeFault(impl_, request_);
    uint32_t shortBy = 0;
    uint32_t extra = 0;
    if (fault) {
      switch (fault->action) {
        case Fault::Action::Fail: return Failed(fault->error);
        case Fault::Action::Stall:
          if (auto error = WaitForRelease()) return Failed(*error);
          break;
        case Fault::Action::Short: shortBy = fault->amount; break;
        case Fault::Action::ReportExtra: extra = fault->amount; break;
      }
    }
    TransferResult result;
    switch (request_.kind) {
      case LogEntry::Kind::Control: result = Control(shortBy); break;
      case LogEntry::Kind::BulkOut: result = BulkOut(shortBy); break;
      case LogEntry::Kind::BulkIn: result = BulkIn(shortBy); break;
    }
    // With 512 bytes moved and a fault that adds 8, the caller is told 520 while the data and the
    // log still hold 512. A failed transfer reports 0.
    if (result.ok) result.reported = result.moved + extra;
    return result;
  }

 private:
  static TransferResult Failed(uint32_t error) { return {false, error, {}, 0, 0}; }

  void Log(std::span<const uint8_t> bytes) {
    if (logged_ != nullptr) logged_->assign(bytes.begin(), bytes.end());
  }

  // Why a waiting (or starting) transfer must end now, if it must.
  std::optional<uint32_t> Interruption() const {
    if (pending_.abortError) return pending_.abortError;
    if (!impl_.plugged) return impl_.unplugError;
    return std::nullopt;
  }

  // Waits for a wake-up, at most until `until` and the deadline; false once the deadline passed.
  bool WaitAWhile(std::optional<Clock::time_point> until = std::nullopt) {
    // The deadline is tested before the wait and not after it. A wait that runs into the deadline
    // still returns true, so the caller looks once more for data or a release before the next call
    // gives up. Spurious wake-ups are harmless for the same reason: callers test their own
    // condition again.
    if (deadline_ && Clock::now() >= *deadline_) return false;
    if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
    if (until)
      impl_.wake.wait_until(lock_, *until);
    else
      impl_.wake.wait(lock_);
    return true;
  }

  // When to ask a source again that had nothing: when it said it would have data, else soon.
  static Clock::time_point NextLook(Board::Impl::Pipe& pipe, Clock::time_point now) {
    const Clock::time_point at = pipe.lookAgainAt > now ? pipe.lookAgainAt : now + std::chrono::milliseconds(1);
    // The time counts for one wait only; unless it is set again, the next look follows after 1 ms.
    pipe.lookAgainAt = {};
    return at;
  }

  std::optional<uint32_t> WaitForRelease() {
    // The counter's value at the start marks this stall. ReleaseStalls raises it, which frees
    // every transfer waiting at that moment, while one that stalls later remembers the new value
    // and waits for the next release.
    const uint64_t release = impl_.stallRelease;
    ++impl_.stalled;
    std::optional<uint32_t> error;
    while (impl_.stallRelease == release && !(error = Interruption())) {
      if (!WaitAWhile()) {
        error = ERROR_SEM_TIMEOUT;
        break;
      }
    }
    --impl_.stalled;
    return error;
  }

  TransferResult Control(uint32_t shortBy) {
    const Setup& setup = request_.setup;
    std::span<const uint8_t> out = setup.In() ? std::span<const uint8_t>{} : CutShort(request_.out, shortBy);
    // Vendor and standard requests to the device are answered by their own handlers; requests
    // of another type or recipient stall.
    std::map<uint8_t, ControlHandler>* table = nullptr;
    // The mask drops the direction bit, so 0xC0 (IN) and 0x40 (OUT) both reach the vendor
    // handlers, and 0x80 and 0x00 the standard ones. The handler tells the directions apart by the
    // setup it is given.
    if ((setup.requestType & 0x7F) == 0x40)
      table = &impl_.handlers;
    else if ((setup.requestType & 0x7F) == 0x00)
      table = &impl_.standardHandlers;
    // Without a table the iterator is only a placeholder; the test below looks at the table first
    // and never compares it.
    auto handler = table ? table->find(setup.request) : impl_.handlers.end();
    if (table == nullptr || handler == table->end()) {
      Log(out);
      return Failed(Reply::kStallError);
    }
    Reply reply;
    {
      // The mark lasts just for the handler's call, during which the board's lock stays held. The
      // handler can use the board's own methods, but no other thread can until it returns.
      InsideCallback inside(board_);
      reply = handler->second(board_, setup, out);
    }
    // What the host sent is logged even if the handler then answers with an error; an IN request
    // that fails is logged without data.
    if (!setup.In()) Log(out);
    if (reply.error) return Failed(reply.error);
    TransferResult result{true, 0, {}, 0, 0};
    if (setup.In()) {
      std::span<const uint8_t> data(reply.data);
      // The reply is first limited to what the host asked for and then cut by the fault: a reply
      // of 100 bytes to a request for 64 with a cut of 4 gives 60.
      data = CutShort(data.first(std::min<std::size_t>(data.size(), request_.wanted)), shortBy);
      result.in.assign(data.begin(), data.end());
      Log(result.in);
    }
    result.moved = static_cast<uint32_t>(setup.In() ? result.in.size() : out.size());
    return result;
  }

  TransferResult BulkOut(uint32_t shortBy) {
    std::span<const uint8_t> data = CutShort(request_.out, shortBy);
    // The lookup throws for an endpoint without a pipe; BulkThrough has already refused those that
    // are not in kBulkPipes, the list the pipes are made from.
    Board::Impl::Pipe& pipe = impl_.pipes.at(request_.endpoint);
    if (pipe.sink) {
      InsideCallback inside(board_);
      const BulkCpuMeter::BoardWork taking(request_.meter);
      if (uint32_t error = pipe.sink(board_, data)) return Failed(error);
    } else if (impl_.recording) {
      // Without a sink the transfer succeeds either way, but the bytes are kept only on a
      // recording board. Elsewhere they are dropped, so the queue does not grow with nobody to
      // empty it.
      pipe.queue.Append(data);  // for TakeOut
    }
    Log(data);
    return {true, 0, {}, static_cast<uint32_t>(data.size()), 0};
  }

  // Each turn of the loop tries the fill, then the source, then the queue, and waits if all are
  // empty. Waiting gives up the board's lock, so everything, the interruptions included, is tested
  // afresh after each wake-up.
  TransferResult BulkIn(uint32_t shortBy) {
    Board::Impl::Pipe& pipe = impl_.pipes.at(request_.endpoint);
    for (;;) {
      if (auto error = Interruption()) return Failed(*error);
      // Straight into the caller's buffer when the board fills it: no queue in between.
      std::optional<uint32_t> filled;
      // Bytes already queued must be delivered first, so the fill is asked only when the queue is
      // empty. It is also passed over for a cut transfer, since the cut is made on queued bytes
      // further down.
      if (pipe.fill && pipe.queue.Size() == 0 && request_.into != nullptr && request_.wanted > 0 && shortBy == 0) {
        InsideCallback inside(board_);
        const BulkCpuMeter::BoardWork making(request_.meter);
        filled = pipe.fill(board_, {static_cast<uint8_t*>(request_.into), request_.wanted});
      }
      if (filled && *filled > 0) {
        Log({static_cast<const uint8_t*>(request_.into), *filled});
        return {true, 0, {}, *filled, 0};
      }
      // A fill that was asked and returned 0 means no data yet, and the source is then not asked
      // in this turn.
      if (!filled && pipe.queue.Size() == 0 && pipe.source) {
        InsideCallback inside(board_);
        const BulkCpuMeter::BoardWork making(request_.meter);
        // The source gets the vector itself, compacted so that no bytes already consumed are left
        // at its front.
        pipe.source(board_, pipe.queue.Compacted(), request_.wanted);
      }
      // A read of 0 bytes completes at once with nothing instead of waiting for data.
      if (pipe.queue.Size() > 0 || request_.wanted == 0) break;
      // A source may have data later without anyone pushing: ask it again soon, or when it said.
      std::optional<Clock::time_point> until;
      // A pipe with neither a source nor a fill that was asked has no time to look again: it
      // sleeps until a notification, such as the one from PushIn, an abort or an unplug, or until
      // the deadline.
      if (pipe.source || filled) until = NextLook(pipe, Clock::now());
      ++impl_.waitingReads;
      const bool waited = WaitAWhile(until);
      --impl_.waitingReads;
      if (!waited) return Failed(ERROR_SEM_TIMEOUT);
    }
    // Bytes cut off by a fault stay queued for the next read. With 1024 queued, 512 wanted and a
    // cut of 12, 500 are delivered and 524 remain.
    std::size_t n = std::min<std::size_t>(request_.wanted, pipe.queue.Size());
    n = n > shortBy ? n - shortBy : 0;
    std::span<const uint8_t> data = pipe.queue.Front(n);
    TransferResult result{true, 0, {}, static_cast<uint32_t>(n), 0};
    // Straight into the caller's buffer when there is one: it was probed when the transfer
    // began, as the kernel probes and locks it, and is filled as the kernel fills locked pages.
    if (request_.into == nullptr) {
      result.in.assign(data.begin(), data.end());
    } else if (n > 0) {
      const BulkCpuMeter::BoardWork delivering(request_.meter);
      std::memcpy(request_.into, data.data(), n);
    }
    Log(data);
    // This has to come last: `data` points into the queue, and consuming may clear or move its
    // bytes.
    pipe.queue.Consume(n);
    return result;
  }

  Board& board_;
  Board::Impl& impl_;
  SimHandle& handle_;
  const TransferRequest& request_;
  Board::Impl::Pending& pending_;
  std::unique_lock<std::mutex>& lock_;
  std::optional<Clock::time_point> deadline_;
  std::vector<uint8_t>* logged_;
};

// A transfer that DelayArrival holds back waits here, not yet arrived, until enough of the
// cancels and closes that would have ended it (of its handle, of the file under it, or of its
// own request) have passed it by, or a test lets it go (ReleaseDelayed).
void ArriveLate(Board::Impl& impl, Board::Impl::Pending& pending, const TransferRequest& request,
                std::unique_lock<std::mutex>& lock,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The first matching delay is taken out at once, so each DelayArrival holds back one transfer.
  // While `arrived` is false, AbortWhere counts a pass instead of aborting. The wait ends after
  // enough passes, on an unplug, on ReleaseDelayed or at the deadline; with 0 cancels there is no
  // wait at all.
  auto delay = std::find_if(impl.delays.begin(), impl.delays.end(),
                            [&](const Board::Impl::DelayedArrival& d) { return Matches(d.match, request); });
  if (delay == impl.delays.end()) return;
  const uint32_t cancels = delay->cancels;
  impl.delays.erase(delay);
  pending.arrived = false;
  ++impl.delayed;
  const uint64_t release = impl.delayRelease;
  while (pending.passes < cancels && impl.plugged && impl.delayRelease == release) {
    if (!deadline)
      impl.wake.wait(lock);
    else if (impl.wake.wait_until(lock, *deadline) == std::cv_status::timeout)
      break;
  }
  --impl.delayed;
  pending.arrived = true;
}

LogEntry EntryOf(const TransferRequest& request, const TransferResult& result, std::vector<uint8_t> data) {
  LogEntry entry;
  entry.kind = request.kind;
  entry.cyusb = request.cyusb;
  if (request.kind == LogEntry::Kind::Control)
    entry.setup = request.setup;
  else
    entry.endpoint = request.endpoint;
  // This is the size asked for, while `data` holds the bytes that went through: an OUT transfer of
  // 512 bytes cut by 12 has 512 here and 500 bytes of data.
  entry.requested = request.kind == LogEntry::Kind::Control ? request.setup.length
                    : request.kind == LogEntry::Kind::BulkIn ? request.wanted
                                                             : static_cast<uint32_t>(request.out.size());
  entry.data = std::move(data);
  entry.header.assign(request.header.begin(), request.header.end());
  entry.error = result.ok ? 0 : result.error;
  return entry;
}

// Keeps a transfer in the board's pending list for as long as it runs.
class PendingEntry {
 public:
  // The list holds the address of a member of this object, which is why copying is ruled out. The
  // constructor and the destructor both change the list, so both must run with the board's lock
  // held.
  PendingEntry(Board::Impl& impl, SimHandle& handle, const void* ioRequest) : impl_(impl) {
    entry_.handle = &handle;
    entry_.ioRequest = ioRequest;
    impl_.pending.push_back(&entry_);
  }
  ~PendingEntry() { impl_.pending.remove(&entry_); }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  Board::Impl::Pending& Get() { return entry_; }

 private:
  Board::Impl& impl_;
  Board::Impl::Pending entry_;
};

}  // namespace

std::string GuidText(const platform::Guid& g) {
  char text[40];
  // The text is 38 characters, 32 digits with four hyphens and two braces, so it fits in the 40
  // bytes with its final zero.
  std::snprintf(text, sizeof text, "{%08" PRIx32 "-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

const platform::Guid& InterfaceClassOf(Driver driver) {
  switch (driver) {
    case Driver::CyUSB: return platform::kCyUsbDeviceGuid;
    case Driver::WinUSB: return platform::kWinUsbDeviceGuid;
    case Driver::Loader: break;
  }
  return platform::kCyUsbDrvGuid;
}

// ---- ByteQueue ------------------------------------------------------------------------

void ByteQueue::Consume(std::size_t n) {
  // `n` must not exceed the bytes still queued, or the head would pass the end. Usually only the
  // head moves, as erasing the front on every read would shift all the rest each time.
  head_ += n;
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  } else if (head_ >= 65536 && head_ * 2 >= bytes_.size()) {
    // Reached once at least 64 KiB are used up and they make up half of the vector. With 100000 of
    // 180000 bytes consumed, the remaining 80000 are moved to the front, so a move never copies
    // more than was consumed.
    Compacted();
  }
}

// Moves the unread bytes to the start, which invalidates any span taken from the queue before.
std::vector<uint8_t>& ByteQueue::Compacted() {
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  return bytes_;
}

std::vector<uint8_t> ByteQueue::TakeAll() {
  std::vector<uint8_t> all = std::move(Compacted());
  // A vector that was moved from is valid but its content is unspecified, so it is emptied
  // explicitly.
  bytes_.clear();
  return all;
}

// ---- transfers ------------------------------------------------------------------------

TransferResult RunTransfer(SimHandle& handle, const TransferRequest& request) {
  Board& board = *handle.board;
  Board::Impl& impl = board.impl();
  // The shorter of the bus's read time-out and the driver's own; none when neither is set.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A time of 0 sets no limit. With 5000 ms on the bus and 2000 ms from the driver, the transfer
  // has 2 seconds, counted from before the lock is taken, so time spent waiting for the lock or
  // held back in ArriveLate counts too.
  for (const uint32_t ms : {Bus::Get().ReadTimeoutMs(), request.timeoutMs}) {
    if (ms == 0) continue;
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!deadline || at < *deadline) deadline = at;
  }
  // Declared before `pending`, so it is destroyed after it and the entry leaves the list while the
  // lock is still held.
  std::unique_lock<std::mutex> lock(board.Mutex());
  PendingEntry pending(impl, handle, request.ioRequest);
  ArriveLate(impl, pending.Get(), request, lock, deadline);
  std::vector<uint8_t> logged;
  TransferResult result =
      Transfer(board, handle, request, pending.Get(), lock, deadline, impl.recording ? &logged : nullptr).Run();
  // Entries are added as transfers end, so a read that waits appears after transfers that began
  // later and finished sooner.
  if (impl.recording) impl.log.push_back(EntryOf(request, result, std::move(logged)));
  return result;
}

BulkCpuMeter::BulkCpuMeter(Board::Impl& impl, uint32_t size) : impl_(impl) {
  if (!impl_.measureBulkCpu.load(std::memory_order_relaxed)) return;
  // Reading the thread's clock costs time, so only a sample of small transfers is measured: at 64
  // KiB one in 32, at 2 MiB and above every one. The counter starts the sample with the first
  // transfer, and the destructor multiplies by the same number to estimate the total.
  every_ = MeasuredOneIn(size);
  if (impl_.bulkTransfers.fetch_add(1, std::memory_order_relaxed) % static_cast<uint64_t>(every_) == 0)
    transfer_.emplace();
}

BulkCpuMeter::~BulkCpuMeter() {
  if (!transfer_) return;
  impl_.bulkCpuNanoseconds.fetch_add(every_ * transfer_->Elapsed(innerReadings_).count(), std::memory_order_relaxed);
  impl_.bulkBoardWorkNanoseconds.fetch_add(every_ * boardWork_.count(), std::memory_order_relaxed);
}

// With no meter, or with a transfer outside the sample, the object does nothing and reads no
// clock.
BulkCpuMeter::BoardWork::BoardWork(BulkCpuMeter* meter)
    : meter_(meter != nullptr && meter->transfer_ ? meter : nullptr) {
  if (meter_ != nullptr) span_.emplace();
}

BulkCpuMeter::BoardWork::~BoardWork() {
  if (meter_ == nullptr) return;
  meter_->boardWork_ += span_->Elapsed();
  // The clock readings made here fall inside the transfer's own span; counting them lets the
  // meter's destructor subtract their cost.
  meter_->innerReadings_ += ThreadCpuSpan::kReadings;
}

bool BulkThrough(SimHandle& handle, bool cyusb, uint8_t endpoint, void* buffer, uint32_t size,
                 uint32_t& reported, std::span<const uint8_t> header, uint32_t timeoutMs,
                 const void* ioRequest) {
  BulkCpuMeter meter(handle.board->impl(), size);
  // Checked before the caller's buffer is touched, so a bad endpoint is reported as such even if
  // the buffer is bad too.
  if (std::find(std::begin(kBulkPipes), std::end(kBulkPipes), endpoint) == std::end(kBulkPipes))
    return Fail(ERROR_INVALID_PARAMETER);
  TransferRequest request;
  request.cyusb = cyusb;
  request.endpoint = endpoint;
  request.header = header;
  request.timeoutMs = timeoutMs;
  request.ioRequest = ioRequest;
  request.meter = &meter;
  // Declared out here because `request.out` is only a view of it and must stay valid until
  // RunTransfer returns.
  std::vector<uint8_t> out;
  if (IsInEndpoint(endpoint)) {
    {
      const BulkCpuMeter::BoardWork probe(&meter);
      if (!ProbeCallerWritable(buffer, size)) return Fail(ERROR_NOACCESS);
    }
    request.kind = LogEntry::Kind::BulkIn;
    request.wanted = size;
    request.into = buffer;
  } else {
    {
      const BulkCpuMeter::BoardWork probeAndCopy(&meter);
      // Probed before the copy is made, so that a size beyond the caller's buffer fails at once.
      if (!ProbeCallerReadable(buffer, size)) return Fail(ERROR_NOACCESS);
      out.resize(size);
      if (!platform::CopyFromCaller(out.data(), buffer, size)) return Fail(ERROR_NOACCESS);
    }
    request.kind = LogEntry::Kind::BulkOut;
    request.out = out;
  }
  TransferResult result = RunTransfer(handle, request);
  if (!result.ok) return Fail(result.error);
  // Written on success alone; after a failure the caller's variable keeps its old value.
  reported = result.reported;
  return true;
}

namespace {
// Aborts the arrived transfers that `selected` picks and counts a pass for those not yet arrived.
std::size_t AbortWhere(Board& board, const auto& selected) {
  // Takes the mutex directly and not through BoardLock, so it must not be called from one of this
  // board's own handlers.
  std::lock_guard<std::mutex> lock(board.Mutex());
  std::size_t n = 0;
  for (Board::Impl::Pending* p : board.impl().pending) {
    if (!selected(*p)) continue;
    if (!p->arrived) {
      ++p->passes;
      continue;
    }
    // This only marks the transfer, which ends itself when it wakes and sees the error. The count
    // returned is therefore of transfers told to stop, and they may still be running when the
    // caller gets it.
    p->abortError = ERROR_OPERATION_ABORTED;
    ++n;
  }
  // Needed for the passes as well, since a transfer held back in ArriveLate waits on the same
  // condition.
  board.impl().wake.notify_all();
  return n;
}
}  // namespace

std::size_t AbortTransfersOfFile(Board& board, SimHandle* file) {
  return AbortWhere(board, [file](const Board::Impl::Pending& p) { return p.handle->FileHandle() == file; });
}

std::size_t AbortTransfersOfHandle(Board& board, SimHandle* handle) {
  return AbortWhere(board, [handle](const Board::Impl::Pending& p) { return p.handle == handle; });
}

std::size_t AbortRequestOfFile(Board& board, SimHandle* file, const void* ioRequest) {
  return AbortWhere(board, [file, ioRequest](const Board::Impl::Pending& p) {
    return p.ioRequest == ioRequest && p.handle->FileHandle() == file;
  });
}

void CloseSimHandle(SimHandle& handle) {
  {
    // The lock is let go before the abort, which takes it again. The flag must be set first, so
    // that no new transfer can start on the handle once the pending ones have been aborted.
    std::lock_guard<std::mutex> lock(handle.board->Mutex());
    handle.closed = true;
  }
  if (handle.kind == SimHandle::Kind::File)
    AbortTransfersOfFile(*handle.board, &handle);
  else
    AbortTransfersOfHandle(*handle.board, &handle);
}

// ---- Board ----------------------------------------------------------------------------

Board::Board(BoardConfig config)
    : config_(std::move(config)), eeprom_(kEepromSize, 0xFF), impl_(std::make_unique<Impl>()) {
  // Indexing creates the pipe with its defaults; later lookups do not add any.
  for (uint8_t endpoint : kBulkPipes) impl_->pipes[endpoint];
  // The serial number is stored lowest byte first, so 0x0102 becomes 02 01 and six zeros. A serial
  // of 0 leaves these bytes at 0xFF like the rest of the erased EEPROM.
  if (config_.serial != 0)
    for (int i = 0; i < 8; ++i)
      eeprom_[kSerialNumberAddress + i] = static_cast<uint8_t>(config_.serial >> (8 * i));
}

Board::~Board() = default;

bool Board::Plugged() const { return impl_->plugged; }

bool Board::Recording() const { return impl_->recording; }

namespace {
// An empty function takes the handler away, after which the request stalls like one that never had
// a handler.
void SetHandler(std::map<uint8_t, ControlHandler>& handlers, uint8_t request, ControlHandler handler) {
  if (handler)
    handlers[request] = std::move(handler);
  else
    handlers.erase(request);
}
}  // namespace

void Board::OnRequest(uint8_t request, ControlHandler handler) {
  BoardLock lock(*this);
  SetHandler(impl_->handlers, request, std::move(handler));
}

void Board::OnStandardRequest(uint8_t request, ControlHandler handler) {
  BoardLock lock(*this);
  SetHandler(impl_->standardHandlers, request, std::move(handler));
}

void Board::SetInSource(uint8_t endpoint, InSource source) {
  BoardLock lock(*this);
  PipeOf(*impl_, endpoint, true).source = std::move(source);
  // Wakes a read that is already waiting, perhaps without a time to look again, so that it asks
  // the new source.
  impl_->wake.notify_all();
}

void Board::SetInFill(uint8_t endpoint, InFill fill) {
  BoardLock lock(*this);
  PipeOf(*impl_, endpoint, true).fill = std::move(fill);
  impl_->wake.notify_all();
}

void Board::SetOutSink(uint8_t endpoint, OutSink sink) {
  BoardLock lock(*this);
  PipeOf(*impl_, endpoint, false).sink = std::move(sink);
}

void Board::PushIn(uint8_t endpoint, std::span<const uint8_t> bytes) {
  BoardLock lock(*this);
  // Queued bytes go out before anything a fill or source would make, as those are asked only when
  // the queue is empty.
  PipeOf(*impl_, endpoint, true).queue.Append(bytes);
  impl_->wake.notify_all();
}

std::vector<uint8_t> Board::TakeOut(uint8_t endpoint) {
  BoardLock lock(*this);
  return PipeOf(*impl_, endpoint, false).queue.TakeAll();
}

std::size_t Board::InQueued(uint8_t endpoint) {
  BoardLock lock(*this);
  return PipeOf(*impl_, endpoint, true).queue.Size();
}

std::size_t Board::WaitingReads() {
  BoardLock lock(*this);
  return impl_->waitingReads;
}

std::vector<LogEntry> Board::Log() {
  BoardLock lock(*this);
  return impl_->log;
}

std::vector<LogEntry> Board::ControlLog() {
  BoardLock lock(*this);
  std::vector<LogEntry> control;
  for (const LogEntry& e : impl_->log)
    if (e.kind == LogEntry::Kind::Control) control.push_back(e);
  return control;
}

void Board::ClearLog() {
  BoardLock lock(*this);
  impl_->log.clear();
}

// The meter reads this once, at the start of a transfer, so one under way keeps its choice. The
// sums gathered so far are not reset.
void Board::MeasureBulkCpu(bool on) { impl_->measureBulkCpu.store(on); }

std::chrono::nanoseconds Board::BulkCpu() { return std::chrono::nanoseconds(impl_->bulkCpuNanoseconds.load()); }

std::chrono::nanoseconds Board::BulkBoardWorkCpu() {
  return std::chrono::nanoseconds(impl_->bulkBoardWorkNanoseconds.load());
}

void Board::InjectFault(Fault fault) {
  BoardLock lock(*this);
  impl_->faults.push_back(std::move(fault));
}

void Board::FailOpens(uint32_t count, uint32_t error) {
  BoardLock lock(*this);
  impl_->failOpens = count;
  impl_->failOpenError = error;
}

void Board::ClearFaults() {
  BoardLock lock(*this);
  // Only faults still waiting for a transfer go. One that has already stalled stays stalled until
  // ReleaseStalls, an abort, an unplug or its deadline, and the settings of FailOpens and
  // DelayArrival remain.
  impl_->faults.clear();
}

void Board::ReleaseStalls() {
  BoardLock lock(*this);
  ++impl_->stallRelease;
  impl_->wake.notify_all();
}

std::size_t Board::StalledTransfers() {
  BoardLock lock(*this);
  return impl_->stalled;
}

void Board::DelayArrival(FaultMatch match, uint32_t cancels) {
  BoardLock lock(*this);
  impl_->delays.push_back({match, cancels});
}

std::size_t Board::DelayedTransfers() {
  BoardLock lock(*this);
  return impl_->delayed;
}

void Board::ReleaseDelayed() {
  BoardLock lock(*this);
  // Frees the transfers held back now; delays that no transfer has taken yet stay in force.
  ++impl_->delayRelease;
  impl_->wake.notify_all();
}

// ---- Bus ------------------------------------------------------------------------------

Bus::Bus() : impl_(std::make_unique<Impl>()) {}
Bus::~Bus() = default;

namespace {
// The process's bus: made on first use, freed only when the application unloads the library (see
// FreeBusAtUnload), never at the end of the process, where the library's threads and the
// application's may still use it.
Bus* g_bus = nullptr;
}  // namespace

void FreeBusAtUnload() {
  // The static pointer inside Bus::Get keeps its old value, so nothing may call Get after this.
  delete g_bus;
  g_bus = nullptr;
}

Bus& Bus::Get() {
  // The initializer of a local static runs once, even when several threads make the first call. It
  // plugs the boards through `created`, because calling Get again from inside the initializer
  // would re-enter it, which C++ does not allow.
  static Bus* const bus = [] {
    auto* created = new Bus();
    g_bus = created;
    if (const char* list = std::getenv("VORTAQ_SIM_BOARDS")) {
      std::vector<std::string> problems;
      for (BoardConfig& config : ParseBoardList(list, &problems)) created->Plug(std::move(config));
      for (const std::string& problem : problems) std::cerr << "VORTAQ_SIM_BOARDS: " << problem << '\n';
    }
    return created;
  }();
  return *bus;
}

std::shared_ptr<Board> Bus::Plug(BoardConfig config) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (config.name.empty()) {
    char name[32];
    std::snprintf(name, sizeof name, "Sim board %04X", config.pid);
    config.name = name;
  }
  if (config.path.empty()) {
    char path[96];
    std::snprintf(path, sizeof path, "\\\\?\\usb#vid_%04x&pid_%04x#sim%04" PRIu64 "#", config.vid,
                  config.pid, impl_->nextPathNumber++);
    config.path = path + GuidText(InterfaceClassOf(config.driver));
  }
  for (const auto& plugged : impl_->boards)
    if (plugged->Path() == config.path)
      throw std::invalid_argument("sim bus: a plugged board already has the path " + config.path);

  auto board = std::make_shared<Board>(std::move(config));
  // Copied once, so a later SetRecording affects only boards plugged after it. The handlers are
  // installed and the board marked as plugged before it joins the list, where others can find it.
  board->impl().recording = impl_->recording;
  InstallBaseFirmware(*board);
  InstallFamilies(*board);
  board->impl().plugged = true;
  impl_->boards.push_back(board);
  return board;
}

void Bus::Unplug(Board& board, uint32_t error) {
  {
    // The two locks are taken one after the other, never together. Erasing drops the bus's own
    // reference to the board, so the caller must hold another for the lines below; Reset does so
    // with its local list.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::erase_if(impl_->boards, [&board](const auto& b) { return b.get() == &board; });
  }
  std::lock_guard<std::mutex> lock(board.Mutex());
  board.impl().unplugError = error;
  board.impl().plugged = false;
  board.impl().wake.notify_all();
}

void Bus::Reset() {
  std::vector<std::shared_ptr<Board>> boards;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The list is emptied under the lock and the boards are unplugged outside it, since Unplug
    // takes the same mutex.
    boards.swap(impl_->boards);
  }
  for (const auto& board : boards) Unplug(*board);
}

std::vector<std::shared_ptr<Board>> Bus::Boards() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->boards;
}

std::size_t Bus::OpenHandles() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->handles.size();
}

void Bus::SetWinUsbAvailable(bool available) { impl_->winUsbAvailable = available; }
bool Bus::WinUsbAvailable() { return impl_->winUsbAvailable; }
void Bus::SetDoubleByteCodePage(bool on) { impl_->doubleByteCodePage = on; }
bool Bus::DoubleByteCodePage() { return impl_->doubleByteCodePage; }
void Bus::SetReadTimeoutMs(uint32_t ms) { impl_->readTimeoutMs = ms; }
uint32_t Bus::ReadTimeoutMs() { return impl_->readTimeoutMs; }
void Bus::SetRecording(bool on) { impl_->recording = on; }
bool Bus::Recording() { return impl_->recording; }

std::shared_ptr<SimHandle> Bus::Impl::Find(platform::Handle h) {
  // The shared pointer returned keeps the handle's object alive for the caller, even if it is
  // removed from the table meanwhile.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
  return it == handles.end() ? nullptr : it->second;
}

platform::Handle Bus::Impl::Register(std::shared_ptr<SimHandle> handle) {
  // Unlike Find, this takes no lock, so the caller must hold the bus's mutex while the number and
  // the table change. Numbers go up in steps of 4, as Windows handles are multiples of 4.
  handle->id = nextHandle;
  nextHandle += 4;
  // Kept aside because `handle` is moved into the table on the next line and is empty afterwards.
  const uint64_t id = handle->id;
  handles.emplace(id, std::move(handle));
  return reinterpret_cast<platform::Handle>(static_cast<std::uintptr_t>(id));
}

}  // namespace vortaq::sim
