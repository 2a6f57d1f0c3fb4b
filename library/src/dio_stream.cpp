// Digital streaming: a stream of 16-bit points over the bulk pipes, opened for reading (pipe
// 0x86) or writing (pipe 0x02), its two oscillator clocks, and the board-wide stream controls
// (FIFO clears, the stream status word, the block size that cuts long bulk transfers).
//
// The application orders the open, frame and close calls of a slot's stream, but the immediate
// analog outputs of the board whose analog output runs over the stream open and close it from
// any thread: the stream's flags are read and changed under the slot's DIOStreamLock.
#include "dio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "rounding.h"
#include "core/transport.h"
#include "oscillator.h"
#include "text.h"
#include "vortaq.h"

namespace vortaq {

namespace {
constexpr double kOscBaseHz = 1039.0;      // word 0: octave 0, DAC 0
constexpr double kOscOctaveHz = 2078.0;    // 2^OCT x 2078 / (2 - DAC/1024)
constexpr double kOctavesPerDecade = 3.322;  // a little above 1 / log10(2)
}  // namespace

Status OscWordFromHz(double& hz, uint16_t& word) {
  if (!std::isfinite(hz) || !(hz > 0.0)) return ERROR_INVALID_PARAMETER;
  // The DAC field rounds half to even, and the logarithm and divisions round to nearest,
  // whatever rounding mode the calling application set.
  NearestRoundingScope rounding;
  const double wanted = std::min(hz, kOscMaxHz);
  // Just below 1039 x 2^OCT the factor puts the octave one higher; DAC then rounds to 0.
  // Frequencies so small that the logarithm runs off to -infinity also fail the test.
  const double octave = std::floor(std::log10(wanted / kOscBaseHz) * kOctavesPerDecade);
  int oct = 0;
  int dac = 0;
  if (octave >= 0.0) {
    oct = static_cast<int>(octave);
    dac = static_cast<int>(std::nearbyint(2048.0 - std::ldexp(kOscOctaveHz, oct + 10) / wanted));
    // Just under 2078 x 2^OCT the DAC field rounds up to 1024, which it cannot hold: the chip
    // makes that frequency with the next octave and DAC 0.
    if (dac >= 1024) {
      ++oct;
      dac = 0;
    }
  }
  hz = std::ldexp(kOscOctaveHz, oct) / (2.0 - dac / 1024.0);
  word = Swap16(static_cast<uint16_t>((oct << 12) | (dac << 2)));
  return ERROR_SUCCESS;
}

namespace {

// The largest block: 0x1F00000 points (62 MB chunks on the digital stream).
constexpr uint32_t kMaxStreamingBlockSize = 0x1F00000;
// The most points whose byte count fits the caller's 32-bit count.
constexpr uint32_t kMaxFramePoints = 0x7FFFFFFF;

constexpr uint8_t kOpenReadStream = request::kADCAcquire;       // 0xBC
constexpr uint8_t kOpenWriteStream = request::kCalBlockAddress;  // 0xBB

struct FifoClear {
  uint32_t method;
  uint8_t request;
};
constexpr FifoClear kFifoClears[] = {{0, 0x35}, {1, 0x34}, {5, 0x38}, {86, 0x36}};

Status OpenWithStream(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.bDIOStream; });
}

Status OpenWithFifoControl(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.bClearFIFO; });
}

// One chunk straight between the stream's pipe and the caller's frame.
Status MoveChunk(uint32_t slot, bool read, std::uintptr_t at, uint32_t size, uint32_t& done) {
  void* p = reinterpret_cast<void*>(at);
  return read ? BulkInNoOpen(slot, pipe::kIn86, p, size, done) : BulkOutNoOpen(slot, pipe::kOut, p, size, done);
}

// The tests of a frame on the slot's stream, with the stream's lock held: 2 while it is closed,
// 87 for no points or more than the byte count can tell.
Status CheckFrame(uint32_t slot, uint32_t points, const DigitalStreamLock& /*held*/) {
  if (!Slot(slot).bDIOOpen) return ERROR_FILE_NOT_FOUND;
  // A larger frame would be moved with a byte count that wraps and tells the caller too little
  // moved: it is refused before anything moves.
  if (points == 0 || points > kMaxFramePoints) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// The frame at `at` in chunks of StreamingBlockSize points, in the stream's direction `read`.
// Every chunk but the last must move in full: one that does not answers 38, also when its
// transfer failed (a board that went away is marked removed all the same). The count at
// pBytesTransferred follows each chunk, so it holds what moved when a chunk fails or a fault
// ends the call.
Status MoveFrame(uint32_t slot, bool read, std::uintptr_t at, uint32_t points, uint32_t* pBytesTransferred) {
  const uint32_t block = Slot(slot).StreamingBlockSize;  // never 0: set at every open, 0 refused
  uint32_t total = 0;
  auto count = [&](uint32_t done) {
    total += done;
    WriteCaller(pBytesTransferred, total);
  };
  while (points > block) {
    const uint32_t size = 2 * block;
    uint32_t done = 0;
    MoveChunk(slot, read, at, size, done);
    count(done);
    if (done < size) return ERROR_HANDLE_EOF;
    at += size;
    points -= block;
  }
  // The last chunk is not tested for a short count: the caller sees it in the byte count.
  uint32_t done = 0;
  const Status status = MoveChunk(slot, read, at, 2 * points, done);
  if (status == ERROR_SUCCESS) count(done);
  return status;
}

uint32_t RoundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

Status OpenDigitalStream(uint32_t slot, bool read, const DigitalStreamLock& /*held*/) {
  TDeviceData& dev = Slot(slot);
  if (dev.bDIOOpen) return ERROR_TOO_MANY_OPEN_FILES;
  dev.bDIORead = read;
  // Analog output over the digital stream needs no request to open it.
  Status status = ERROR_SUCCESS;
  if (!dev.bDACDIOStream) status = ControlWrite(slot, read ? kOpenReadStream : kOpenWriteStream, 0, 0, 0, nullptr);
  if (status == ERROR_SUCCESS) dev.bDIOOpen = true;
  return status;
}

Status WriteFrame(uint32_t slot, uint32_t points, const uint16_t* words, uint32_t* pBytesTransferred,
                  const DigitalStreamLock& held) {
  const Status status = CheckFrame(slot, points, held);
  if (status != ERROR_SUCCESS) return status;
  return MoveFrame(slot, false, reinterpret_cast<std::uintptr_t>(words), points, pBytesTransferred);
}

Status CloseDigitalStream(uint32_t slot, const DigitalStreamLock& /*held*/) {
  TDeviceData& dev = Slot(slot);
  if (!dev.bDIOOpen) return ERROR_FILE_NOT_FOUND;
  dev.bDIOOpen = false;
  return ERROR_SUCCESS;
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamOpen(uint32_t DeviceIndex, uint32_t bIsRead) {
  return Entry([&] {
    const Status status = OpenWithStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return OpenDigitalStream(DeviceIndex, bIsRead != 0, LockDigitalStream(DeviceIndex));
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamClose(uint32_t DeviceIndex) {
  return Entry([&] {
    const Status status = OpenWithStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return CloseDigitalStream(DeviceIndex, LockDigitalStream(DeviceIndex));
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                                           uint16_t* pFrameData, uint32_t* pBytesTransferred) {
  return Entry([&] {
    WriteCaller<uint32_t>(pBytesTransferred, 0);
    Status status = OpenWithStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    bool read = false;
    {
      const DigitalStreamLock held = LockDigitalStream(DeviceIndex);
      if ((status = CheckFrame(DeviceIndex, FramePoints, held)) != ERROR_SUCCESS) return status;
      read = Slot(DeviceIndex).bDIORead;
    }
    // The chunks move without the lock: a read waits for the board as long as it takes, and the
    // board's immediate analog outputs must not wait behind it to learn that the stream is busy.
    return MoveFrame(DeviceIndex, read, reinterpret_cast<std::uintptr_t>(pFrameData), FramePoints, pBytesTransferred);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamSetClocks(uint32_t DeviceIndex, double* pReadClockHz,
                                                               double* pWriteClockHz) {
  return Entry([&] {
    Status status = OpenWithStream(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    double readHz = ReadCaller(pReadClockHz);
    double writeHz = ReadCaller(pWriteClockHz);
    // 0 Hz stops a clock: the flags tell the board, the word is 0 and the value stays 0.
    const auto flags = static_cast<uint8_t>((writeHz == 0.0 ? 1 : 0) | (readHz == 0.0 ? 2 : 0));
    uint16_t writeWord = 0;
    uint16_t readWord = 0;
    // Both frequencies are checked before either is written back or anything is sent.
    if (writeHz != 0.0 && (status = OscWordFromHz(writeHz, writeWord)) != ERROR_SUCCESS) return status;
    if (readHz != 0.0 && (status = OscWordFromHz(readHz, readWord)) != ERROR_SUCCESS) return status;
    if (writeHz != 0.0) WriteCaller(pWriteClockHz, writeHz);
    if (readHz != 0.0) WriteCaller(pReadClockHz, readHz);
    // The words are already swapped: their low bytes are the high bytes of the chip's words.
    const uint8_t block[5] = {flags, static_cast<uint8_t>(writeWord), static_cast<uint8_t>(writeWord >> 8),
                              static_cast<uint8_t>(readWord), static_cast<uint8_t>(readWord >> 8)};
    return VendorWrite(DeviceIndex, request::kStreamClock, 0, 0, sizeof block, block, Memory::Library);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_ClearFIFO(uint32_t DeviceIndex, uint32_t Method) {
  return Entry([&] {
    const Status status = OpenWithFifoControl(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const auto clear = std::find_if(std::begin(kFifoClears), std::end(kFifoClears),
                                    [&](const FifoClear& c) { return c.method == Method; });
    if (clear == std::end(kFifoClears)) return ERROR_INVALID_PARAMETER;
    return VendorWrite(DeviceIndex, clear->request, 0, 0, 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_GetStreamStatus(uint32_t DeviceIndex, uint32_t* pStatus) {
  return Entry([&] {
    Status status = OpenWithFifoControl(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    uint8_t reply[4] = {};
    if ((status = VendorReadExact(DeviceIndex, request::kStreamStatus, 0, 0, sizeof reply, reply, Memory::Library)) !=
        ERROR_SUCCESS)
      return status;
    const uint32_t value = reply[0] | (uint32_t{reply[1]} << 8) | (uint32_t{reply[2]} << 16) |
                           (uint32_t{reply[3]} << 24);
    WriteCaller(pStatus, value);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SetStreamingBlockSize(uint32_t DeviceIndex, uint32_t BlockSize) {
  return Entry([&] {
    const Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    TDeviceData& dev = Slot(DeviceIndex);
    if (!dev.bDIOStream && !dev.bADCBulk) return ERROR_BAD_TOKEN_TYPE;
    if (BlockSize == 0 || BlockSize > kMaxStreamingBlockSize) return ERROR_INVALID_PARAMETER;
    // Chunks of whole 512-byte bulk packets: 512 bytes of analog reads, 256 points of the stream.
    if (dev.bADCBulk) BlockSize = RoundUp(BlockSize, 512);
    if (dev.bDIOStream) BlockSize = RoundUp(BlockSize, 256);
    dev.StreamingBlockSize = BlockSize;
    return ERROR_SUCCESS;
  });
}
