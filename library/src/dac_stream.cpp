// Analog-output streaming. On the standard boards the frames are encoded, cut into 8192-byte
// blocks and queued; one worker per open stream writes the blocks in order to bulk pipe 0x02
// and starts the output by itself once 160 KiB have gone out. On the board whose analog output
// runs over the digital stream the frames go out at once, in the caller's thread. The one-shot
// output plays one buffer without queue or worker.
#include "dac_stream.h"

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/entry.h"
#include "core/library_thread.h"
#include "core/requests.h"
#include "core/transport.h"
#include "counting_semaphore.h"
#include "dio_stream.h"
#include "oscillator.h"
#include "rounding.h"
#include "vortaq.h"

namespace vortaq {

namespace {

constexpr double kStreamClockHz = 12000000.0;  // divided by CtrDivisor on the standard boards
constexpr std::size_t kBlockSize = 8192;
constexpr uint32_t kMaxFramePoints = 6400;
constexpr int32_t kMaxChannelsPerPoint = 8;
constexpr int32_t kMaxChannelsOverDigitalStream = 1;
constexpr std::size_t kQueueLimit = 32;           // more blocks waiting: the caller retries (21)
constexpr int64_t kAutoStartBytes = 163840;       // written before the output starts by itself
constexpr uint32_t kMaxOneShotSamples = 0x1FFFF;
constexpr uint32_t kOneShotChunkSamples = 0x3E00;  // 31744-byte bulk writes

// wValue of the stream control request 0xB0.
constexpr uint16_t kStreamReset = 0x80;
constexpr uint16_t kStreamStart = 1;
constexpr uint16_t kInterlockOn = 0x20;
constexpr uint16_t kInterlockOff = 0;

// The sample word: a 12-bit value and the marks the board plays it by.
constexpr uint16_t kValueBits = 0x0FFF;
constexpr uint16_t kLastChannelOfPoint = 0x2000;
constexpr uint16_t kLastWordOfFrame = 0x4000;
constexpr char kLastWordOfStream = '\x80';  // bit 15 of a word: bit 7 of its high byte
// The block a close queues when nothing else is left: one word 0xE000, value 0 with all marks.
constexpr char kEndOnlyBlock[] = {'\x00', '\xE0'};

bool HasAnyStream(const TDeviceData& dev) { return dev.bDACStream || dev.bDACDIOStream; }

Status OpenWithAnyStream(uint32_t& DeviceIndex) { return OpenWithFeature(DeviceIndex, HasAnyStream); }

Status OpenWithStandardStream(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.bDACStream; });
}

Status StreamControl(uint32_t slot, uint16_t value) {
  return ControlWrite(slot, request::kDACStreamControl, value, 0, 0, nullptr);
}

// One bulk write of library or application memory to pipe 0x02; `moved` gets the bytes taken.
// A write the board takes only in part fails with 38. With a canceller, a stop from another
// thread ends the write (995).
Status WriteToBoard(uint32_t slot, const void* data, uint32_t size, uint32_t& moved,
                    TransferCanceller* canceller = nullptr) {
  const Status status = BulkOutNoOpen(slot, pipe::kOut, data, size, moved, canceller);
  if (status != ERROR_SUCCESS) return status;
  return moved < size ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
}

// Starts the standard stream's output once (183 when it was already started). The started flag
// is taken before the request, so that the worker's automatic start and the application's
// cannot both send it.
Status StartOutput(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  if (!dev.bDACOpen) return ERROR_FILE_NOT_FOUND;
  if (dev.bDACStarted.exchange(true)) return ERROR_ALREADY_EXISTS;
  const Status status = StreamControl(slot, kStreamStart);
  if (status != ERROR_SUCCESS) dev.bDACStarted = false;
  return status;
}

// ---- clocks

// The caller's clock: 87 for a null pointer; a pointer that cannot be read ends the export
// through the fault barrier.
Status ReadClock(const double* pClockHz, double& hz) {
  if (pClockHz == nullptr) return ERROR_INVALID_PARAMETER;
  hz = ReadCaller(pClockHz);
  return ERROR_SUCCESS;
}

// The divisor of the 12 MHz stream clock nearest to `hz` (halves to even) and, in `hz`, the
// clock it gives. 87 when no 16-bit divisor from 1 gives it: a clock not finite or not above 0,
// below about 183.1 Hz or from 24 MHz up. The board would otherwise run at another rate than
// the one reported.
Status StreamClockDivisor(double& hz, uint16_t& divisor) {
  if (!std::isfinite(hz) || !(hz > 0.0)) return ERROR_INVALID_PARAMETER;
  NearestRoundingScope rounding;
  const double d = std::nearbyint(kStreamClockHz / hz);
  if (!(d >= 1.0 && d <= 65535.0)) return ERROR_INVALID_PARAMETER;
  divisor = static_cast<uint16_t>(d);
  hz = kStreamClockHz / d;
  return ERROR_SUCCESS;
}

// The caller's clock as a divisor of the stream clock: 87 for a null pointer or a clock without
// a divisor.
Status TakeStreamClock(const double* pClockHz, double& hz, uint16_t& divisor) {
  const Status status = ReadClock(pClockHz, hz);
  return status != ERROR_SUCCESS ? status : StreamClockDivisor(hz, divisor);
}

// Records the divisor, writes the clock it gives back to the caller, then sends it (0xB2).
Status SendStreamClock(uint32_t slot, double* pClockHz, double hz, uint16_t divisor) {
  Slot(slot).CtrDivisor = divisor;
  WriteCaller(pClockHz, hz);
  return ControlWrite(slot, request::kDACStreamDivisor, 0, divisor, 0, nullptr);
}

// The clock block of the DAC-over-digital board for `hz`, which becomes the oscillator's
// frequency: the oscillator word drives the digital write clock, which carries the samples; the
// read clock stays 0. 87 for a clock the oscillator cannot make.
using ClockBlock = std::array<uint8_t, 5>;
Status OscillatorClockBlock(double& hz, ClockBlock& block) {
  uint16_t word = 0;
  const Status status = OscWordFromHz(hz, word);
  if (status != ERROR_SUCCESS) return status;
  block = {0x00, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0x00, 0x00};
  return ERROR_SUCCESS;
}

Status SendOscillatorClock(uint32_t slot, const ClockBlock& block) {
  return ControlWrite(slot, request::kStreamClock, 0, 0, static_cast<uint32_t>(block.size()), block.data(),
                      Memory::Library);
}

// Reads the caller's clock, works out the clock block, writes the clock obtained back: 87 for a
// null pointer or a clock the oscillator cannot make, before anything else happens.
Status TakeOscillatorClock(double* pClockHz, ClockBlock& block) {
  double hz = 0.0;
  Status status = ReadClock(pClockHz, hz);
  if (status == ERROR_SUCCESS) status = OscillatorClockBlock(hz, block);
  if (status == ERROR_SUCCESS) WriteCaller(pClockHz, hz);
  return status;
}

// ---- the DAC-over-digital board
//
// Every use of the digital stream holds the slot's digital-stream lock from start to end: a
// one-shot output from its open to its close, the open of the analog-output stream, each of its
// frames. So the immediate outputs, which any thread may make, play one after another, and an
// application's open or close of the digital stream never comes between the steps of one.

// `count` words straight from `words` over the digital write stream the caller opened and holds.
// A transfer may take part of them; the rest follows in the next. A failure, or a transfer that
// takes less than a word (which would repeat for ever), closes the digital stream. Each frame
// runs inside the fault barrier, as the export's do: an exception (no memory) is a failed frame
// like any other, not an end that leaves the stream open.
Status PlayOverHeldStream(uint32_t slot, uint32_t count, const uint16_t* words, const DigitalStreamLock& held) {
  auto at = reinterpret_cast<std::uintptr_t>(words);
  for (;;) {
    uint32_t moved = 0;
    Status status = Entry([&] { return WriteFrame(slot, count, reinterpret_cast<const uint16_t*>(at), &moved, held); });
    if (status == ERROR_SUCCESS && moved < sizeof(uint16_t)) status = ERROR_HANDLE_EOF;
    if (status != ERROR_SUCCESS) {
      CloseDigitalStream(slot, held);
      return status;
    }
    const uint32_t done = moved / sizeof(uint16_t);
    if (done >= count) return ERROR_SUCCESS;
    at += std::uintptr_t{done} * sizeof(uint16_t);
    count -= done;
  }
}

// A frame of the analog-output stream.
Status PlayOverDigitalStream(uint32_t slot, uint32_t count, const uint16_t* words) {
  return PlayOverHeldStream(slot, count, words, LockDigitalStream(slot));
}

// Opens the digital write stream for the analog output and clocks it at *pClockHz (written back
// first). 4 while the digital stream is open; a failed clock request (an exception included)
// closes it again.
Status OpenDigitalWriteStream(uint32_t slot, double* pClockHz, const DigitalStreamLock& held) {
  if (Slot(slot).bDIOOpen) return ERROR_TOO_MANY_OPEN_FILES;
  ClockBlock block{};
  Status status = TakeOscillatorClock(pClockHz, block);
  if (status != ERROR_SUCCESS) return status;
  if ((status = OpenDigitalStream(slot, false, held)) != ERROR_SUCCESS) return status;
  if ((status = Entry([&] { return SendOscillatorClock(slot, block); })) != ERROR_SUCCESS)
    CloseDigitalStream(slot, held);
  return status;
}

Status OpenOverDigitalStream(uint32_t slot, double* pClockHz) {
  const Status status = OpenDigitalWriteStream(slot, pClockHz, LockDigitalStream(slot));
  if (status == ERROR_SUCCESS) Slot(slot).bDACOpen = true;
  return status;
}

}  // namespace

// ---- the standard stream's worker

// The worker of one open standard stream: it takes the blocks of DACData in order, one per
// count of its semaphore, and writes them to pipe 0x02. Owned by the slot (WorkerThread), and
// pinned to the binding its stream was opened on. It changes nothing of the slot but the queue;
// whoever stops it settles the stream's flags.
//
// Locks: the slot's hDACDataMutex, held only to take a block (never during a transfer), the
// semaphore's own and the write canceller's; never two at once.
class TDACWorker {
 public:
  explicit TDACWorker(const WorkerPin& pin) : Index(static_cast<int32_t>(pin.slot)), pin_(pin) {}

  ~TDACWorker() { Stop(); }

  TDACWorker(const TDACWorker&) = delete;
  TDACWorker& operator=(const TDACWorker&) = delete;

  void Start(const ThreadStartPermit& permit) { thread_.Start(permit, pin_, [this] { Run(); }); }

  // Stops at once and returns once the thread has ended: the blocks not yet written are dropped,
  // and a write the board has not taken is cancelled, so that nothing waits on a board that takes
  // no data. Also while the stream's close waits for the worker, which then returns too.
  void Stop() {
    Abandon();
    writes_.CancelAndWait();
    hDACDataSem.Release(1);
    thread_.Join();
  }

  // From now on the worker takes no block out of the queue and writes nothing more.
  void Abandon() { abandon_ = true; }
  const WorkerPin& Pin() const { return pin_; }

  // One count per block queued.
  void Release(uint32_t count) { hDACDataSem.Release(count); }

  // The close: `count` counts for what the close queued and the final wake-up; returns once
  // every queued block is written, with the first failure of the stream's writes and start, or
  // 995 when a stop (a close of the slot, the end of the process) dropped blocks instead.
  Status Finish(uint32_t count) {
    stopWhenEmpty_ = true;
    hDACDataSem.Release(count);
    thread_.Join();
    if (firstFailure_ != ERROR_SUCCESS) return firstFailure_;
    return drained_ ? ERROR_SUCCESS : ERROR_OPERATION_ABORTED;
  }

 private:
  void Note(Status status) {
    if (firstFailure_ == ERROR_SUCCESS) firstFailure_ = status;
  }

  // Notes the outcome of a request of the stream's, a write or the start. One that failed because
  // a close or reload of the slot ended the binding this writer serves, before the stop that
  // comes with it reached the writer (the slot holds another binding or none, and no removed
  // mark: a board that went away leaves one), failed by the close's doing, not the board's: the
  // writer then ends as that stop would end it, dropping the rest.
  void NoteRequest(Status status) {
    if (status == ERROR_SUCCESS) return;
    if (BindingOf(pin_.slot) != pin_.binding && !Slot(Index).bDeviceWasHere) {
      endedUnderIt_ = true;
      return;
    }
    Note(status);
  }

  void Run() {
    TDeviceData& dev = Slot(Index);
    int64_t budget = kAutoStartBytes;
    try {
      for (;;) {
        hDACDataSem.Acquire();
        std::string block;
        {
          std::lock_guard<std::mutex> lock(dev.hDACDataMutex);
          if (abandon_) break;
          if (dev.DACData.empty()) {
            if (!dev.bDACClosing && !stopWhenEmpty_) continue;
            drained_ = true;
            break;
          }
          block = std::move(dev.DACData.front());
          dev.DACData.erase(dev.DACData.begin());
        }
        uint32_t moved = 0;
        const Status written =
            WriteToBoard(Index, block.data(), static_cast<uint32_t>(block.size()), moved, &writes_);
        if (abandon_) break;
        NoteRequest(written);
        // A board that is gone takes nothing more (its slot now answers 1617), nor does a binding
        // a close ended.
        if (endedUnderIt_ || written == ERROR_DEVICE_REMOVED) break;
        if (budget != 0) {
          budget -= moved;
          if (budget <= 0) {
            budget = 0;
            // 183: the application started the output first; 2: the stream is closing.
            const Status started = StartOutput(Index);
            if (started != ERROR_ALREADY_EXISTS && started != ERROR_FILE_NOT_FOUND) NoteRequest(started);
          }
        }
      }
    } catch (...) {
      Note(ERROR_INTERNAL_ERROR);
    }
  }

  const int32_t Index;  // the slot served
  const WorkerPin pin_;
  CountingSemaphore hDACDataSem;  // one count per queued block, plus the close's final wake-up
  std::atomic<bool> stopWhenEmpty_{false};  // the close's stop request
  std::atomic<bool> abandon_{false};
  TransferCanceller writes_;  // the abandon's end of a pending write
  Status firstFailure_ = ERROR_SUCCESS;  // the worker's; read once it has ended
  bool drained_ = false;  // it ended at the close with every block written; read once it has ended
  bool endedUnderIt_ = false;  // a close or reload ended its binding under it; the worker's own
  LibraryThread thread_;
};

void StopAnalogOutputStream(uint32_t slot, WorkerStop stop) {
  TDeviceData& dev = Slot(slot);
  {
    // Stopped under the lock (the worker never takes it, and its write is cancelled at once), so
    // that another stop that comes meanwhile, the exit hook's among them, waits for this one.
    std::lock_guard<std::mutex> lock(dev.DACWorkerLock);
    if (!dev.WorkerThread || !TakenBy(stop, dev.WorkerThread->Pin(), slot)) return;
    // From here it writes nothing more, and the slot has no stream open.
    dev.WorkerThread->Stop();
    dev.WorkerThread.reset();
    dev.bDACOpen = false;
    dev.bDACClosing = false;
    dev.bDACStarted = false;
  }
  std::lock_guard<std::mutex> lock(dev.hDACDataMutex);
  dev.DACData.clear();
}

namespace {

std::size_t QueuedBlocks(TDeviceData& dev) {
  std::lock_guard<std::mutex> lock(dev.hDACDataMutex);
  return dev.DACData.size();
}

// Bits 0-11 of every word, bit 13 on the last channel of every point and bit 14 on the last
// word of the frame.
void EncodeFrame(std::vector<uint16_t>& words, int32_t channelsPerPoint) {
  int32_t channel = 0;
  for (uint16_t& word : words) {
    word &= kValueBits;
    if (++channel == channelsPerPoint) {
      word |= kLastChannelOfPoint;
      channel = 0;
    }
  }
  if (!words.empty()) words.back() |= kLastWordOfFrame;
}

// The words after the pending bytes; every whole block goes to the queue and the worker is told
// of each, the rest waits for the next frame or the close.
void QueueWords(uint32_t slot, const std::vector<uint16_t>& words) {
  TDeviceData& dev = Slot(slot);
  std::string bytes = std::move(dev.PendingDACData);
  bytes.reserve(bytes.size() + 2 * words.size());
  for (uint16_t word : words) {
    bytes.push_back(static_cast<char>(word & 0xFF));
    bytes.push_back(static_cast<char>(word >> 8));
  }
  const std::size_t blocks = bytes.size() / kBlockSize;
  if (blocks != 0) {
    {
      std::lock_guard<std::mutex> lock(dev.hDACDataMutex);
      for (std::size_t i = 0; i < blocks; ++i) dev.DACData.push_back(bytes.substr(i * kBlockSize, kBlockSize));
    }
    std::lock_guard<std::mutex> lock(dev.DACWorkerLock);
    if (dev.WorkerThread) dev.WorkerThread->Release(static_cast<uint32_t>(blocks));
  }
  dev.PendingDACData = bytes.substr(blocks * kBlockSize);
}

// DACOutputFrame (`encode`) and DACOutputFrameRaw after the resolve.
Status OutputFrame(uint32_t slot, uint32_t FramePoints, const uint16_t* pFrameData, bool encode) {
  TDeviceData& dev = Slot(slot);
  if (!HasAnyStream(dev)) return ERROR_BAD_TOKEN_TYPE;
  if (!dev.bDACOpen) return ERROR_FILE_NOT_FOUND;
  if (FramePoints == 0 || pFrameData == nullptr) return ERROR_INVALID_PARAMETER;
  if (dev.bDACDIOStream) {
    const Status status = PlayOverDigitalStream(slot, FramePoints, pFrameData);
    // The failure closed the digital stream, so the DAC stream is closed with it.
    if (status != ERROR_SUCCESS) dev.bDACOpen = false;
    return status;
  }
  if (FramePoints > kMaxFramePoints) return ERROR_OUTOFMEMORY;
  if (QueuedBlocks(dev) > kQueueLimit) return ERROR_NOT_READY;
  std::vector<uint16_t> words(std::size_t{FramePoints} * static_cast<uint32_t>(dev.DACsUsed));
  const Status status = CopyIn(words.data(), pFrameData, words.size() * sizeof(uint16_t));
  if (status != ERROR_SUCCESS) return status;
  if (encode) EncodeFrame(words, dev.DACsUsed);
  QueueWords(slot, words);
  return ERROR_SUCCESS;
}

// The caller's clock taken (87) before `beforeSending` runs and anything is sent; then the
// stream reset and set-up requests and the clock, the first failure ending it.
template <class BeforeSending>
Status ResetStandardStream(uint32_t slot, double* pClockHz, BeforeSending&& beforeSending) {
  double hz = 0.0;
  uint16_t divisor = 0;
  Status status = TakeStreamClock(pClockHz, hz, divisor);
  if (status != ERROR_SUCCESS) return status;
  beforeSending();
  if ((status = StreamControl(slot, kStreamReset)) != ERROR_SUCCESS) return status;
  if ((status = ControlWrite(slot, request::kDACStreamSetup, 0, 0, 0, nullptr)) != ERROR_SUCCESS) return status;
  return SendStreamClock(slot, pClockHz, hz, divisor);
}

// The standard open. A stream that ended without its close (its board went away) may have left
// its worker, blocks and pending bytes behind: they go first, so the new stream starts clean.
Status OpenStandardStream(uint32_t slot, double* pClockHz) {
  TDeviceData& dev = Slot(slot);
  const ThreadStartPermit permit;
  if (!permit.Granted()) return ERROR_OPERATION_ABORTED;
  const Status status = ResetStandardStream(slot, pClockHz, [&] {
    std::shared_ptr<TDACWorker> leftover;
    {
      std::lock_guard<std::mutex> lock(dev.DACWorkerLock);
      leftover = std::move(dev.WorkerThread);
    }
    leftover.reset();
    {
      std::lock_guard<std::mutex> lock(dev.hDACDataMutex);
      dev.DACData.clear();
    }
    dev.PendingDACData.clear();
    dev.bDACStarted = false;
  });
  if (status != ERROR_SUCCESS) return status;

  auto worker = std::make_shared<TDACWorker>(WorkerPin::Of(slot));
  worker->Start(permit);  // a thread that cannot be made throws: 1359, and no stream is open
  std::lock_guard<std::mutex> lock(dev.DACWorkerLock);
  dev.WorkerThread = std::move(worker);
  dev.bDACOpen = true;
  return ERROR_SUCCESS;
}

// The close protocol of the standard stream: no more frames, the pending bytes (with the end
// mark on the stream's last word, when `endMark`) queued, and the worker drained and ended.
// Returns once every block has been written, with the first failure among the stream's writes.
Status CloseStandardStream(uint32_t slot, bool endMark) {
  TDeviceData& dev = Slot(slot);
  // The worker stays in the slot until it has drained: a close of the slot (or the exit hook)
  // that comes meanwhile stops it at once and waits for it, instead of finding no stream.
  std::shared_ptr<TDACWorker> worker;
  {
    std::lock_guard<std::mutex> lock(dev.DACWorkerLock);
    dev.bDACOpen = false;
    worker = dev.WorkerThread;
  }
  uint32_t wakeUps = 1;  // the worker's final one
  {
    std::lock_guard<std::mutex> lock(dev.hDACDataMutex);
    std::string& pending = dev.PendingDACData;
    if (endMark && !pending.empty()) pending.back() |= kLastWordOfStream;
    if (!pending.empty()) {
      dev.DACData.push_back(std::move(pending));
      ++wakeUps;
    } else if (endMark && !dev.DACData.empty()) {
      dev.DACData.back().back() |= kLastWordOfStream;
    } else if (endMark) {
      dev.DACData.emplace_back(kEndOnlyBlock, sizeof kEndOnlyBlock);
      ++wakeUps;
    }
    // Set under the lock that the worker reads it under, before it is woken.
    dev.bDACClosing = true;
  }
  dev.PendingDACData.clear();
  // Without a worker (a close of the slot stopped it) nothing is written: what was queued is lost.
  const Status status = worker ? worker->Finish(wakeUps) : ERROR_OPERATION_ABORTED;
  {
    std::lock_guard<std::mutex> lock(dev.DACWorkerLock);
    if (dev.WorkerThread == worker) dev.WorkerThread.reset();
  }
  {
    // What a worker that stopped at a failure left behind goes.
    std::lock_guard<std::mutex> lock(dev.hDACDataMutex);
    dev.DACData.clear();
  }
  dev.bDACClosing = false;
  dev.bDACStarted = false;
  return status;
}

Status CloseStream(uint32_t& DeviceIndex, bool endMark) {
  const Status status = OpenWithAnyStream(DeviceIndex);
  if (status != ERROR_SUCCESS) return status;
  TDeviceData& dev = Slot(DeviceIndex);
  if (!dev.bDACOpen) return ERROR_FILE_NOT_FOUND;
  if (dev.bDACStream) return CloseStandardStream(DeviceIndex, endMark);
  const Status closed = DIO_StreamClose(DeviceIndex);
  if (closed == ERROR_SUCCESS) dev.bDACOpen = false;
  return closed;
}

// The one-shot output of a standard board: stream reset and set-up, the clock, the samples in
// 31744-byte writes, then the start.
Status OutputOnceStandard(uint32_t slot, double* pClockHz, uint32_t count, const uint16_t* samples) {
  if (count > kMaxOneShotSamples) return ERROR_OUTOFMEMORY;
  Status status = ResetStandardStream(slot, pClockHz, [] {});
  if (status != ERROR_SUCCESS) return status;
  auto at = reinterpret_cast<std::uintptr_t>(samples);
  uint32_t moved = 0;
  for (; count > kOneShotChunkSamples; count -= kOneShotChunkSamples) {
    constexpr uint32_t kChunkBytes = kOneShotChunkSamples * sizeof(uint16_t);
    if ((status = WriteToBoard(slot, reinterpret_cast<const void*>(at), kChunkBytes, moved)) != ERROR_SUCCESS)
      return status;
    at += kChunkBytes;
  }
  status = WriteToBoard(slot, reinterpret_cast<const void*>(at), count * sizeof(uint16_t), moved);
  if (status != ERROR_SUCCESS) return status;
  return StreamControl(slot, kStreamStart);
}

// The one-shot output of the DAC-over-digital board: the digital write stream opened, its clock
// sent, the samples moved and the stream closed again, all with the stream held. Another
// one-shot output waits for the end of this one.
Status OutputOnceOverDigitalStream(uint32_t slot, double* pClockHz, uint32_t count, const uint16_t* samples) {
  const DigitalStreamLock held = LockDigitalStream(slot);
  Status status = OpenDigitalWriteStream(slot, pClockHz, held);
  if (status != ERROR_SUCCESS) return status;
  if ((status = PlayOverHeldStream(slot, count, samples, held)) != ERROR_SUCCESS) return status;
  return CloseDigitalStream(slot, held);
}

}  // namespace

Status OutputOnce(uint32_t slot, double* pClockHz, uint32_t count, const uint16_t* samples) {
  return Slot(slot).bDACDIOStream ? OutputOnceOverDigitalStream(slot, pClockHz, count, samples)
                                  : OutputOnceStandard(slot, pClockHz, count, samples);
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputOpen(uint32_t DeviceIndex, double* pClockHz) {
  return Entry([&] {
    const Status status = OpenWithAnyStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    if (DACStreamBusy(dev)) return ERROR_TOO_MANY_OPEN_FILES;
    return dev.bDACDIOStream ? OpenOverDigitalStream(DeviceIndex, pClockHz)
                             : OpenStandardStream(DeviceIndex, pClockHz);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputSetCount(uint32_t DeviceIndex, uint32_t NewCount) {
  return Entry([&] {
    const Status status = OpenWithAnyStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    if (!dev.bDACOpen) return ERROR_FILE_NOT_FOUND;
    if (NewCount == 0) return ERROR_INVALID_PARAMETER;
    const int32_t most = dev.bDACDIOStream ? kMaxChannelsOverDigitalStream : kMaxChannelsPerPoint;
    if (NewCount > static_cast<uint32_t>(most)) return ERROR_OUTOFMEMORY;
    dev.DACsUsed = static_cast<int32_t>(NewCount);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                                          const uint16_t* pFrameData) {
  return Entry([&] {
    const Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    // The DAC-over-digital board plays frames as they are.
    return OutputFrame(DeviceIndex, FramePoints, pFrameData, !Slot(DeviceIndex).bDACDIOStream);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputFrameRaw(uint32_t DeviceIndex, uint32_t FramePoints,
                                                             const uint16_t* pFrameData) {
  return Entry([&] {
    const Status status = ResolveAndOpenDevice(DeviceIndex);
    return status != ERROR_SUCCESS ? status : OutputFrame(DeviceIndex, FramePoints, pFrameData, false);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputStart(uint32_t DeviceIndex) {
  return Entry([&] {
    const Status status = OpenWithStandardStream(DeviceIndex);
    return status != ERROR_SUCCESS ? status : StartOutput(DeviceIndex);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputSetInterlock(uint32_t DeviceIndex, uint32_t bInterlock) {
  return Entry([&] {
    const Status status = OpenWithStandardStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (!Slot(DeviceIndex).bDACOpen) return ERROR_FILE_NOT_FOUND;
    return StreamControl(DeviceIndex, bInterlock != 0 ? kInterlockOn : kInterlockOff);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputSetClock(uint32_t DeviceIndex, double* pClockHz) {
  return Entry([&] {
    Status status = OpenWithAnyStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (Slot(DeviceIndex).bDACDIOStream) {
      ClockBlock block{};
      status = TakeOscillatorClock(pClockHz, block);
      return status != ERROR_SUCCESS ? status : SendOscillatorClock(DeviceIndex, block);
    }
    double hz = 0.0;
    uint16_t divisor = 0;
    status = TakeStreamClock(pClockHz, hz, divisor);
    return status != ERROR_SUCCESS ? status : SendStreamClock(DeviceIndex, pClockHz, hz, divisor);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputClose(uint32_t DeviceIndex, uint32_t /*Unused*/) {
  return Entry([&] { return CloseStream(DeviceIndex, true); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputCloseNoEnd(uint32_t DeviceIndex, uint32_t /*Unused*/) {
  return Entry([&] { return CloseStream(DeviceIndex, false); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputProcess(uint32_t DeviceIndex, double* pClockHz,
                                                            uint32_t NumSamples, const uint16_t* pSampleData) {
  return Entry([&] {
    const Status status = OpenWithAnyStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (DACStreamBusy(Slot(DeviceIndex))) return ERROR_TOO_MANY_OPEN_FILES;
    return OutputOnce(DeviceIndex, pClockHz, NumSamples, pSampleData);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputAbort(uint32_t /*DeviceIndex*/) { return ERROR_NOT_SUPPORTED; }

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACOutputStatus(uint32_t /*DeviceIndex*/) { return ERROR_NOT_SUPPORTED; }
