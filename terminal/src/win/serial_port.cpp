/*
 * Runs a Windows COM port behind the calls the session uses. Open applies the stored settings and
 * starts a thread in ReadUntilStopped, which gathers characters in input_ under inputLock_ and
 * posts a message to the window after each read that brought some; the window's side then takes
 * them with Input. Output writes on the caller's thread and waits for the end. Close stops and
 * joins the reader before it closes the handles, so the thread does not use a closed one.
 */
#include "serial_port.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace trevlo {
namespace {

// A read returns once characters have come and the line has been quiet this
// long, or its buffer is full; it waits as long as need be for the first one.
constexpr DWORD kReadQuietMs = 20;
constexpr DWORD kReadBufferSize = 4096;
// Bits on the line per character: start bit, at most 8 data bits, parity and
// 2 stop bits. A write is given twice the time the characters need, plus this.
constexpr DWORD kBitsPerCharacter = 12;
constexpr DWORD kWriteSlackMs = 2000;

// Milliseconds one character takes on the line at the rate, rounded up.
DWORD MsPerCharacter(std::uint32_t baudRate) {
  // Adding baudRate - 1 rounds up: 9600 gives 21599 / 9600 = 2 ms, 110 gives 110 ms. The rate must
  // not be 0, which ParseRate sees to.
  return static_cast<DWORD>((std::uint64_t{kBitsPerCharacter} * 1000 + baudRate - 1) / baudRate);
}

CommStatus Failed(DWORD error, std::string description) {
  // A failure must not carry the number 0, which Windows uses for success.
  return CommStatus{error == 0 ? ERROR_GEN_FAILURE : error, std::move(description)};
}

std::string SystemText(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length ? std::string(text, length) : "system error";
  LocalFree(text);
  // System messages end in a full stop and a line break, which would spoil the sentence the
  // session builds around them.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.' ||
                             result.back() == ' ')) {
    result.pop_back();
  }
  return result;
}

CommStatus OpenFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Failed(error, "the port does not exist");
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return Failed(error, "the port is in use");
    default:
      return Failed(error, SystemText(error));
  }
}

BYTE DcbParity(Parity parity) {
  switch (parity) {
    case Parity::Odd: return ODDPARITY;
    case Parity::Even: return EVENPARITY;
    case Parity::Mark: return MARKPARITY;
    case Parity::Space: return SPACEPARITY;
    case Parity::None: break;
  }
  return NOPARITY;
}

BYTE DcbStopBits(StopBits stopBits) {
  switch (stopBits) {
    case StopBits::OneAndHalf: return ONE5STOPBITS;
    case StopBits::Two: return TWOSTOPBITS;
    case StopBits::One: break;
  }
  return ONESTOPBIT;
}

// Closes the handle on each early return of Open; release hands it over to the members once
// opening has succeeded. Both null and INVALID_HANDLE_VALUE count as no handle, since CreateEventA
// and CreateFileA fail differently.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

}  // namespace

void ApplySettings(const CommSettings& settings, DCB& dcb) {
  dcb.BaudRate = settings.baudRate;
  dcb.ByteSize = settings.dataBits;
  dcb.Parity = DcbParity(settings.parity);
  dcb.StopBits = DcbStopBits(settings.stopBits);
  dcb.fParity = settings.parity != Parity::None;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  // With TRUE, a line error would block reads and writes until ClearCommError is called.
  dcb.fAbortOnError = FALSE;
}

SerialPort::SerialPort(HWND window, UINT message, CommStateSetter setCommState)
    : window_(window),
      message_(message),
      setCommState_(setCommState ? std::move(setCommState)
                                 : [](HANDLE port, DCB& dcb) { return SetCommState(port, &dcb) != FALSE; }) {}

SerialPort::~SerialPort() { Close(); }

// A bad string leaves the earlier settings in place. A good one reaches the device at the next
// Open; a port already open is not reconfigured.
CommStatus SerialPort::SetSettings(std::string_view settings) {
  const std::optional<CommSettings> parsed = ParseCommSettings(settings);
  if (!parsed) return Failed(ERROR_INVALID_PARAMETER, "not a settings string");
  settings_ = *parsed;
  return {};
}

CommStatus SerialPort::SetPortOpen(bool open) {
  if (!open) {
    Close();
    return {};
  }
  if (PortOpen()) return Failed(ERROR_BUSY, "the port is open already");
  return Open();
}

CommStatus SerialPort::Open() {
  if (port_ < 1) return Failed(ERROR_INVALID_PARAMETER, std::to_string(port_) + " is not a port number");

  // The device prefix is needed from COM10 up; the plain name works only for COM1 to COM9.
  const std::string name = "\\\\.\\COM" + std::to_string(port_);
  // Overlapped mode lets a write go on while the reader's read is pending; otherwise one would
  // hold up the other.
  Handle port(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr));
  if (port.get() == INVALID_HANDLE_VALUE) return OpenFailure(GetLastError());

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port.get(), &dcb)) return OpenFailure(GetLastError());
  ApplySettings(settings_, dcb);
  if (!setCommState_(port.get(), dcb)) {
    const DWORD error = GetLastError();
    return Failed(error, "the port does not take the settings (" + SystemText(error) + ")");
  }

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = kReadQuietMs;
  // At 9600 a line of 10 characters gets 10 * 4 + 2000 = 2040 ms.
  timeouts.WriteTotalTimeoutMultiplier = 2 * MsPerCharacter(settings_.baudRate);
  timeouts.WriteTotalTimeoutConstant = kWriteSlackMs;
  if (!SetCommTimeouts(port.get(), &timeouts)) return OpenFailure(GetLastError());
  PurgeComm(port.get(), PURGE_RXCLEAR | PURGE_TXCLEAR);

  Handle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle writeDone(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!stop.get() || !writeDone.get()) return OpenFailure(GetLastError());

  {
    std::lock_guard<std::mutex> lock(inputLock_);
    input_.clear();
  }
  // The thread uses handle_ and stop_, so both are set before it starts. The local objects own the
  // handles until release, so a failed start closes them on return.
  handle_ = port.get();
  stop_ = stop.get();
  try {
    reader_ = std::thread(&SerialPort::ReadUntilStopped, this);
  } catch (const std::system_error&) {
    handle_ = INVALID_HANDLE_VALUE;
    stop_ = nullptr;
    return Failed(ERROR_NOT_ENOUGH_MEMORY, "no thread could be started to read the port");
  }
  port.release();
  stop.release();
  writeDone_ = writeDone.release();
  return {};
}

void SerialPort::Close() {
  if (!PortOpen()) return;
  SetEvent(stop_);
  reader_.join();
  CloseHandle(handle_);
  CloseHandle(stop_);
  CloseHandle(writeDone_);
  handle_ = INVALID_HANDLE_VALUE;
  stop_ = writeDone_ = nullptr;
  // Characters read before closing stay for Input: their receive event may
  // still be waiting in the window's queue.
}

void SerialPort::ReadUntilStopped() {
  Handle readDone(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!readDone.get()) return;
  char buffer[kReadBufferSize];
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = readDone.get();
    ResetEvent(readDone.get());
    DWORD count = 0;
    if (!ReadFile(handle_, buffer, sizeof buffer, &count, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return;  // the port has gone
      // stop_ comes first because the lowest index is reported when both are set, so a stop wins
      // over a finished read.
      const HANDLE waits[] = {stop_, readDone.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        CancelIoEx(handle_, &overlapped);
        // Waits until the cancelled read is really over; until then Windows may still write to
        // overlapped and buffer, which live on this thread's stack.
        GetOverlappedResult(handle_, &overlapped, &count, TRUE);
        return;
      }
      if (!GetOverlappedResult(handle_, &overlapped, &count, FALSE)) return;
    }
    if (count == 0) {
      // A port that ends reads without characters must not make this loop spin.
      if (WaitForSingleObject(stop_, kReadQuietMs) == WAIT_OBJECT_0) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(inputLock_);
      input_.append(buffer, count);
    }
    // Posted after the append, so the window finds the characters, and posted rather than sent:
    // the window's thread may be in Close waiting for this one to end, and a sent message would
    // then lock both.
    PostMessageA(window_, message_, kComEvReceive, 0);
  }
}

CommStatus SerialPort::Output(std::string_view text) {
  if (!PortOpen()) return Failed(ERROR_INVALID_HANDLE, "the port is not open");
  if (text.empty()) return {};
  if constexpr (sizeof(std::size_t) > sizeof(DWORD)) {
    if (text.size() > MAXDWORD) return Failed(ERROR_INVALID_PARAMETER, "the text is too long");
  }
  const DWORD length = static_cast<DWORD>(text.size());

  OVERLAPPED overlapped{};
  overlapped.hEvent = writeDone_;
  ResetEvent(writeDone_);
  DWORD written = 0;
  if (!WriteFile(handle_, text.data(), length, &written, &overlapped)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return Failed(error, SystemText(error));
    // The port's own write time-out ends the write; this wait only guards
    // against a driver that ignores it.
    const std::uint64_t bound =
        std::uint64_t{length} * 4 * MsPerCharacter(settings_.baudRate) + 2 * kWriteSlackMs;
    // At 9600, 10 characters wait at most 10 * 4 * 2 + 4000 = 4080 ms, twice the port's own limit.
    // The cap keeps a huge bound from turning into INFINITE.
    const DWORD wait = bound < INFINITE ? static_cast<DWORD>(bound) : INFINITE - 1;
    if (WaitForSingleObject(writeDone_, wait) != WAIT_OBJECT_0) CancelIoEx(handle_, &overlapped);
    // Waiting here also covers a write just cancelled, since overlapped must outlive it. A write
    // that ended before the cancel took hold counts as a normal one.
    if (!GetOverlappedResult(handle_, &overlapped, &written, TRUE)) {
      error = GetLastError();
      if (error == ERROR_OPERATION_ABORTED) return Failed(ERROR_TIMEOUT, "the port did not take the text in time");
      return Failed(error, SystemText(error));
    }
  }
  // A write ended by its time-out can succeed with fewer characters, so the count must be checked.
  if (written != length) {
    return Failed(ERROR_TIMEOUT, "the port took " + std::to_string(written) + " of " + std::to_string(length) +
                                     " characters in time");
  }
  return {};
}

// Takes everything gathered and leaves input_ empty, so one call can serve several posted messages
// and the later ones get an empty string.
std::string SerialPort::Input() {
  std::lock_guard<std::mutex> lock(inputLock_);
  return std::exchange(input_, {});
}

}  // namespace trevlo
