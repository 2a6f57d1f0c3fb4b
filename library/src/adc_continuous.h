// Continuous acquisition: a producer that reads pipe 0x86 into buffers of a pool and never
// waits for anyone, and a consumer that hands the filled buffers in production order to the
// caller's callback (or copies them into a ring, adc_ring.h). What the ring acquisition shares
// with the callback acquisition: the two workers, their pool, the start and the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/device_table.h"
#include "core/library_thread.h"
#include "core/status.h"
#include "core/transport.h"
#include "counting_semaphore.h"
#include "vortaq.h"

namespace vortaq {

struct TRingAcqData;

// The state of one pool buffer.
enum TBufState : uint8_t {
  bsBlank = 0,      // free, counted by the blank semaphore
  bsAccessing = 1,  // held by the producer or by the consumer
  bsGotData = 2,    // filled, waiting for delivery
};

// One pool buffer: the bytes exactly as pipe 0x86 delivered them.
struct TContBuf {
  explicit TContBuf(uint32_t bytes) : ADBuf(bytes) {}
  std::vector<uint8_t> ADBuf;  // its length stays the pool's buffer size
  TBufState BufState = bsAccessing;
  int32_t Index = 0;      // production number; numbers wrap and are only compared for equality
  uint32_t UsedSize = 0;  // bytes of the last transfer
  uint32_t Flags = 0;     // for the callback: VORTAQ_CONT_POOL_BUFFER or VORTAQ_CONT_ADDED_BUFFER
};
using PContBuf = TContBuf*;

class TADCContAcqWorker;

// The consumer and owner of the pool. Its thread waits for filled buffers and delivers them in
// production order; it ends after the end signal (the kill semaphore) once no filled buffer
// with the next number waits, with the end call.
//
// It also keeps the acquisition's end as its enders (End, a close or reload of the slot, the exit
// hook) see it: the first claims the end and ends the acquisition; one that comes meanwhile
// finds the claim and waits until the acquisition has ended, so that none of them returns while
// the callback may still be called.
//
// Locks: hBufMutex guards the pool (every buffer's state and number, the blank and filled
// lists, the production numbers). It is taken alone, only for bookkeeping, never during a
// transfer or a callback. The blank semaphore is released under it, together with the blank
// list it counts; the others after it. The claim is read and set under the slot's
// ADCCaptureLock; endMutex_ guards ended_ and is taken alone.
class TADCContBufWorker {
 public:
  // Where the buffers go: the caller's callback with its context, or a ring.
  struct Delivery {
    PContCallback Callback = nullptr;
    uint32_t CallbackContext = 0;
    std::shared_ptr<TRingAcqData> ring;
  };

  // A pool of `baseBufCount` blank buffers of `bytesPerBuf` bytes; the thread starts with Start.
  TADCContBufWorker(uint32_t bytesPerBuf, uint32_t baseBufCount, Delivery delivery);
  // Ends the thread (without the end call when it was never told to end) and frees the pool.
  ~TADCContBufWorker();
  TADCContBufWorker(const TADCContBufWorker&) = delete;
  TADCContBufWorker& operator=(const TADCContBufWorker&) = delete;

  void Start(const ThreadStartPermit& permit);
  // The calling thread is this consumer's: a callback that runs now.
  bool OnItsThread() const { return thread_.OnItsThread(); }
  // The end signal: the consumer delivers what is queued, makes the end call and ends.
  void SignalEnd();
  // From now on nothing more is delivered and no end call is made (the process is ending).
  void Abandon() { abandoned_.store(true); }
  void Join() { thread_.Join(); }

  // ---- the end, for its enders
  // Under the slot's ADCCaptureLock: whether an ender has claimed the end, and the claim.
  bool EndClaimed() const { return endClaimed_; }
  void ClaimEnd() { endClaimed_ = true; }
  // By the ender that claimed it, once both threads have ended and the slot has let go.
  void MarkEnded();
  // Returns once the acquisition has ended.
  void WaitEnded();

  // ---- the pool, for the producer
  // A blank buffer without waiting: one of the pool, or a new one (flag 4) when none is free.
  PContBuf GetBlankBuf(uint32_t flags);
  void PutBlankBuf(PContBuf buf);
  // Queues a filled buffer under the next production number.
  void PutDataBuf(PContBuf buf);

  void GetDebugStats(uint32_t& blanks, uint32_t& accessings, uint32_t& gotDatas);
  uint32_t BytesPerBuf() const { return BytesPerBuf_; }

 private:
  void Run();
  // Neither abandoned nor past the beginning of the process's end: the application is called.
  bool Delivering() const;
  // The next filled buffer in production order, or null once told to end.
  PContBuf GetDataBuf();
  void Deliver(const TContBuf& buf);
  void DeliverEnd();

  const uint32_t BytesPerBuf_;
  const Delivery delivery_;
  std::mutex hBufMutex;  // see the class comment
  CountingSemaphore hBlankBufSem;
  CountingSemaphore hDataBufSem;  // one count per filled buffer, plus one per end signal
  CountingSemaphore hKillSem;
  std::vector<std::unique_ptr<TContBuf>> BufBuf;  // the pool; it only grows
  std::vector<PContBuf> blanks_;    // the blank buffers, the last returned on top
  std::deque<PContBuf> filled_;     // the filled buffers in production order
  int32_t NextIndexIn = 0;
  int32_t NextIndexOut = 0;
  // A start that failed, or a stop at process exit: the thread delivers nothing more and ends
  // without the end call.
  std::atomic<bool> abandoned_{false};
  bool endClaimed_ = false;  // under the slot's ADCCaptureLock
  std::mutex endMutex_;      // guards ended_; taken alone
  std::condition_variable endedCv_;
  bool ended_ = false;
  LibraryThread thread_;
};

// The producer: starts the board, reads pipe 0x86 into blank buffers and queues them, never
// waiting for the consumer; ends at its first failed transfer (the consumer is told, and
// delivers what is queued) or when stopped, with the stop command and the bytes-left query.
class TADCContAcqWorker {
 public:
  // The two divisors of a clocked start (request 0xC5); none: the start command.
  struct Divisors {
    uint16_t A = 0;
    uint16_t B = 0;
  };

  TADCContAcqWorker(const WorkerPin& pin, std::shared_ptr<TADCContBufWorker> consumer,
                    std::optional<Divisors> clock);
  ~TADCContAcqWorker();  // Stop, then the thread is joined
  TADCContAcqWorker(const TADCContAcqWorker&) = delete;
  TADCContAcqWorker& operator=(const TADCContAcqWorker&) = delete;

  void Start(const ThreadStartPermit& permit);
  // The start handshake: returns once the board was told to start or the thread has ended.
  void WaitStarted();
  // Sets the terminate flag and cancels the read under way and every later one, so that a
  // board that stopped sending does not hold the producer.
  void Stop();
  void Join();
  // 0, or the status of the transfer failure that ended the producer.
  Status IOStatus() const { return IOStatus_.load(std::memory_order_acquire); }
  const WorkerPin& Pin() const { return pin_; }

  const uint32_t DI;
  const uint32_t TargetPipe;
  const bool bCounterControl;
  const uint16_t DivisorA;
  const uint16_t DivisorB;

 private:
  void Run();
  void StartBoard();
  void StopBoard();
  // Records the status and tells the consumer, which delivers what is queued and ends.
  void SetContError(Status status);
  // SetContError after a failed transfer, with the stop command in between.
  void FailAndStop(Status status);
  void MarkStarted();

  std::atomic<Status> IOStatus_{ERROR_SUCCESS};
  const WorkerPin pin_;
  const std::shared_ptr<TADCContBufWorker> MyBufThread;
  std::atomic<bool> terminated_{false};
  TransferCanceller canceller_;  // the reads of pipe 0x86
  std::mutex startMutex_;  // guards started_ (the start event); taken alone
  std::condition_variable startCv_;
  bool started_ = false;
  LibraryThread thread_;
};

// What a start sets up besides the slot: the pool, where the buffers go and how the board
// starts.
struct ContinuousSetup {
  uint32_t bytesPerBuf = 0;
  uint32_t baseBufCount = 0;
  TADCContBufWorker::Delivery delivery;
  std::optional<TADCContAcqWorker::Divisors> clock;
};

// 4 while a single-shot capture reads or a continuous acquisition is set in the slot.
Status ContinuousBusy(uint32_t slot);

// Creates the pool and both workers, stores them in the slot (with the ring) and starts them;
// returns once the producer has told the board to start. 4 when an acquisition runs, 1359 when
// something cannot be made, 995 once the process has begun to end, and then nothing is left in
// the slot. A finished capture worker
// in the slot is released.
Status StartContinuous(uint32_t slot, ContinuousSetup setup);

// Ends the acquisition of a slot (both workers and the ring), whatever the board's state: 38
// when none is set, also when another ender (a close or reload of the slot, another End) was
// ending it, whose end it then waits for; 4, and nothing done, from the acquisition's own
// callback, which the end would wait for. `ioStatus` receives the producer's failure status,
// taken before it stops. After it returns, the callback is not called any more.
Status EndContinuous(uint32_t slot, Status& ioStatus);

}  // namespace vortaq
