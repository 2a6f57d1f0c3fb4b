// Digital streaming: what the analog output over the digital stream uses besides the exports.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/device_table.h"
#include "core/status.h"

namespace vortaq {

// The slot's DIOStreamLock, held by whoever uses the digital stream's flags (see TDeviceData).
// The functions below take it as a proof that their caller holds it, so that one user can open
// the stream, move frames over it and close it again without anyone coming between.
using DigitalStreamLock = std::unique_lock<std::mutex>;
inline DigitalStreamLock LockDigitalStream(uint32_t slot) { return DigitalStreamLock(Slot(slot).DIOStreamLock); }

// DIO_StreamOpen and DIO_StreamClose after the resolve and the feature test.
Status OpenDigitalStream(uint32_t slot, bool read, const DigitalStreamLock& held);
Status CloseDigitalStream(uint32_t slot, const DigitalStreamLock& held);
// DIO_StreamFrame on a stream that the caller opened for writing and holds: `words` are only
// read.
Status WriteFrame(uint32_t slot, uint32_t points, const uint16_t* words, uint32_t* pBytesTransferred,
                  const DigitalStreamLock& held);

}  // namespace vortaq
