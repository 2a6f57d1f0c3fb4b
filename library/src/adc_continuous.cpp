// Continuous acquisition: the board streams pipe 0x86 from a start call until
// ADC_BulkContinuousEnd. The producer reads whole pool buffers and queues them; when no blank
// buffer is free the pool grows by one instead of making the board wait, and the callback
// learns it from the buffer's flag. The consumer hands the filled buffers, in the order they
// were filled, to the caller's callback on its own thread, and makes one last call when the
// stream ends (the caller's End, or the producer's first failed transfer).
//
// Locks: the slot's ADCCaptureLock guards the busy test and the slot's worker and ring fields
// (the capture family's lock, so that a capture and a continuous start cannot both pass their
// busy tests); it is held only to test, store or take them, never while a thread is waited for.
// The pool's own lock is described with TADCContBufWorker.
//
// Ownership: the slot's three fields share the producer, the consumer and the ring; the producer
// shares its consumer and the consumer its ring. The first ender (End, a close or reload of the
// slot, the exit hook) claims the end, ends the acquisition and only then takes it out of the
// slot; an ender that comes meanwhile waits for that end instead of finding nothing to end.
//
// The end stops the producer first and waits for it, then tells the consumer: every buffer the
// board delivered before the stop, the one of the read under way included, is queued before the
// consumer learns of the end, and so reaches the callback before the end call.
#include "adc_continuous.h"

#include <memory>
#include <mutex>
#include <utility>

#include "adc.h"
#include "adc_ring.h"
#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "counters.h"

namespace vortaq {

namespace {

// 0xBC command words, low byte first.
constexpr uint8_t kStartCommand[4] = {0x07, 0x00, 0x00, 0x01};  // 0x01000007
constexpr uint8_t kStopCommand[4] = {0x02, 0x00, 0x02, 0x00};   // 0x00020002
// The answer to 0xBC IN: bytes 0-1 the bytes the board still holds, bytes 2-3 unused.
constexpr uint32_t kBytesLeftReply = 4;

int32_t NextNumber(int32_t index) { return static_cast<int32_t>(static_cast<uint32_t>(index) + 1u); }

}  // namespace

// ---- the consumer and its pool

TADCContBufWorker::TADCContBufWorker(uint32_t bytesPerBuf, uint32_t baseBufCount, Delivery delivery)
    : BytesPerBuf_(bytesPerBuf), delivery_(delivery), hBlankBufSem(baseBufCount) {
  BufBuf.reserve(baseBufCount);
  blanks_.reserve(baseBufCount);
  for (uint32_t i = 0; i < baseBufCount; ++i) {
    BufBuf.push_back(std::make_unique<TContBuf>(bytesPerBuf));
    BufBuf.back()->BufState = bsBlank;
    blanks_.push_back(BufBuf.back().get());
  }
}

// Ends a thread that was never told to end (a start that failed) without the end call.
TADCContBufWorker::~TADCContBufWorker() {
  abandoned_.store(true);
  SignalEnd();
  thread_.Join();
}

// The consumer serves no one slot: the callback may call the library on any slot. Whatever
// handles those calls opened for this thread are given back as it ends.
void TADCContBufWorker::Start(const ThreadStartPermit& permit) { thread_.Start(permit, WorkerPin{}, [this] { Run(); }); }

void TADCContBufWorker::SignalEnd() {
  hKillSem.Release();
  hDataBufSem.Release();
}

void TADCContBufWorker::MarkEnded() {
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    ended_ = true;
  }
  endedCv_.notify_all();
}

void TADCContBufWorker::WaitEnded() {
  std::unique_lock<std::mutex> lock(endMutex_);
  endedCv_.wait(lock, [this] { return ended_; });
}

PContBuf TADCContBufWorker::GetBlankBuf(uint32_t flags) {
  if (hBlankBufSem.TryAcquire()) {
    std::lock_guard<std::mutex> lock(hBufMutex);
    if (!blanks_.empty()) {
      PContBuf buf = blanks_.back();
      blanks_.pop_back();
      buf->BufState = bsAccessing;
      buf->Flags = flags;
      return buf;
    }
  }
  // The board must not wait for the callback: the pool grows instead. The buffer is made
  // outside the lock, which the consumer may want meanwhile.
  auto added = std::make_unique<TContBuf>(BytesPerBuf_);
  added->Flags = flags | VORTAQ_CONT_ADDED_BUFFER;
  std::lock_guard<std::mutex> lock(hBufMutex);
  BufBuf.push_back(std::move(added));
  // Room for every buffer on the blank list, so that returning one never allocates.
  blanks_.reserve(BufBuf.size());
  return BufBuf.back().get();
}

void TADCContBufWorker::PutBlankBuf(PContBuf buf) {
  std::lock_guard<std::mutex> lock(hBufMutex);
  buf->BufState = bsBlank;
  blanks_.push_back(buf);
  // Counted in the same step: a producer that found the count 0 while the buffer was already on
  // the list would grow the pool for nothing.
  hBlankBufSem.Release();
}

void TADCContBufWorker::PutDataBuf(PContBuf buf) {
  {
    std::lock_guard<std::mutex> lock(hBufMutex);
    buf->BufState = bsGotData;
    buf->Index = NextIndexIn;
    NextIndexIn = NextNumber(NextIndexIn);
    filled_.push_back(buf);
  }
  hDataBufSem.Release();
}

PContBuf TADCContBufWorker::GetDataBuf() {
  for (;;) {
    hDataBufSem.Acquire();
    {
      std::lock_guard<std::mutex> lock(hBufMutex);
      if (!filled_.empty() && filled_.front()->Index == NextIndexOut) {
        PContBuf buf = filled_.front();
        filled_.pop_front();
        buf->BufState = bsAccessing;
        NextIndexOut = NextNumber(NextIndexOut);
        return buf;
      }
    }
    // The end signal counts only once nothing with the next number waits: everything queued
    // before it is delivered first.
    if (hKillSem.TryAcquire()) return nullptr;
  }
}

void TADCContBufWorker::GetDebugStats(uint32_t& blanks, uint32_t& accessings, uint32_t& gotDatas) {
  std::lock_guard<std::mutex> lock(hBufMutex);
  blanks = static_cast<uint32_t>(blanks_.size());
  gotDatas = static_cast<uint32_t>(filled_.size());
  accessings = static_cast<uint32_t>(BufBuf.size()) - blanks - gotDatas;
}

namespace {
// Set when the process begins to end: from then on no acquisition calls the application, whose
// own objects may be going.
std::atomic<bool> g_callbacksEnded{false};
}  // namespace

void EndCallbacks() { g_callbacksEnded.store(true); }

bool TADCContBufWorker::Delivering() const { return !abandoned_.load() && !g_callbacksEnded.load(); }

void TADCContBufWorker::Deliver(const TContBuf& buf) {
  if (delivery_.ring) {
    delivery_.ring->Write(buf.ADBuf.data(), buf.UsedSize);
    return;
  }
  if (delivery_.Callback == nullptr) return;
  // Whatever the callback raises is the caller's: the buffer goes back and delivery goes on.
  try {
    auto* words = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(buf.ADBuf.data()));
    delivery_.Callback(words, buf.UsedSize, buf.Flags, delivery_.CallbackContext);
  } catch (...) {
  }
}

void TADCContBufWorker::DeliverEnd() {
  // The ring's reader learns of the end also when the application is not called any more.
  if (delivery_.ring) {
    delivery_.ring->MarkEnded();
    return;
  }
  if (delivery_.Callback == nullptr || !Delivering()) return;
  try {
    delivery_.Callback(nullptr, 0, VORTAQ_CONT_END_CALL, delivery_.CallbackContext);
  } catch (...) {
  }
}

void TADCContBufWorker::Run() {
  try {
    while (PContBuf buf = GetDataBuf()) {
      if (Delivering()) Deliver(*buf);
      PutBlankBuf(buf);
    }
  } catch (...) {
    // The pool's bookkeeping failed (no memory): the stream can deliver nothing more.
  }
  DeliverEnd();
}

// ---- the producer

TADCContAcqWorker::TADCContAcqWorker(const WorkerPin& pin, std::shared_ptr<TADCContBufWorker> consumer,
                                     std::optional<Divisors> clock)
    : DI(pin.slot),
      TargetPipe(pipe::kIn86),
      bCounterControl(clock.has_value()),
      DivisorA(clock ? clock->A : 0),
      DivisorB(clock ? clock->B : 0),
      pin_(pin),
      MyBufThread(std::move(consumer)) {}

TADCContAcqWorker::~TADCContAcqWorker() {
  Stop();
  Join();
}

void TADCContAcqWorker::Start(const ThreadStartPermit& permit) { thread_.Start(permit, pin_, [this] { Run(); }); }

void TADCContAcqWorker::WaitStarted() {
  std::unique_lock<std::mutex> lock(startMutex_);
  startCv_.wait(lock, [this] { return started_; });
}

void TADCContAcqWorker::MarkStarted() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    started_ = true;
  }
  startCv_.notify_all();
}

void TADCContAcqWorker::Stop() {
  terminated_.store(true);
  canceller_.CancelAndWait();
}

void TADCContAcqWorker::Join() { thread_.Join(); }

void TADCContAcqWorker::SetContError(Status status) {
  IOStatus_.store(status, std::memory_order_release);
  MyBufThread->SignalEnd();
}

void TADCContAcqWorker::FailAndStop(Status status) {
  IOStatus_.store(status, std::memory_order_release);
  // The board is told to stop before the consumer learns of the failure, so that an
  // application that ends the stream on the end call finds the producer done with the slot.
  StopBoard();
  MyBufThread->SignalEnd();
}

// Neither request's status is looked at: a board that did not start shows in the first
// transfer, and one that did not stop is started anew by the next start.
void TADCContAcqWorker::StartBoard() {
  if (bCounterControl)
    (void)ControlWrite(DI, request::kADCClockedStart, DivisorA, DivisorB, 0, nullptr, Memory::Library);
  else
    (void)ControlWrite(DI, request::kADCAcquire, 0, 0, sizeof kStartCommand, kStartCommand, Memory::Library);
}

void TADCContAcqWorker::StopBoard() {
  (void)ControlWrite(DI, request::kADCAcquire, 0, 0, sizeof kStopCommand, kStopCommand, Memory::Library);
}

void TADCContAcqWorker::Run() {
  platform::SetCurrentThreadTimeCritical();
  IOStatus_.store(ERROR_SUCCESS);
  const Status fault = Entry([&]() -> Status {
    StartBoard();
    MarkStarted();
    const uint32_t size = MyBufThread->BytesPerBuf();
    while (!terminated_.load()) {
      PContBuf buf = MyBufThread->GetBlankBuf(VORTAQ_CONT_POOL_BUFFER);
      buf->UsedSize = 0;
      uint32_t got = 0;
      const Status read = BulkInNoOpen(DI, TargetPipe, buf->ADBuf.data(), size, got, &canceller_);
      if (read != ERROR_SUCCESS) {
        MyBufThread->PutBlankBuf(buf);
        if (terminated_.load()) break;  // the end cancelled the read: the usual stop follows
        FailAndStop(read);
        return ERROR_SUCCESS;
      }
      buf->UsedSize = got;
      if (got > 0)
        MyBufThread->PutDataBuf(buf);
      else
        MyBufThread->PutBlankBuf(buf);
    }
    StopBoard();
    // The board is asked what it still holds, as its stop sequence expects. Those bytes are not
    // read: the end has cancelled this stream's reads, and they would arrive after the
    // consumer's end call, after which nothing is delivered.
    uint8_t left[kBytesLeftReply] = {};
    uint32_t replySize = sizeof left;
    const Status status = ControlRead(DI, request::kADCAcquire, 0, 0, replySize, left, Memory::Library);
    if (status != ERROR_SUCCESS) SetContError(status);
    return ERROR_SUCCESS;
  });
  if (fault != ERROR_SUCCESS) SetContError(fault);
  MarkStarted();  // the handshake also ends when the run ended before the board was started
}

// ---- start and end

Status ContinuousBusy(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
  return AcquisitionRunning(dev) ? ERROR_TOO_MANY_OPEN_FILES : ERROR_SUCCESS;
}

namespace {

// The three parts of one acquisition, as an ender holds them.
struct Acquisition {
  std::shared_ptr<TADCContAcqWorker> producer;
  std::shared_ptr<TADCContBufWorker> consumer;
  std::shared_ptr<TRingAcqData> ring;
};

// Shares of the slot's acquisition; the caller holds the slot's ADCCaptureLock.
Acquisition SharesOf(const TDeviceData& dev) {
  return {dev.ADCContAcqWorker, dev.ADCContBufWorker, dev.pRingAcqData};
}

// The slot lets go of an acquisition that has been ended, unless a new one took its place.
void LetGoOf(TDeviceData& dev, const Acquisition& acquisition) {
  std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
  if (dev.ADCContBufWorker != acquisition.consumer) return;
  dev.ADCContAcqWorker.reset();
  dev.ADCContBufWorker.reset();
  dev.pRingAcqData.reset();
}

// Ends an acquisition whose end the caller has claimed. The producer is stopped and joined
// first: the read under way completes (its buffer is queued) or is cancelled, and the board is
// told to stop. Then the consumer delivers everything queued (nothing when `silently`) and makes
// its end call (none when `silently`); a reader of the ring, woken by the end, has left. Only then
// does the slot let go of the acquisition, and the enders that met the claim go on.
void EndAcquisition(uint32_t slot, const Acquisition& acquisition, bool silently) {
  if (silently) acquisition.consumer->Abandon();
  acquisition.producer->Stop();
  acquisition.producer->Join();
  acquisition.consumer->SignalEnd();
  acquisition.consumer->Join();
  if (acquisition.ring) acquisition.ring->WaitUntilNoReader();
  LetGoOf(Slot(slot), acquisition);
  acquisition.consumer->MarkEnded();
}

}  // namespace

Status StartContinuous(uint32_t slot, ContinuousSetup setup) {
  TDeviceData& dev = Slot(slot);
  std::shared_ptr<TADCContAcqWorker> producer;
  std::shared_ptr<TADCWorker> finishedCapture;
  {
    const ThreadStartPermit permit;
    if (!permit.Granted()) return ERROR_OPERATION_ABORTED;
    // The callback is not called once the process has begun to end: the threads are stopped
    // before the exit handlers the application registered until its first acquisition start run.
    StopWorkersAtExitBeforeTheApplicationsHandlers();
    // Everything is made before anything is stored: a start that fails leaves the slot as it was.
    std::shared_ptr<TRingAcqData> ring = setup.delivery.ring;
    auto consumer = std::make_shared<TADCContBufWorker>(setup.bytesPerBuf, setup.baseBufCount, setup.delivery);
    producer = std::make_shared<TADCContAcqWorker>(WorkerPin::Of(slot), consumer, setup.clock);
    std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
    if (AcquisitionRunning(dev)) return ERROR_TOO_MANY_OPEN_FILES;
    // A thread that cannot be made throws: the workers made so far end with their last shares.
    consumer->Start(permit);
    producer->Start(permit);
    dev.ADCContBufWorker = consumer;
    dev.ADCContAcqWorker = producer;
    dev.pRingAcqData = std::move(ring);
    // A finished capture's worker goes now (its thread has ended; its last share joins it,
    // outside the lock).
    if (dev.ADCWorker && !dev.ADCWorker->Running()) finishedCapture = std::move(dev.ADCWorker);
  }
  producer->WaitStarted();
  return ERROR_SUCCESS;
}

Status EndContinuous(uint32_t slot, Status& ioStatus) {
  TDeviceData& dev = Slot(slot);
  Acquisition acquisition;
  bool claimed = false;
  {
    std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
    if (!dev.ADCContBufWorker) return ERROR_HANDLE_EOF;
    if (dev.ADCContBufWorker->OnItsThread()) return ERROR_TOO_MANY_OPEN_FILES;
    acquisition = SharesOf(dev);
    if (!acquisition.consumer->EndClaimed()) {
      acquisition.consumer->ClaimEnd();
      claimed = true;
      // Taken before the producer is told to stop: a failure of the stop sequence is not reported.
      ioStatus = acquisition.producer->IOStatus();
    }
  }
  if (!claimed) {
    // Another ender is ending it: it is over when that end is, and there was nothing to end here.
    acquisition.consumer->WaitEnded();
    return ERROR_HANDLE_EOF;
  }
  EndAcquisition(slot, acquisition, false);
  return ERROR_SUCCESS;
}

void StopAcquisition(uint32_t slot, WorkerStop stop) {
  TDeviceData& dev = Slot(slot);
  const bool exiting = stop == WorkerStop::Exit;
  Acquisition acquisition;
  enum class Role { End, Wait, StopProducerOnly } role = Role::End;
  {
    std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
    if (!dev.ADCContBufWorker || !TakenBy(stop, dev.ADCContAcqWorker->Pin(), slot)) return;
    acquisition = SharesOf(dev);
    // At exit the application is not called again, also by an end that another thread runs.
    if (exiting) acquisition.consumer->Abandon();
    if (acquisition.consumer->OnItsThread()) {
      // A close from the acquisition's own callback cannot wait for the consumer it runs on: the
      // acquisition stays for its End. A callback that ends the process still has the producer
      // stopped, so that nothing reads the board while the process tears down.
      if (!exiting) return;
      role = Role::StopProducerOnly;
    } else if (acquisition.consumer->EndClaimed()) {
      role = Role::Wait;
    } else {
      acquisition.consumer->ClaimEnd();
    }
  }
  switch (role) {
    case Role::End:
      EndAcquisition(slot, acquisition, exiting);
      break;
    case Role::Wait:
      acquisition.consumer->WaitEnded();
      break;
    case Role::StopProducerOnly:
      acquisition.producer->Stop();
      acquisition.producer->Join();
      // The consumer's thread is this one, inside the exit it never returns from: the acquisition
      // is freed here (without waiting for that thread), not left to the end of the process.
      LetGoOf(dev, acquisition);
      break;
  }
}

}  // namespace vortaq

using namespace vortaq;

namespace {

// Resolve, open and the capability test of this family's exports.
Status OpenBulkConverter(uint32_t& DeviceIndex) { return OpenWithFeature(DeviceIndex, HasConverter); }

// The two callback starts. `pHz` is the clocked start's rate, null for the plain start.
Status StartCallbackAcquisition(uint32_t slot, uint32_t BufSize, uint32_t BaseBufCount, uint32_t Context,
                                PContCallback pCallback, bool clocked, double* pHz) {
  // Whole 512-byte packets, and at least one: a buffer without room would be read forever
  // without ever delivering anything.
  if (BufSize % 512 != 0 || BufSize == 0) return ERROR_INVALID_USER_BUFFER;
  if (const Status busy = ContinuousBusy(slot); busy != ERROR_SUCCESS) return busy;
  ContinuousSetup setup;
  setup.bytesPerBuf = BufSize;
  setup.baseBufCount = BaseBufCount;
  setup.delivery.Callback = pCallback;
  setup.delivery.CallbackContext = Context;
  if (clocked) {
    // Counter 1 of block 0 divides the root clock, counter 2 divides again and paces the
    // conversions. Their statuses are not looked at: the divisors travel with the start.
    CTR_8254Mode(slot, 0, 1, 2);
    CTR_8254Mode(slot, 0, 2, 3);
    if (pHz == nullptr) return ERROR_INTERNAL_ERROR;
    double hz = ReadCaller(pHz);
    TADCContAcqWorker::Divisors divisors;
    // No pair of counts gives the rate (not positive, not a number, too low): an internal
    // fault to this family, as it always was.
    if (FindClockDivisors(hz, divisors.A, divisors.B, Slot(slot).RootClock) != ERROR_SUCCESS)
      return ERROR_INTERNAL_ERROR;
    WriteCaller(pHz, hz);
    setup.clock = divisors;
  }
  return StartContinuous(slot, std::move(setup));
}

}  // namespace

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousCallbackStart(uint32_t DeviceIndex, uint32_t BufSize,
                                                                           uint32_t BaseBufCount, uint32_t Context,
                                                                           PContCallback pCallback) {
  return Entry([&] {
    const Status status = OpenBulkConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return StartCallbackAcquisition(DeviceIndex, BufSize, BaseBufCount, Context, pCallback, false, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousCallbackStartClocked(uint32_t DeviceIndex,
                                                                                  uint32_t BufSize,
                                                                                  uint32_t BaseBufCount,
                                                                                  uint32_t Context,
                                                                                  PContCallback pCallback,
                                                                                  double* pHz) {
  return Entry([&] {
    const Status status = OpenBulkConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return StartCallbackAcquisition(DeviceIndex, BufSize, BaseBufCount, Context, pCallback, true, pHz);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousEnd(uint32_t DeviceIndex, uint32_t* pIOStatus) {
  return Entry([&] {
    Status status = ResolveIndex(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    Status ioStatus = ERROR_SUCCESS;
    if ((status = OpenBulkConverter(DeviceIndex)) != ERROR_SUCCESS) {
      // A board removed while it streamed: its workers (whose transfers have failed) are still
      // ended and freed, and the call answers the removal.
      EndContinuous(DeviceIndex, ioStatus);
      return status;
    }
    if ((status = EndContinuous(DeviceIndex, ioStatus)) != ERROR_SUCCESS) return status;
    // Written last, so that a bad pointer cannot leave the acquisition running.
    if (pIOStatus != nullptr) WriteCaller(pIOStatus, ioStatus);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousDebug(uint32_t DeviceIndex, uint32_t* Blanks,
                                                                   uint32_t* Accessings, uint32_t* GotDatas) {
  return Entry([&] {
    const Status status = OpenBulkConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    uint32_t blanks = 0;
    uint32_t accessings = 0;
    uint32_t gotDatas = 0;
    {
      std::lock_guard<std::mutex> lock(dev.ADCCaptureLock);
      if (dev.ADCContAcqWorker == nullptr || dev.ADCContBufWorker == nullptr) return ERROR_HANDLE_EOF;
      dev.ADCContBufWorker->GetDebugStats(blanks, accessings, gotDatas);
    }
    WriteCaller(Blanks, blanks);
    WriteCaller(Accessings, accessings);
    WriteCaller(GotDatas, gotDatas);
    return ERROR_SUCCESS;
  });
}
