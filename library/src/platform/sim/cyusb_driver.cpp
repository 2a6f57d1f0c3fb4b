// The CyUSB driver model: DeviceIoControl on a board's file handle.
//
// The driver reads the 38-byte SINGLE_TRANSFER header itself, field by field, and refuses (87)
// every header that is not well formed, so that the header the library builds is checked by a
// second reader: a control transfer names the default pipe, carries a time-out and leaves the
// reserved byte, the status and the isochronous fields 0; a bulk transfer names one of the
// board's bulk pipes and nothing else. The time-out is the driver's limit, in seconds, on how
// long a transfer waits; a bulk transfer without one waits like the board does.
//
// The buffers come from the library itself (the control request it builds, its byte count), so
// they are copied plainly; only a bulk transfer's data buffer, which an application hands down
// as it is, is checked the way the kernel probes it.
#include <array>
#include <cstring>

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
  uint32_t ulTimeOut;  // seconds
  uint8_t reserved;
  uint8_t ucEndpointAddress;
  uint32_t ntStatus;
  uint32_t usbdStatus;
  uint32_t isoPacketOffset;
  uint32_t isoPacketLength;
  uint32_t bufferOffset;
  uint32_t bufferLength;
};

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Read32(const uint8_t* p) { return Read16(p) | static_cast<uint32_t>(Read16(p + 2)) << 16; }

SingleTransfer ParseHeader(const uint8_t* h) {
  return {h[0],          h[1],          Read16(h + 2),  Read16(h + 4),  Read16(h + 6),  Read32(h + 8),  h[12],
          h[13],         Read32(h + 14), Read32(h + 18), Read32(h + 22), Read32(h + 26), Read32(h + 30), Read32(h + 34)};
}

bool StatusAndIsoFieldsClear(const SingleTransfer& t) {
  return t.reserved == 0 && t.ntStatus == 0 && t.usbdStatus == 0 && t.isoPacketOffset == 0 && t.isoPacketLength == 0;
}

uint32_t TimeoutMs(const SingleTransfer& t) { return t.ulTimeOut > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : t.ulTimeOut * 1000; }

// Writes the byte count the driver returns; on a failed transfer the count is 0.
void Report(uint32_t* returned, uint32_t count) { std::memcpy(returned, &count, sizeof count); }

bool ControlTransfer(sim::SimHandle& handle, void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned, const IoRequest* ioRequest) {
  if (inSize != outSize || inSize < kHeaderSize) return Fail(sim::ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> buffer(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
  const SingleTransfer header = ParseHeader(buffer.data());
  if (header.bufferOffset != kHeaderSize || header.bufferLength != header.wLength ||
      uint64_t{kHeaderSize} + header.wLength != inSize || header.ucEndpointAddress != 0 ||
      header.ulTimeOut == 0 || !StatusAndIsoFieldsClear(header))
    return Fail(sim::ERROR_INVALID_PARAMETER);

  sim::TransferRequest request;
  request.kind = sim::LogEntry::Kind::Control;
  request.cyusb = true;
  request.setup = {header.bmRequestType, header.bRequest, header.wValue, header.wIndex, header.wLength};
  request.wanted = header.wLength;
  request.header = std::span<const uint8_t>(buffer).first(kHeaderSize);
  request.timeoutMs = TimeoutMs(header);
  request.ioRequest = ioRequest;
  if (!request.setup.In()) request.out = std::span<const uint8_t>(buffer).subspan(kHeaderSize);
  sim::TransferResult result = sim::RunTransfer(handle, request);
  if (!result.ok) {
    Report(returned, 0);
    return Fail(result.error);
  }
  // The driver hands back its header followed by the data stage it received.
  std::memcpy(out, buffer.data(), kHeaderSize);
  if (!result.in.empty()) std::memcpy(static_cast<uint8_t*>(out) + kHeaderSize, result.in.data(), result.in.size());
  Report(returned, kHeaderSize + result.reported);
  return true;
}

bool NonEp0Transfer(sim::SimHandle& handle, void* in, uint32_t inSize, void* out, uint32_t outSize,
                    uint32_t* returned, const IoRequest* request) {
  if (inSize < kHeaderSize) return Fail(sim::ERROR_INVALID_PARAMETER);
  std::array<uint8_t, kHeaderSize> header;
  std::memcpy(header.data(), in, kHeaderSize);
  const SingleTransfer t = ParseHeader(header.data());
  if (t.bmRequestType != 0 || t.bRequest != 0 || t.wValue != 0 || t.wIndex != 0 || t.wLength != 0 ||
      t.bufferOffset != 0 || t.bufferLength != 0 || !StatusAndIsoFieldsClear(t))
    return Fail(sim::ERROR_INVALID_PARAMETER);
  uint32_t moved = 0;
  if (!sim::BulkThrough(handle, true, t.ucEndpointAddress, out, outSize, moved, header, TimeoutMs(t), request)) {
    Report(returned, 0);
    return false;
  }
  Report(returned, moved);
  return true;
}

}  // namespace

bool DeviceIoControl(Handle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned, IoRequest* request) {
  std::shared_ptr<sim::SimHandle> handle = sim::Bus::Get().impl().Find(h);
  if (!handle || handle->kind != sim::SimHandle::Kind::File) return Fail(sim::ERROR_INVALID_HANDLE);
  // The WinUSB driver knows none of the CyUSB codes.
  if (handle->board->Config().driver == sim::Driver::WinUSB) return Fail(sim::ERROR_INVALID_FUNCTION);
  if (code != kControlTransferCode && code != kNonEp0DirectCode) return Fail(sim::ERROR_INVALID_FUNCTION);
  // Without an overlapped structure the count is required.
  if (returned == nullptr) return Fail(sim::ERROR_NOACCESS);
  return code == kControlTransferCode ? ControlTransfer(*handle, in, inSize, out, outSize, returned, request)
                                      : NonEp0Transfer(*handle, in, inSize, out, outSize, returned, request);
}

}  // namespace vortaq::platform
