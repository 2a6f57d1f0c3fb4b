// The CyUSB driver model: DeviceIoControl on a board's file handle.
//
// The driver reads the 38-byte SINGLE_TRANSFER header itself, field by field, and refuses what
// a driver must refuse, so that the header the library builds is checked by a second reader.
#include <array>

#include "platform/sim/errors.h"
#include "platform/sim/internal.h"

namespace vortaq::platform {

namespace {

using sim::Fail;

constexpr uint32_t kControlTransferCode = 0x220020;  // IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER
constexpr uint32_t kNonEp0DirectCode = 0x22004B;     // IOCTL_ADAPT_SEND_NON_EP0_DIRECT
constexpr uint32_t kHeaderSize = 38;

// SINGLE_TRANSFER, packed and little-endian.
struct SingleTransfer {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  uint8_t ucEndpointAddress;
  uint32_t bufferOffset;
  uint32_t bufferLength;
};

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Read32(const uint8_t* p) { return Read16(p) | static_cast<uint32_t>(Read16(p + 2)) << 16; }

SingleTransfer ParseHeader(const uint8_t* h) {
  return {h[0], h[1], Read16(h + 2), Read16(h + 4), Read16(h + 6), h[13], Read32(h + 30), Read32(h + 34)};
}

// Writes the byte count the driver returns; on a failed transfer the count is 0.
void Report(uint32_t* returned, uint32_t count) { CopyToCaller(returned, &count, sizeof count); }

bool ControlTransfer(sim::SimHandle& handle, void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned) {
  if (inSize != outSize || inSize < kHeaderSize) return Fail(sim::ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> buffer(inSize);
  if (!CopyFromCaller(buffer.data(), in, inSize)) return Fail(sim::ERROR_NOACCESS);
  const SingleTransfer header = ParseHeader(buffer.data());
  if (header.bufferOffset != kHeaderSize || header.bufferLength != header.wLength ||
      uint64_t{kHeaderSize} + header.wLength != inSize)
    return Fail(sim::ERROR_INVALID_PARAMETER);
  if (!sim::ProbeCallerWritable(out, outSize)) return Fail(sim::ERROR_NOACCESS);

  sim::TransferRequest request;
  request.kind = sim::LogEntry::Kind::Control;
  request.cyusb = true;
  request.setup = {header.bmRequestType, header.bRequest, header.wValue, header.wIndex, header.wLength};
  request.wanted = header.wLength;
  if (!request.setup.In()) request.out = std::span<const uint8_t>(buffer).subspan(kHeaderSize);
  sim::TransferResult result = sim::RunTransfer(handle, request);
  if (!result.ok) {
    Report(returned, 0);
    return Fail(result.error);
  }
  // The driver hands back its header followed by the data stage it received.
  buffer.resize(kHeaderSize);
  buffer.insert(buffer.end(), result.in.begin(), result.in.end());
  if (!CopyToCaller(out, buffer.data(), buffer.size())) return Fail(sim::ERROR_NOACCESS);
  Report(returned, kHeaderSize + result.reported);
  return true;
}

bool NonEp0Transfer(sim::SimHandle& handle, void* in, uint32_t inSize, void* out, uint32_t outSize,
                    uint32_t* returned) {
  if (inSize < kHeaderSize) return Fail(sim::ERROR_INVALID_PARAMETER);
  std::array<uint8_t, kHeaderSize> header;
  if (!CopyFromCaller(header.data(), in, kHeaderSize)) return Fail(sim::ERROR_NOACCESS);
  uint32_t moved = 0;
  if (!sim::BulkThrough(handle, true, ParseHeader(header.data()).ucEndpointAddress, out, outSize, moved)) {
    Report(returned, 0);
    return false;
  }
  Report(returned, moved);
  return true;
}

}  // namespace

bool DeviceIoControl(Handle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned) {
  std::shared_ptr<sim::SimHandle> handle = sim::Bus::Get().impl().Find(h);
  if (!handle || handle->kind != sim::SimHandle::Kind::File) return Fail(sim::ERROR_INVALID_HANDLE);
  // The WinUSB driver knows none of the CyUSB codes.
  if (handle->board->Config().driver == sim::Driver::WinUSB) return Fail(sim::ERROR_INVALID_FUNCTION);
  if (code != kControlTransferCode && code != kNonEp0DirectCode) return Fail(sim::ERROR_INVALID_FUNCTION);
  // Without an overlapped structure the count is required; a bad one fails before anything moves.
  if (returned == nullptr || !sim::ProbeCallerWritable(returned, sizeof *returned))
    return Fail(sim::ERROR_NOACCESS);
  return code == kControlTransferCode ? ControlTransfer(*handle, in, inSize, out, outSize, returned)
                                      : NonEp0Transfer(*handle, in, inSize, out, outSize, returned);
}

}  // namespace vortaq::platform
