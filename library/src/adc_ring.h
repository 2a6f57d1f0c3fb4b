// The ring of a ring acquisition: the consumer of the continuous acquisition copies every
// filled buffer into it, and ADC_ReadData takes whole scans out of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "counting_semaphore.h"

namespace vortaq {

// A single-writer, single-reader ring of 16-bit sample words without a lock: the writer copies
// the words, then publishes iNextWrite; the reader reads iNextWrite before it copies and
// publishes iNextRead after copying. The writer never looks at iNextRead: it holds at most
// L - 1 waiting words, and a reader that lags that far loses the oldest ones (the words are
// copied as relaxed atomics, so such a reader meets overwritten words, not a data race).
struct TRingAcqData {
  explicit TRingAcqData(uint32_t words);

  // RingCallback: appends the words of one filled buffer (odd bytes dropped) and wakes the
  // reader. A buffer is never larger than the ring.
  void Write(const uint8_t* bytes, uint32_t size);
  // The stream has ended: no more words come. Wakes the reader.
  void MarkEnded();
  bool Ended() const { return bEnded.load(std::memory_order_acquire); }

  // The waiting words W, 0 to L - 1.
  uint32_t FillCount() const;
  // Takes `count` waiting words (count <= FillCount()).
  void CopyOut(uint16_t* to, uint32_t count);

  // ADC_ReadData calls inside: the end of the acquisition, which marks the stream ended and so
  // wakes a waiting reader, waits for them to leave before the ring goes.
  void EnterReader();
  void LeaveReader();
  void WaitUntilNoReader();
  uint32_t Readers();

  const uint32_t L;  // the ring's length in words
  const std::unique_ptr<uint16_t[]> RingBuffer;
  std::atomic<uint32_t> iNextRead{0};
  std::atomic<uint32_t> iNextWrite{0};
  // Released after every write (maximum count 1): only tells a waiting reader that words came,
  // or that the stream ended, since it last looked.
  CountingSemaphore hSem{0, 1};
  std::atomic<bool> bEnded{false};

 private:
  std::mutex readersMutex_;  // guards readers_; taken alone
  std::condition_variable readersLeft_;
  uint32_t readers_ = 0;
};

}  // namespace vortaq
