// The simulated bus and boards through the platform functions, the way the library reaches
// them: CyUSB I/O controls on file handles, the WinUSB entry points on interface handles.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "platform/board_guids.h"
#include "platform/platform.h"
#include "platform/sim/board_adc.h"
#include "platform/sim/errors.h"
#include "platform/sim/sim.h"

// Board configurations and faults are written with designated initializers; the fields left
// out keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using namespace vortaq;
using platform::Handle;
using platform::ShareMode;
using sim::Board;
using sim::Bus;
using sim::Driver;
using sim::Fault;
using sim::LogEntry;
using Bytes = std::vector<uint8_t>;

// Control transfers pass one buffer as both input and output: a 38-byte header followed by the
// data stage. An IN reply therefore lands behind the header, and the returned count includes those
// 38 bytes.
constexpr uint32_t kControlCode = 0x220020;
// Bulk transfers keep header and data apart: the 38-byte header is the input buffer, and the data
// goes in the output buffer for reads and writes alike. The returned count covers the data alone.
constexpr uint32_t kBulkCode = 0x22004B;
constexpr uint8_t kEcho = 0x42;  // a test request: IN answers kEchoReply, OUT is accepted
const Bytes kEchoReply = {1, 2, 3, 4, 5};

// Polls `done` for at most `limit`; a wait that never ends fails the test instead of hanging it.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
  // The predicate runs on the calling thread, about once a millisecond, while other threads change
  // what it looks at. It should read only state that may be read concurrently, such as the board's
  // own counters.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline: a condition that became true during the final sleep still
  // counts, and a limit of zero still gets one check.
  return done();
}

// The SINGLE_TRANSFER header of a control transfer, followed by the data stage.
Bytes CyControlBuffer(const sim::Setup& s, const Bytes& data = {}) {
  // The header starts as zeros because the driver refuses a request whose reserved, status,
  // endpoint or isochronous fields are set. Only the setup packet, the time-out and the two buffer
  // fields are filled in below.
  Bytes b(38, 0);
  b[0] = s.requestType;
  b[1] = s.request;
  // The 16-bit setup fields go low byte first, so a value of 0x1234 becomes 0x34 in byte 2 and
  // 0x12 in byte 3.
  b[2] = s.value & 0xFF, b[3] = s.value >> 8;
  b[4] = s.index & 0xFF, b[5] = s.index >> 8;
  b[6] = s.length & 0xFF, b[7] = s.length >> 8;
  // It must not be zero: the driver refuses a control header without a time-out.
  b[8] = 42;                                   // ulTimeOut
  b[30] = 38;                                  // BufferOffset
  // This length has to equal wLength or the driver refuses the request. Only its two low bytes are
  // written; the upper ones stay zero, which is enough for a 16-bit length.
  b[34] = s.length & 0xFF, b[35] = s.length >> 8;  // BufferLength
  // The data stage is filled with 0xEE so that bytes the driver did not write can be told from
  // reply bytes. The buffer ends exactly at 38 + wLength, since the driver also refuses one that
  // is longer or shorter.
  b.resize(38 + s.length, 0xEE);
  // At most wLength bytes are copied, so longer data is cut; shorter data leaves 0xEE in the rest
  // of the stage. For an IN request `data` is normally empty and nothing is copied.
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), s.length), b.begin() + 38);
  return b;
}

// The outcome of one transfer in a form shared by both drivers, so that a test can compare them
// without knowing which path ran. `count` stays as the driver gave it, with the 38 header bytes
// for a CyUSB control transfer, while `received` has them taken off.
struct Result {
  bool ok = false;
  uint32_t error = 0;  // the last-error value after a failure
  uint32_t count = 0;  // the count the driver returned
  Bytes data;          // the data buffer after the call (CyUSB control: without the header)
  uint32_t received = 0;  // control: the data-stage bytes in that count

  // The clamp matters when a driver reports more than it wrote: a ReportExtra fault can give a
  // count of 12 for a 5-byte buffer, and the copy must stop at 5. Bulk transfers leave `received`
  // at 0, so for them this is empty; use `count` there.
  Bytes Received() const { return Bytes(data.begin(), data.begin() + std::min<std::size_t>(received, data.size())); }
};

// It reads the last-error value, so it has to run directly after the transfer, before another
// platform call can replace that value. On success the error is reported as 0 whatever the
// last-error value holds.
Result Finish(bool ok, uint32_t count, Bytes data) {
  return {ok, ok ? 0 : platform::GetLastErrorValue(), count, std::move(data)};
}

// The buffer is taken by value: the driver writes its reply into this copy, and the caller can
// send the same request again. No header is built or checked here, which lets tests send one that
// the driver should refuse.
Result CyControlRaw(Handle h, Bytes buffer, uint32_t code = kControlCode) {
  // A marker instead of 0, so that a count the driver did not write cannot pass for an empty
  // transfer.
  uint32_t returned = 0xDEAD;
  // A successful call leaves the last-error value alone, and a fault can fail a transfer without
  // setting it. Clearing it first keeps an older error from being taken for this call's.
  platform::SetLastErrorValue(0);
  const bool ok = platform::DeviceIoControl(h, code, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                            buffer.data(), static_cast<uint32_t>(buffer.size()), &returned);
  return Finish(ok, returned, buffer);
}

platform::WinUsbApi WinUsb() {
  platform::WinUsbApi api{};
  // With the WinUSB switch off the loading fails and the table keeps null entries. The failure is
  // recorded but the table is still returned, so callers rely on SetUp having turned the switch
  // on.
  EXPECT_TRUE(platform::LoadWinUsbApi(api));
  return api;
}

// A board opened the way the library opens it: a CyUSB (or loader) board as a shared file, a
// WinUSB board as an exclusive file and an interface.
class Client {
 public:
  // The choice is WinUSB or not, so a loader board takes the CyUSB path in every method below.
  explicit Client(Board& board) : cyusb_(board.Config().driver != Driver::WinUSB) {
    // Shared opens let several clients hold one CyUSB board at the same time, which the cancel and
    // threading tests need. A WinUSB board can have only one client at a time.
    file = platform::OpenDevicePath(board.Path(), cyusb_ ? ShareMode::ReadWrite : ShareMode::Exclusive);
    // Only the non-fatal EXPECT form is possible in a constructor, because the ASSERT form returns
    // from the function. After a failed open the test goes on with an unusable handle, and its
    // transfers fail too.
    EXPECT_TRUE(platform::IsValidHandle(file));
    if (!cyusb_) {
      EXPECT_TRUE(api_.Initialize(file, &iface));
    }
  }
  // Closing here returns the handle count to where it was before the test; clients are locals of
  // the test body, so this happens before TearDown compares the counts.
  ~Client() { Close(); }
  // The client owns its handles; a copy would release the same ones a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Releases the handles now; later calls use the dead handles and fail.
  void Close() {
    // The interface is released before the file it was made from, since it works only while that
    // file is open. The null checks allow a second Close and let a test that released a handle
    // itself set the member to null.
    if (iface) api_.Free(iface);
    if (file) platform::CloseHandle(file);
    iface = file = nullptr;
  }
  // IN: `data` is the buffer's prior contents (filled with 0xEE up to the length); OUT: the data.
  Result Control(const sim::Setup& s, Bytes data = {}) {
    // Both branches end in the same shape: `data` holds the data stage alone and `received` its
    // length, whichever driver carried it.
    if (cyusb_) {
      Result r = CyControlRaw(file, CyControlBuffer(s, data));
      // Dropping the header makes the data line up with what WinUSB returns. The buffer is built
      // with at least 38 bytes, so the range exists even for a zero-length transfer.
      r.data.erase(r.data.begin(), r.data.begin() + 38);
      // With a 5-byte reply the driver returns 43 and this gives 5. After a failure the count may
      // still be the 0xDEAD marker, so nothing is taken from it.
      r.received = r.ok ? r.count - 38 : 0;
      return r;
    }
    // The buffer gets exactly wLength bytes, because WinUSB refuses one shorter than the setup
    // length. Missing bytes become 0xEE, as in the CyUSB buffer, so both drivers can be held to
    // the same expected data.
    data.resize(s.length, 0xEE);
    uint32_t n = 0xDEAD;
    platform::SetLastErrorValue(0);
    const bool ok = api_.ControlTransfer(iface, {s.requestType, s.request, s.value, s.index, s.length},
                                         data.data(), s.length, &n, nullptr);
    Result r = Finish(ok, n, data);
    r.received = ok ? n : 0;
    return r;
  }

  // Reads `size` bytes from an IN pipe, or writes `data` to an OUT pipe; with `request`, the
  // transfer is that request.
  Result Bulk(uint8_t endpoint, Bytes data, uint32_t size = 0, platform::IoRequest* request = nullptr) {
    // Bit 0x80 of the endpoint address marks an IN pipe. For IN the passed data is replaced by
    // `size` filler bytes; for OUT `size` is ignored and the length of the data decides.
    if (endpoint & 0x80) data.assign(size, 0xEE);
    // The transfer works directly on this vector's storage, so the vector is moved into the result
    // only after the call has returned.
    Result r = BulkRaw(endpoint, data.data(), static_cast<uint32_t>(data.size()), request);
    r.data = std::move(data);
    return r;
  }
  // The caller's pointer goes to the driver as it is and is not touched here. That allows tests to
  // pass memory that cannot be read or written; the result carries no data for the same reason.
  Result BulkRaw(uint8_t endpoint, void* buffer, uint32_t size, platform::IoRequest* request = nullptr) {
    uint32_t n = 0xDEAD;
    platform::SetLastErrorValue(0);
    bool ok;
    const bool in = (endpoint & 0x80) != 0;
    auto* b = static_cast<uint8_t*>(buffer);
    if (cyusb_) {
      Bytes header(38, 0);
      // The pipe address is the only field set, as the driver refuses a bulk header with the setup
      // or buffer fields filled. The time-out stays zero, so a waiting read is bounded by the
      // bus's read time-out alone.
      header[13] = endpoint;
      ok = platform::DeviceIoControl(file, kBulkCode, header.data(), 38, buffer, size, &n, request);
    } else if (request != nullptr) {
      // The WinUSB entry points have no parameter for a request object, so a transfer that must be
      // cancellable by itself goes through the platform call, which takes the direction as an
      // argument.
      ok = platform::WinUsbPipeTransfer(iface, in, endpoint, b, size, &n, *request);
    } else {
      // The last argument is the overlapped pointer; it stays null because the simulated driver
      // refuses overlapped calls.
      ok = in ? api_.ReadPipe(iface, endpoint, b, size, &n, nullptr) : api_.WritePipe(iface, endpoint, b, size, &n, nullptr);
    }
    return Finish(ok, n, {});
  }

  // The handles are public so that tests can cancel, close or free them directly. A test that
  // releases one must also set it to null, or Close releases it again.
  Handle file = nullptr;
  Handle iface = nullptr;

 private:
  bool cyusb_;
  // The table is loaded for CyUSB clients as well, as part of construction, so creating a client
  // of either kind needs WinUSB to be switched on.
  platform::WinUsbApi api_ = WinUsb();
};

// GoogleTest appends this to the name of each parameterized test, and it accepts only letters,
// digits and underscores there, with a different name per value.
const char* DriverName(const ::testing::TestParamInfo<Driver>& info) {
  return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB";
}

}  // namespace

namespace vortaq::sim {
// GoogleTest finds this overload by argument-dependent lookup, so it has to live in the namespace
// of Driver. That is why the unnamed namespace is closed before it and opened again after it.
void PrintTo(Driver driver, std::ostream* os) { *os << (driver == Driver::CyUSB ? "CyUSB" : "WinUSB"); }
}  // namespace vortaq::sim

namespace {

// Every test starts on an empty bus that records, with short waits, and must end with no handle
// left open.
class SimBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is one object shared by the tests in this process, so boards and settings of an
    // earlier test have to go first. The settings below come after the reset so that it cannot
    // undo them.
    Bus::Get().Reset();
    Bus::Get().SetWinUsbAvailable(true);
    // A read that nobody feeds ends by itself after two seconds, so a broken wake-up shows as a
    // wrong result and not as a hang. Tests about time-outs set their own value before they plug a
    // board.
    Bus::Get().SetReadTimeoutMs(2000);
    // A board takes over this switch when it is plugged, so it must be on before the first Plug
    // for the logs to be filled.
    Bus::Get().SetRecording(true);
    // Leaks are measured against this starting count, not against zero.
    handlesBefore_ = Bus::Get().OpenHandles();
  }
  void TearDown() override {
    // The count is compared before the reset, while the bus still shows the state the test left
    // behind.
    EXPECT_EQ(Bus::Get().OpenHandles(), handlesBefore_) << "a handle was left open";
    Bus::Get().Reset();
  }

  // A board of the given driver that also answers kEcho.
  std::shared_ptr<Board> Plug(Driver driver = Driver::CyUSB, sim::BoardConfig config = {}) {
    // The driver argument wins over a driver given in the configuration.
    config.driver = driver;
    auto board = Bus::Get().Plug(std::move(config));
    // The reply carries five bytes whatever was asked; the transfer cuts it to wLength. A request
    // for 4 bytes returns 1 to 4, and one for 8 returns the five and leaves the rest of the buffer
    // untouched.
    board->OnRequest(kEcho, [](Board&, const sim::Setup& s, std::span<const uint8_t>) {
      return s.In() ? sim::Reply::Data(kEchoReply) : sim::Reply::Ok();
    });
    return board;
  }

  std::size_t handlesBefore_ = 0;
};

// ---- enumeration, opens and handles ----------------------------------------------------

TEST_F(SimBus, BoardsAreEnumeratedUnderTheirDriversClassInPlugOrder) {
  auto a = Plug(Driver::CyUSB);
  auto b = Plug(Driver::WinUSB);
  auto c = Plug(Driver::CyUSB);
  auto d = Plug(Driver::Loader);
  // A WinUSB board was plugged between these two; it neither appears in this list nor disturbs its
  // order.
  EXPECT_EQ(platform::EnumInterfacePaths(platform::kCyUsbDeviceGuid), (std::vector{a->Path(), c->Path()}));
  EXPECT_EQ(platform::EnumInterfacePaths(platform::kWinUsbDeviceGuid), std::vector{b->Path()});
  EXPECT_EQ(platform::EnumInterfacePaths(platform::kCyUsbDrvGuid), std::vector{d->Path()});
  EXPECT_TRUE(platform::EnumInterfacePaths({1, 2, 3, {4}}).empty());

  // A search backwards from position 0 can only match at the start, so a result of 0 means the
  // path begins with this text.
  EXPECT_EQ(a->Path().rfind("\\\\?\\usb#vid_f00d&pid_8001#", 0), 0u) << a->Path();
  EXPECT_TRUE(a->Path().ends_with("#{5d2a1c47-93e1-4b0c-8f61-27c40a93d518}")) << a->Path();
  // Both boards have the same configuration, so the bus has to make their paths differ by itself.
  EXPECT_NE(a->Path(), c->Path());
  // A path that is in use by a plugged board is refused with an exception. The last check below
  // shows that the refused board was not added to the bus.
  EXPECT_THROW(Plug(Driver::CyUSB, {.path = a->Path()}), std::invalid_argument);

  // The shared pointer keeps the board object alive after this, so a test can still ask it for its
  // path or log; it only disappears from the bus.
  Bus::Get().Unplug(*a);
  EXPECT_EQ(platform::EnumInterfacePaths(platform::kCyUsbDeviceGuid), std::vector{c->Path()});
  EXPECT_EQ(Bus::Get().Boards(), (std::vector{b, c, d}));
}

// One pair of opens on the same board; `secondOpens` is whether the second succeeds while the
// first is still held.
struct ShareCase {
  ShareMode first, second;
  bool secondOpens;
};

TEST_F(SimBus, OpensFollowTheWindowsShareRules) {
  auto board = Plug();
  // The four combinations of two share modes. An open succeeds only when both sides agree to
  // share, so it makes no difference which of the two is the exclusive one.
  const ShareCase cases[] = {
      {ShareMode::ReadWrite, ShareMode::ReadWrite, true},
      {ShareMode::ReadWrite, ShareMode::Exclusive, false},
      {ShareMode::Exclusive, ShareMode::ReadWrite, false},
      {ShareMode::Exclusive, ShareMode::Exclusive, false},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.first) << " then " << int(c.second));
    Handle first = platform::OpenDevicePath(board->Path(), c.first);
    ASSERT_TRUE(platform::IsValidHandle(first));
    // The first handle is still open here; closing it earlier would let the second open succeed in
    // every row.
    Handle second = platform::OpenDevicePath(board->Path(), c.second);
    EXPECT_EQ(platform::IsValidHandle(second), c.secondOpens);
    if (c.secondOpens) {
      EXPECT_TRUE(platform::CloseHandle(second));
    } else {
      EXPECT_EQ(second, platform::InvalidHandle());
      EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_SHARING_VIOLATION);
    }
    // Both handles must be gone before the next row, or the board would still be held and its
    // first open could be refused.
    EXPECT_TRUE(platform::CloseHandle(first));
  }
}

TEST_F(SimBus, AnOpenWinUsbBoardCannotBeOpenedAgain) {
  auto board = Plug(Driver::WinUSB);
  Client bound(*board);
  // A shared open is tried as well: asking to share does not help while the existing open is
  // exclusive.
  for (ShareMode share : {ShareMode::Exclusive, ShareMode::ReadWrite}) {
    platform::SetLastErrorValue(0);
    EXPECT_EQ(platform::OpenDevicePath(board->Path(), share), platform::InvalidHandle());
    EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_SHARING_VIOLATION);
  }
}

TEST_F(SimBus, UnknownAndUnpluggedPathsDoNotOpen) {
  // Unplugging keeps the path readable through the board object, so the loop can try a path that
  // used to work next to one that never existed.
  auto board = Plug();
  Bus::Get().Unplug(*board);
  for (const std::string& path : {std::string("\\\\?\\usb#nothing"), board->Path()}) {
    platform::SetLastErrorValue(0);
    EXPECT_EQ(platform::OpenDevicePath(path, ShareMode::ReadWrite), platform::InvalidHandle());
    EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_FILE_NOT_FOUND);
  }
  // A board plugged again under the same path is a new device: old opens do not block it.
  auto again = Plug(Driver::CyUSB, {.path = board->Path()});
  Handle h = platform::OpenDevicePath(again->Path(), ShareMode::Exclusive);
  EXPECT_TRUE(platform::IsValidHandle(h));
  platform::CloseHandle(h);
}

TEST_F(SimBus, EveryFileAndInterfaceIsCountedUntilReleased) {
  auto board = Plug(Driver::WinUSB);
  platform::WinUsbApi api = WinUsb();
  // The count is taken after the table is loaded and before the first open, so the differences
  // below come from the file and the interface alone.
  const std::size_t base = Bus::Get().OpenHandles();
  Handle file = platform::OpenDevicePath(board->Path(), ShareMode::Exclusive);
  ASSERT_TRUE(platform::IsValidHandle(file));
  Handle iface = nullptr;
  ASSERT_TRUE(api.Initialize(file, &iface));
  EXPECT_TRUE(platform::IsValidHandle(iface));
  EXPECT_NE(iface, file);
  // The file counts as one and the interface made from it as another.
  EXPECT_EQ(Bus::Get().OpenHandles(), base + 2);

  platform::SetLastErrorValue(0);
  // The refused close must also leave the interface alive: the Free that follows succeeds, and
  // only then does the count drop.
  EXPECT_FALSE(platform::CloseHandle(iface)) << "an interface is released by WinUsb_Free";
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_HANDLE);
  EXPECT_TRUE(api.Free(iface));
  EXPECT_EQ(Bus::Get().OpenHandles(), base + 1);
  // Releasing twice is an error and must not lower the count a second time; the file is still
  // counted at this point.
  EXPECT_FALSE(api.Free(iface));
  EXPECT_TRUE(platform::CloseHandle(file));
  EXPECT_EQ(Bus::Get().OpenHandles(), base);

  platform::SetLastErrorValue(0);
  EXPECT_FALSE(platform::CloseHandle(file));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(platform::CloseHandle(platform::InvalidHandle()));
}

TEST_F(SimBus, SuccessesLeaveTheLastErrorValueAndFailuresSetIt) {
  auto board = Plug();
  // An arbitrary value that the calls under test would not set; if it survives the open and the
  // transfer, neither wrote to the last error.
  platform::SetLastErrorValue(4242);
  Handle h = platform::OpenDevicePath(board->Path(), ShareMode::ReadWrite);
  Bytes buffer = CyControlBuffer({0xC0, kEcho, 0, 0, 5});
  uint32_t returned = 0;
  // 43 is the 38-byte header plus the 5 bytes that the setup asks for.
  EXPECT_TRUE(platform::DeviceIoControl(h, kControlCode, buffer.data(), 43, buffer.data(), 43, &returned));
  EXPECT_EQ(platform::GetLastErrorValue(), 4242u);
  EXPECT_FALSE(platform::DeviceIoControl(h, 0x220024, buffer.data(), 43, buffer.data(), 43, &returned));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(platform::CloseHandle(h));
  // The successful close must not clear the earlier failure, so the value from the refused control
  // code is still there.
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_FUNCTION);
}

// ---- the CyUSB driver ------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  // It turns a valid request into a refused one. The buffer's own size becomes the input size,
  // while the output size is a separate argument so that the two can be made to disagree.
  std::function<void(Bytes& buffer, uint32_t& outSize)> spoil;
  // The defaults fit the cases that send a bad header with the right code; only a case with
  // another control code gives its own code and error.
  uint32_t code = kControlCode;
  uint32_t error = sim::ERROR_INVALID_PARAMETER;
};

TEST_F(SimBus, TheCyUsbDriverRefusesMalformedControlHeaders) {
  auto board = Plug();
  Client client(*board);
  // A request the driver accepts: 38 header bytes and 4 data bytes, 42 in total. The cases start
  // from it and change one aspect, so a refusal can be traced to that change.
  const Bytes good = CyControlBuffer({0x40, kEcho, 0x1234, 0x5678, 4}, {9, 8, 7, 6});
  auto put16 = [](Bytes& b, std::size_t at, uint16_t v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; };
  const HeaderCase cases[] = {
      {"BufferOffset 0", [&](Bytes& b, uint32_t&) { b[30] = 0; }},
      {"BufferOffset 39", [&](Bytes& b, uint32_t&) { b[30] = 39; }},
      {"BufferLength differs from wLength", [&](Bytes& b, uint32_t&) { b[34] = 3; }},
      {"wLength beyond the buffer", [&](Bytes& b, uint32_t&) { put16(b, 6, 5), put16(b, 34, 5); }},
      {"buffer longer than the data stage", [&](Bytes& b, uint32_t& out) { b.push_back(0), ++out; }},
      {"output size differs", [&](Bytes&, uint32_t& out) { --out; }},
      {"shorter than the header", [&](Bytes& b, uint32_t& out) { b.resize(37), out = 37; }},
      // A data stage over 65535 bytes with the length cut to 16 bits.
      {"wLength wrapped", [&](Bytes& b, uint32_t& out) {
         // 70000 needs 17 bits, and its low 16 bits are 4464. Both length fields agree on 4464
         // while the buffer holds 70000 data bytes, so only a comparison with the real buffer size
         // can catch the cut length.
         b.resize(38 + 70000), out = 38 + 70000, put16(b, 6, 70000 & 0xFFFF), put16(b, 34, 70000 & 0xFFFF);
       }},
      {"no time-out", [&](Bytes& b, uint32_t&) { b[8] = 0; }},
      {"reserved byte set", [&](Bytes& b, uint32_t&) { b[12] = 1; }},
      {"an endpoint other than the default pipe", [&](Bytes& b, uint32_t&) { b[13] = 0x86; }},
      {"NtStatus set", [&](Bytes& b, uint32_t&) { b[14] = 1; }},
      {"UsbdStatus set", [&](Bytes& b, uint32_t&) { b[21] = 1; }},
      {"IsoPacketOffset set", [&](Bytes& b, uint32_t&) { b[22] = 1; }},
      {"IsoPacketLength set", [&](Bytes& b, uint32_t&) { b[29] = 1; }},
      {"unknown control code", [](Bytes&, uint32_t&) {}, 0x220024, sim::ERROR_INVALID_FUNCTION},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    Bytes buffer = good;
    uint32_t outSize = static_cast<uint32_t>(buffer.size());
    c.spoil(buffer, outSize);
    uint32_t returned = 0;
    platform::SetLastErrorValue(0);
    // The input size is read after the spoiling, so a case that grows or shrinks the buffer
    // changes it too.
    EXPECT_FALSE(platform::DeviceIoControl(client.file, c.code, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                           buffer.data(), outSize, &returned));
    EXPECT_EQ(platform::GetLastErrorValue(), c.error);
  }
  Bytes buffer = good;
  platform::SetLastErrorValue(0);
  // The request itself is valid and 42 bytes long; the missing count pointer is the only reason
  // for the refusal, and it has an error code of its own.
  EXPECT_FALSE(platform::DeviceIoControl(client.file, kControlCode, buffer.data(), 42, buffer.data(), 42, nullptr))
      << "without an overlapped structure the count is required";
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_NOACCESS);
  EXPECT_TRUE(board->Log().empty()) << "a refused request reached the board";

  // The untouched request goes through and is the one entry in the log. This shows that the
  // refusals came from the changes and not from a mistake in the common header.
  Result r = CyControlRaw(client.file, good);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(board->Log().size(), 1u);
}

// A bulk header names the pipe and nothing else; its time-out (seconds) ends a read that waits.
TEST_F(SimBus, TheCyUsbDriverRefusesMalformedBulkHeadersAndHonoursTheirTimeOut) {
  // With the bus's own time-out off, the time-out in the header is the only thing left that can
  // end the waiting read further down.
  Bus::Get().SetReadTimeoutMs(0);
  auto board = Plug();
  Client client(*board);
  board->PushIn(0x86, Bytes{1, 2, 3, 4});
  // Pairs of a field name and one byte offset inside that field. Setting that single byte to 1 is
  // enough to make the header invalid.
  const std::pair<const char*, std::size_t> spoiled[] = {
      {"request type", 0}, {"request", 1}, {"wValue", 2}, {"wLength", 6}, {"reserved byte", 12},
      {"NtStatus", 14}, {"IsoPacketLength", 26}, {"BufferOffset", 30}, {"BufferLength", 34},
  };
  for (auto [name, at] : spoiled) {
    SCOPED_TRACE(name);
    Bytes header(38, 0);
    header[13] = 0x86;
    // The pipe address is correct, so the refusal is due to this byte and not to an unknown pipe.
    header[at] = 1;
    uint8_t data[4];
    uint32_t n = 0;
    platform::SetLastErrorValue(0);
    EXPECT_FALSE(platform::DeviceIoControl(client.file, kBulkCode, header.data(), 38, data, 4, &n));
    EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(board->Log().empty());
  // The refused reads took nothing: the four bytes are still queued and serve the successful read
  // below.
  EXPECT_EQ(board->InQueued(0x86), 4u);

  board->TakeOut(0x02);
  Bytes header(38, 0);
  header[13] = 0x86;
  header[8] = 1;  // one second
  uint8_t data[8];
  uint32_t n = 0;
  // The data is already queued, so the read returns at once and the time-out plays no part.
  ASSERT_TRUE(platform::DeviceIoControl(client.file, kBulkCode, header.data(), 38, data, 4, &n));
  platform::SetLastErrorValue(0);
  // The pipe is empty now, so the read waits until the header's one second is over and then fails
  // with the time-out error.
  EXPECT_FALSE(platform::DeviceIoControl(client.file, kBulkCode, header.data(), 38, data, 8, &n));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_SEM_TIMEOUT);
}

TEST_F(SimBus, TheCyUsbDriverReturnsHeaderAndReply) {
  auto board = Plug();
  Client client(*board);
  // Eight bytes are asked for but the board has five, so the count is 38 + 5 = 43 while the buffer
  // keeps its full 46 bytes.
  Result r = CyControlRaw(client.file, CyControlBuffer({0xC0, kEcho, 0, 0, 8}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, 38u + 5u);
  const Bytes header = CyControlBuffer({0xC0, kEcho, 0, 0, 8});
  // The reference header is built again with the same setup, because the first one was the buffer
  // handed to the driver.
  EXPECT_TRUE(std::equal(header.begin(), header.begin() + 38, r.data.begin())) << "the header came back changed";
  EXPECT_EQ(Bytes(r.data.begin() + 38, r.data.end()), (Bytes{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}))
      << "only the bytes of the reply are written";
}

TEST_F(SimBus, TheWinUsbDriverKnowsNoCyUsbCodes) {
  auto board = Plug(Driver::WinUSB);
  Client client(*board);
  // The raw call is needed here: the client's own Control would pick the WinUSB entry point and
  // not send the code at all.
  Result r = CyControlRaw(client.file, CyControlBuffer({0xC0, kEcho, 0, 0, 5}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, sim::ERROR_INVALID_FUNCTION);
}

TEST_F(SimBus, ALoaderBoardTakesControlTransfersThroughCyUsb) {
  auto board = Plug(Driver::Loader, {.pid = 0x8613});
  Client client(*board);
  // This reads the 18-byte device descriptor, whose bytes 10 and 11 hold the product id, low byte
  // first.
  Result descriptor = client.Control({0x80, 0x06, 0x0100, 0, 18});
  ASSERT_TRUE(descriptor.ok);
  EXPECT_EQ(descriptor.data[10] | descriptor.data[11] << 8, 0x8613);
  Result ram = client.Control({0x40, 0xA0, 0xE600, 0, 1}, {1});
  EXPECT_TRUE(ram.ok) << ram.error;
}

// ---- both drivers ----------------------------------------------------------------------

class BothDrivers : public SimBus, public ::testing::WithParamInterface<Driver> {};
// Every BothDrivers test runs once per listed driver. Loader boards are not in the list; they have
// a test of their own above.
INSTANTIATE_TEST_SUITE_P(Sim, BothDrivers, ::testing::Values(Driver::CyUSB, Driver::WinUSB), DriverName);

TEST_P(BothDrivers, ControlDataReachesTheBoardAndTheLogByteForByte) {
  auto board = Plug(GetParam());
  Bytes received;
  // The handler copies the data stage it was given, so the check below compares what the board saw
  // and not what the client sent.
  board->OnRequest(0x21, [&](Board&, const sim::Setup&, std::span<const uint8_t> out) {
    received.assign(out.begin(), out.end());
    return sim::Reply::Ok();
  });
  Client client(*board);
  const bool cyusb = GetParam() == Driver::CyUSB;

  Result write = client.Control({0x40, 0x21, 0xBEEF, 0x0102, 3}, {0xA1, 0xB2, 0xC3});
  ASSERT_TRUE(write.ok) << write.error;
  EXPECT_EQ(received, (Bytes{0xA1, 0xB2, 0xC3}));

  Result read = client.Control({0xC0, kEcho, 7, 9, 4});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.data, (Bytes{1, 2, 3, 4}));
  // The data is the same for both drivers but the count is not: 42 with CyUSB, which counts its
  // header, and 4 with WinUSB.
  EXPECT_EQ(read.count, (cyusb ? 38u : 0u) + 4u);

  Result longer = client.Control({0xC0, kEcho, 0, 0, 8});
  ASSERT_TRUE(longer.ok);
  EXPECT_EQ(longer.count, (cyusb ? 38u : 0u) + 5u);
  // The eight-byte buffer gets the five reply bytes and keeps its filler behind them, so a reply
  // shorter than wLength must not be padded.
  EXPECT_EQ(longer.data, (Bytes{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}));

  const auto log = board->Log();
  ASSERT_EQ(log.size(), 3u);
  for (const LogEntry& e : log) {
    EXPECT_EQ(e.kind, LogEntry::Kind::Control);
    EXPECT_EQ(e.cyusb, cyusb);
    EXPECT_EQ(e.error, 0u);
  }
  EXPECT_EQ(log[0].setup.requestType, 0x40);
  EXPECT_EQ(log[0].setup.request, 0x21);
  EXPECT_EQ(log[0].setup.value, 0xBEEF);
  EXPECT_EQ(log[0].setup.index, 0x0102);
  EXPECT_EQ(log[0].setup.length, 3);
  EXPECT_EQ(log[0].data, (Bytes{0xA1, 0xB2, 0xC3}));
  EXPECT_EQ(log[1].setup.requestType, 0xC0);
  EXPECT_EQ(log[1].setup.value, 7);
  EXPECT_EQ(log[1].setup.index, 9);
  // The log keeps the size asked for apart from the bytes moved. Here both are 4, because the
  // five-byte reply was cut; the third entry holds five bytes although eight were requested.
  EXPECT_EQ(log[1].requested, 4u);
  EXPECT_EQ(log[1].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(log[2].data, kEchoReply);
}

TEST_P(BothDrivers, ZeroLengthControlTransfersWork) {
  auto board = Plug(GetParam());
  Client client(*board);
  // Without a data stage CyUSB sends the bare 38-byte header, and the WinUSB call may get a null
  // data pointer from the empty vector. Both have to succeed and be logged.
  EXPECT_TRUE(client.Control({0xC0, kEcho, 0, 0, 0}).ok);
  EXPECT_TRUE(client.Control({0x40, kEcho, 0, 0, 0}).ok);
  const auto log = board->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].data.empty());
  EXPECT_TRUE(log[1].data.empty());
}

TEST_P(BothDrivers, BulkPipesAreByteQueues) {
  auto board = Plug(GetParam());
  Client client(*board);
  board->PushIn(0x86, Bytes{10, 11, 12, 13, 14, 15});
  // A second IN pipe with its own byte shows that the queues are separate: the two reads from 0x86
  // must not take it.
  board->PushIn(0x82, Bytes{99});
  EXPECT_EQ(board->InQueued(0x86), 6u);

  Result first = client.Bulk(0x86, {}, 4);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.count, 4u);
  EXPECT_EQ(first.data, (Bytes{10, 11, 12, 13}));
  // Only two bytes are left of the six. The read returns them at once and does not wait for ten;
  // the filler in the third byte shows that the driver wrote no further.
  Result rest = client.Bulk(0x86, {}, 10);
  ASSERT_TRUE(rest.ok);
  EXPECT_EQ(rest.count, 2u) << "a read returns what is queued, up to the size asked";
  EXPECT_EQ(Bytes(rest.data.begin(), rest.data.begin() + 3), (Bytes{14, 15, 0xEE}));
  Result other = client.Bulk(0x82, {}, 4);
  EXPECT_EQ(other.count, 1u);

  Result write = client.Bulk(0x02, {7, 8, 9});
  ASSERT_TRUE(write.ok);
  EXPECT_EQ(write.count, 3u);
  // A second write is appended to the first. The queue keeps bytes and no boundaries between
  // transfers, so TakeOut returns both writes joined and then leaves the queue empty.
  client.Bulk(0x02, {10});
  EXPECT_EQ(board->TakeOut(0x02), (Bytes{7, 8, 9, 10}));
  EXPECT_TRUE(board->TakeOut(0x02).empty());

  const auto log = board->Log();
  // Three reads and two writes, in the order they were made, so the first write is at index 3.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].kind, LogEntry::Kind::BulkIn);
  EXPECT_EQ(log[0].endpoint, 0x86);
  EXPECT_EQ(log[0].requested, 4u);
  EXPECT_EQ(log[0].data, (Bytes{10, 11, 12, 13}));
  EXPECT_EQ(log[0].cyusb, GetParam() == Driver::CyUSB);
  EXPECT_EQ(log[3].kind, LogEntry::Kind::BulkOut);
  EXPECT_EQ(log[3].endpoint, 0x02);
  EXPECT_EQ(log[3].data, (Bytes{7, 8, 9}));
  EXPECT_TRUE(board->ControlLog().empty());
}

// A board plugged while the bus does not record, as the boards of VORTAQ_SIM_BOARDS are, answers
// the same but keeps nothing of what reached it: no log, no bytes for TakeOut, no family record.
// A board plugged while it recorded goes on recording after the switch is turned off.
TEST_P(BothDrivers, OnlyABoardPluggedWhileTheBusRecordsKeepsRecords) {
  constexpr uint8_t kSoftwareStart = 0xBF;
  auto recording = Plug(GetParam(), {.pid = 0x8040});
  // Only boards plugged from here on are affected; the first board keeps the setting it was
  // plugged with.
  Bus::Get().SetRecording(false);
  auto quiet = Plug(GetParam(), {.pid = 0x8040});
  EXPECT_TRUE(recording->Recording());
  EXPECT_FALSE(quiet->Recording());
  for (Board* board : {recording.get(), quiet.get()}) {
    Client client(*board);
    // Removing the sink is what lets TakeOut show the difference: with it in place the written
    // bytes would go to the sink and not to the queue.
    board->SetOutSink(0x02, nullptr);  // the converter's calibration tables: now queued instead
    board->PushIn(0x82, Bytes{10, 11, 12});
    EXPECT_EQ(client.Control({0xC0, kEcho, 0, 0, 5}).Received(), kEchoReply);
    // The board's family code handles this request, and a recording board notes its wIndex; that
    // is the 3 expected in the list below.
    EXPECT_TRUE(client.Control({0x40, kSoftwareStart, 0, 3, 0}).ok);
    EXPECT_EQ(client.Bulk(0x82, {}, 3).data, (Bytes{10, 11, 12}));
    EXPECT_TRUE(client.Bulk(0x02, {7, 8}).ok);
  }
  // The lambda returns the list by value, so the comparison works on a copy after access to the
  // board's state has ended.
  auto softwareStarts = [](Board& board) {
    return sim::WithAnalogInput(board, [](sim::AnalogInput& adc) { return adc.softwareStarts; });
  };
  // Two control and two bulk transfers were made on each board; the quiet one answered the same
  // four but has nothing to show for them.
  EXPECT_EQ(recording->Log().size(), 4u);
  EXPECT_EQ(recording->TakeOut(0x02), (Bytes{7, 8}));
  EXPECT_EQ(softwareStarts(*recording), std::vector<uint16_t>{3});
  EXPECT_TRUE(quiet->Log().empty());
  EXPECT_TRUE(quiet->TakeOut(0x02).empty());
  EXPECT_TRUE(softwareStarts(*quiet).empty());
}

TEST_P(BothDrivers, UnknownPipesAreRefused) {
  auto board = Plug(GetParam());
  Client client(*board);
  for (uint8_t endpoint : {0x04, 0x84, 0x00}) {
    // Both arguments are given because the loop mixes directions: an OUT address uses the one data
    // byte, an IN address uses the size of 1.
    Result r = client.Bulk(endpoint, {1}, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, sim::ERROR_INVALID_PARAMETER);
  }
  // The refusal happens before the board is involved, so nothing is logged.
  EXPECT_TRUE(board->Log().empty());
}

TEST_P(BothDrivers, TransfersOfAnUnpluggedBoardFailWithTheChosenError) {
  auto board = Plug(GetParam());
  auto other = Plug(GetParam());
  Client client(*board);
  Client unaffected(*other);
  // The second argument becomes the error of transfers made after the unplugging. The client's
  // handles stay open and are still released normally at the end.
  Bus::Get().Unplug(*board, 1617);
  EXPECT_FALSE(board->Plugged());
  for (Result r : {client.Control({0xC0, kEcho, 0, 0, 5}), client.Bulk(0x86, {}, 4), client.Bulk(0x02, {1})}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, 1617u);
  }
  // The other board has the same configuration, so this shows that the unplugging concerns one
  // board and not the whole driver.
  EXPECT_TRUE(unaffected.Control({0xC0, kEcho, 0, 0, 5}).ok);

  auto third = Plug(GetParam());
  Client defaulted(*third);
  // Without an error argument the transfers report that the device is not connected.
  Bus::Get().Unplug(*third);
  EXPECT_EQ(defaulted.Control({0xC0, kEcho, 0, 0, 5}).error, sim::ERROR_DEVICE_NOT_CONNECTED);
}

TEST_P(BothDrivers, ACallerBufferThatCannotBeUsedFailsWith998AndMovesNothing) {
  // Two adjacent pages are mapped: the first can be read but not written, the second allows no
  // access. They stand for the two ways in which a caller's buffer can be unusable.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* readOnly = static_cast<uint8_t*>(mapped);
  uint8_t* noAccess = readOnly + page;
  ASSERT_EQ(::mprotect(noAccess, page, PROT_NONE), 0);

  auto board = Plug(GetParam());
  Client client(*board);
  board->PushIn(0x86, Bytes{1, 2, 3, 4});
  // An IN transfer has to write to the buffer, so the read-only page fails just like the one
  // without access.
  for (auto [buffer, size] : {std::pair<void*, uint32_t>{readOnly, 4}, {noAccess, 4}}) {
    Result r = client.BulkRaw(0x86, buffer, size);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, sim::ERROR_NOACCESS);
  }
  // An OUT transfer only reads the caller's buffer, so it takes the page without access to make it
  // fail.
  Result write = client.BulkRaw(0x02, noAccess, 4);
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(write.error, sim::ERROR_NOACCESS);
  EXPECT_EQ(board->InQueued(0x86), 4u) << "the data stays queued";
  EXPECT_TRUE(board->TakeOut(0x02).empty());
  // The buffer is checked before the transfer counts as one, so these failures leave no log entry,
  // unlike a transfer that fails at the board.
  EXPECT_TRUE(board->Log().empty());
  ::munmap(mapped, 2 * page);
}

// ---- the WinUSB entry points -----------------------------------------------------------

TEST_F(SimBus, LoadWinUsbApiFollowsTheSwitch) {
  platform::WinUsbApi api{};
  Bus::Get().SetWinUsbAvailable(false);
  EXPECT_FALSE(platform::LoadWinUsbApi(api));
  // A failed load leaves the table empty, so a caller can see from a null entry that it must not
  // be used.
  EXPECT_EQ(api.Initialize, nullptr);
  Bus::Get().SetWinUsbAvailable(true);
  ASSERT_TRUE(platform::LoadWinUsbApi(api));
  // The double negation turns each function pointer into a bool, so entries of different types can
  // share one list.
  for (bool present : {!!api.Initialize, !!api.Free, !!api.ControlTransfer, !!api.GetDescriptor,
                       !!api.QueryInterfaceSettings, !!api.QueryPipe, !!api.WritePipe, !!api.ReadPipe})
    EXPECT_TRUE(present);
}

TEST_F(SimBus, WinUsbInitializeNeedsAnOpenWinUsbBoardFile) {
  platform::WinUsbApi api = WinUsb();
  auto cy = Plug(Driver::CyUSB);
  auto win = Plug(Driver::WinUSB);
  Handle cyFile = platform::OpenDevicePath(cy->Path(), ShareMode::ReadWrite);
  Handle winFile = platform::OpenDevicePath(win->Path(), ShareMode::Exclusive);
  // Closing the file here turns its handle into a stale one, which must be refused like a handle
  // of the wrong kind.
  ASSERT_TRUE(platform::CloseHandle(winFile));
  // Four unusable handles: a file of the other driver, a closed WinUSB file, the invalid-handle
  // value and null. They must all give the same error.
  for (Handle bad : {cyFile, winFile, platform::InvalidHandle(), Handle{}}) {
    Handle iface = nullptr;
    platform::SetLastErrorValue(0);
    EXPECT_FALSE(api.Initialize(bad, &iface));
    EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_HANDLE);
  }
  platform::CloseHandle(cyFile);
}

TEST_F(SimBus, AWinUsbInterfaceWorksOnlyWhileItsFileIsOpen) {
  auto board = Plug(Driver::WinUSB);
  Client client(*board);
  // The file is closed behind the client's back while its interface stays allocated, so the
  // transfer fails on the interface although nobody freed it.
  ASSERT_TRUE(platform::CloseHandle(client.file));
  Result r = client.Control({0xC0, kEcho, 0, 0, 5});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, sim::ERROR_INVALID_HANDLE);
  // The member still holds the closed handle; without this the client's destructor would close it
  // a second time. The interface is left for the client to free.
  client.file = nullptr;
}

TEST_F(SimBus, WinUsbDescribesTheInterfaceAndItsThreePipes) {
  auto board = Plug(Driver::WinUSB);
  Client client(*board);
  platform::WinUsbApi api = WinUsb();
  platform::UsbInterfaceDescriptor d{};
  ASSERT_TRUE(api.QueryInterfaceSettings(client.iface, 0, &d));
  EXPECT_EQ(d.bLength, 9);
  EXPECT_EQ(d.bDescriptorType, 4);
  EXPECT_EQ(d.bNumEndpoints, 3);
  platform::SetLastErrorValue(0);
  // The board has a single alternate setting, number 0; asking for the next one ends the
  // enumeration with "no more items".
  EXPECT_FALSE(api.QueryInterfaceSettings(client.iface, 1, &d));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_NO_MORE_ITEMS);

  // The order matters: the pipe index selects an entry in this sequence, with the OUT pipe first
  // and then the two IN pipes.
  const uint8_t expected[] = {0x02, 0x82, 0x86};
  for (uint8_t i = 0; i < 3; ++i) {
    platform::WinUsbPipeInformation pipe{};
    ASSERT_TRUE(api.QueryPipe(client.iface, 0, i, &pipe));
    EXPECT_EQ(pipe.PipeId, expected[i]);
    EXPECT_EQ(pipe.PipeType, platform::UsbdPipeTypeBulk);
    EXPECT_EQ(pipe.MaximumPacketSize, 512);
  }
  platform::WinUsbPipeInformation pipe{};
  platform::SetLastErrorValue(0);
  // Index 3 is one past the last pipe. A caller that counts upwards until it fails gets the same
  // end marker as for the settings.
  EXPECT_FALSE(api.QueryPipe(client.iface, 0, 3, &pipe));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(board->Log().empty()) << "descriptor queries make no bus traffic";
}

TEST_F(SimBus, WinUsbGetDescriptorReadsTheBoardsDescriptors) {
  auto board = Plug(Driver::WinUSB, {.pid = 0x8040, .name = "DIO-8040"});
  Client client(*board);
  platform::WinUsbApi api = WinUsb();
  uint8_t device[18] = {};
  uint32_t n = 0;
  // Descriptor type 1 and index 0 become the high and low byte of wValue, which is the 0x0100
  // found in the log below.
  ASSERT_TRUE(api.GetDescriptor(client.iface, 1, 0, 0x0409, device, sizeof device, &n));
  EXPECT_EQ(n, 18u);
  EXPECT_EQ(device[10] | device[11] << 8, 0x8040);

  uint8_t name[64] = {};
  ASSERT_TRUE(api.GetDescriptor(client.iface, 3, 2, 0x0409, name, sizeof name, &n));
  // A string descriptor has two leading bytes and two bytes per character. The name has eight
  // characters, so 2 + 2 * 8 = 18, and the first byte repeats that length.
  EXPECT_EQ(n, 2u + 2 * 8);
  EXPECT_EQ(name[0], n);
  EXPECT_EQ(name[2], 'D');
  // Character k sits at 2 + 2 * k; position 16 is the eighth and last character of the name.
  EXPECT_EQ(name[16], '0');

  const auto log = board->ControlLog();
  // Unlike the interface and pipe queries, reading a descriptor is a real control transfer, so
  // both calls show up here with their setup fields.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].cyusb);
  EXPECT_EQ(log[0].setup.requestType, 0x80);
  EXPECT_EQ(log[0].setup.request, 0x06);
  EXPECT_EQ(log[0].setup.value, 0x0100);
  EXPECT_EQ(log[1].setup.value, 0x0302);
  EXPECT_EQ(log[1].setup.index, 0x0409);
}

TEST_F(SimBus, WinUsbRefusesWrongDirectionsAndOverlappedCalls) {
  auto board = Plug(Driver::WinUSB);
  Client client(*board);
  platform::WinUsbApi api = WinUsb();
  uint8_t buffer[8] = {};
  // One byte more than the 4096 that a WinUSB control transfer may carry here.
  Bytes big(4097);
  uint32_t n = 0;
  // Its address serves as a non-null overlapped pointer. The calls are refused because the pointer
  // is set, so what it points to does not matter.
  int overlapped = 0;
  const std::pair<const char*, std::function<int32_t()>> calls[] = {
      {"read from the OUT pipe", [&] { return api.ReadPipe(client.iface, 0x02, buffer, 8, &n, nullptr); }},
      {"write to an IN pipe", [&] { return api.WritePipe(client.iface, 0x86, buffer, 8, &n, nullptr); }},
      {"overlapped read", [&] { return api.ReadPipe(client.iface, 0x86, buffer, 8, &n, &overlapped); }},
      {"overlapped control",
       [&] { return api.ControlTransfer(client.iface, {0xC0, kEcho, 0, 0, 8}, buffer, 8, &n, &overlapped); }},
      {"buffer shorter than the setup length",
       [&] { return api.ControlTransfer(client.iface, {0xC0, kEcho, 0, 0, 8}, buffer, 7, &n, nullptr); }},
      {"control data over 4096 bytes",
       [&] { return api.ControlTransfer(client.iface, {0x40, kEcho, 0, 0, 4097}, big.data(), 4097, &n, nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    platform::SetLastErrorValue(0);
    EXPECT_FALSE(call());
    EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(board->Log().empty());
}

// ---- the base firmware -----------------------------------------------------------------

TEST_P(BothDrivers, TheBaseFirmwareAnswersDescriptorsAndTheFirmwareQuery) {
  // Fields that come back in the replies below get distinct values, so a swapped or constant byte
  // would be noticed.
  auto board = Plug(GetParam(), {.pid = 0x8045, .name = "Board", .firmwareQuery = {4, 0, 2}, .vid = 0x1234});
  Client client(*board);
  Result device = client.Control({0x80, 0x06, 0x0100, 0, 18});
  ASSERT_TRUE(device.ok);
  // The ids are low byte first: vendor 0x1234 gives 0x34, 0x12 and product 0x8045 gives 0x45,
  // 0x80. The product string has index 2 and the maker and serial strings have index 0, meaning
  // none.
  EXPECT_EQ(device.data, (Bytes{18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x34, 0x12, 0x45, 0x80, 0x00, 0x01, 0, 2, 0, 1}));
  EXPECT_EQ(client.Control({0x80, 0x06, 0x0100, 0, 8}).data.size(), 8u) << "cut to wLength";

  // 255 asks for more than there is, so only the received part is compared; the rest of the buffer
  // is filler. String 0 is the list of languages, here just 0x0409.
  EXPECT_EQ(client.Control({0x80, 0x06, 0x0300, 0, 255}).Received(), (Bytes{4, 3, 0x09, 0x04}));
  // Five characters at two bytes each plus the two leading bytes give the 12 in front.
  const Bytes name = {12, 3, 'B', 0, 'o', 0, 'a', 0, 'r', 0, 'd', 0};
  EXPECT_EQ(client.Control({0xC0, 0x06, 0x0302, 0, 255}).Received(), name) << "also as a vendor request";
  EXPECT_EQ(client.Control({0x80, 0x06, 0x0302, 0, 255}).Received(), name);
  EXPECT_EQ(client.Control({0xC0, 0xA3, 0x8000, 1, 3}).data, (Bytes{4, 0, 2}));
  // A shorter wLength cuts the answer and is not an error.
  EXPECT_EQ(client.Control({0xC0, 0xA3, 0x8000, 1, 2}).data, (Bytes{4, 0}));

  // Most rows differ from an accepted request in one field, so each shows that the board checks
  // that field. A reply that ignored it would let a wrong request from the library go unnoticed.
  const sim::Setup stalls[] = {
      {0x00, 0x06, 0x0100, 0, 0},        // a descriptor written
      {0x81, 0x06, 0x0100, 0, 18},       // to the interface
      {0x80, 0x06, 0x0200, 0, 9},        // no configuration descriptor
      {0x80, 0x06, 0x0301, 0, 255},      // no maker string
      {0x80, 0x06, 0x0100, 0x0407, 18},  // another language
      {0xC0, 0x06, 0x0100, 0, 18},       // the device descriptor as a vendor request
      {0xC0, 0x06, 0x0302, 0x0409, 255}, // the vendor name request with a language
      {0xC0, 0xA3, 0x0000, 1, 3},        // the firmware query with another wValue,
      {0xC0, 0xA3, 0x8000, 0, 3},        // another wIndex,
      {0x40, 0xA3, 0x8000, 1, 0},        // written,
      {0xA0, 0xA3, 0x8000, 1, 3},        // as a class request
      {0xC1, 0xA3, 0x8000, 1, 3},        // or to the interface
      {0xC0, 0xA2, 0x1DF8, 1, 8},        // an EEPROM read with wIndex 1
      {0xC0, 0x77, 0, 0, 1},             // no such request
  };
  for (const sim::Setup& setup : stalls) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{setup.requestType} << " " << int{setup.request} << " "
                                      << setup.value << " " << setup.index);
    Result r = client.Control(setup);
    EXPECT_FALSE(r.ok);
    // A stall has the same error value through both drivers, so the test needs no case for either.
    EXPECT_EQ(r.error, sim::Reply::kStallError);
  }
}

// Each family's requests stall when a field is not one the board takes, so that the library's
// fields are tested by every test that talks to the board. (Board 0x8001: four digital bytes
// with one direction and one tristate bit each, three counter blocks.)
TEST_P(BothDrivers, RequestsWithWrongFieldsStall) {
  auto board = Plug(GetParam(), {.pid = 0x8001});
  Client client(*board);
  // A setup packet and its data stage; `what` names the wrong part and is printed when the board
  // accepts the request.
  struct Case {
    const char* what;
    sim::Setup setup;
    Bytes data;
  };
  // The data sizes match wLength, so the setup is what is wrong and not the buffer. Request 0x13
  // takes the number of digital bytes in wIndex: one row leaves it 0, and the next gives the
  // correct 4 and spoils only wValue.
  const Case cases[] = {
      {"0x10 with wValue", {0x40, 0x10, 1, 0, 4}, Bytes(4)},
      {"0x10 with wIndex", {0x40, 0x10, 0, 1, 4}, Bytes(4)},
      {"0x10 read", {0xC0, 0x10, 0, 0, 4}, {}},
      {"0x11 with wValue", {0xC0, 0x11, 1, 0, 4}, {}},
      {"0x11 with wIndex", {0xC0, 0x11, 0, 1, 4}, {}},
      {"0x12 flag not a byte", {0x40, 0x12, 0x0100, 0, 6}, Bytes(6)},
      {"0x12 newer layout with wValue", {0x40, 0x12, 1, 4, 5}, Bytes(5)},
      {"0x13 without the byte count", {0xC0, 0x13, 0, 0, 2}, {}},
      {"0x13 with wValue", {0xC0, 0x13, 1, 4, 2}, {}},
      {"0x1F with wIndex", {0x40, 0x1F, 0, 1, 12}, Bytes(12)},
      {"0x20 with wIndex", {0xC0, 0x20, 0x0100, 1, 2}, {}},
      {"0x21 with wIndex", {0x40, 0x21, 0x3400, 1, 0}, {}},
      {"0x21 with data", {0x40, 0x21, 0x3400, 0, 1}, {0}},
      {"0x22 with control bits", {0x40, 0x22, 0x0100, 5, 0}, {}},
      {"0x24 with a gate the board lacks", {0x40, 0x24, 9, 0, 0}, {}},
      {"0x25 with wIndex", {0xC0, 0x25, 0, 1, 18}, {}},
      {"0x26 with wValue", {0xC0, 0x26, 1, 0, 19}, {}},
      {"0x27 with wValue", {0x40, 0x27, 1, 0x0102, 0}, {}},
      {"0x29 with data", {0x40, 0x29, 0, 0, 1}, {0}},
      {"0x29 with wValue", {0x40, 0x29, 1, 0, 0}, {}},
      {"0xA0 with wIndex", {0x40, 0xA0, 0x1000, 1, 1}, {0}},
  };
  for (const Case& c : cases) {
    Result r = client.Control(c.setup, c.data);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, sim::Reply::kStallError) << c.what;
  }
}

TEST_F(SimBus, TheDefaultProductNameNamesTheProduct) {
  auto board = Plug(Driver::CyUSB, {.pid = 0x80AB});
  // A board without a configured name gets one made from its product id, written as four
  // upper-case hexadecimal digits.
  EXPECT_EQ(board->Config().name, "Sim board 80AB");
}

TEST_P(BothDrivers, TheEepromHoldsTheSerialNumberAndKeepsWrites) {
  // The digits of the serial number differ from byte to byte, so the read below shows the order:
  // 0xEF comes first, the lowest byte.
  auto board = Plug(GetParam(), {.serial = 0x0123456789ABCDEF});
  auto unset = Plug(GetParam());
  Client client(*board);
  Client unsetClient(*unset);
  EXPECT_EQ(client.Control({0xC0, 0xA2, 0x1DF8, 0, 8}).data, (Bytes{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
  // A board without a serial number shows the contents of an unwritten memory, 0xFF in each of the
  // eight bytes.
  EXPECT_EQ(unsetClient.Control({0xC0, 0xA2, 0x1DF8, 0, 8}).data, Bytes(8, 0xFF));

  ASSERT_TRUE(client.Control({0x40, 0xA2, 0x1E00, 0, 3}, {5, 6, 7}).ok);
  // The read starts one byte before the written range. It returns the last serial byte from
  // 0x1DFF, then the three new bytes, then an untouched 0xFF, so the write changed neither
  // neighbour.
  EXPECT_EQ(client.Control({0xC0, 0xA2, 0x1DFF, 0, 5}).data, (Bytes{0x01, 5, 6, 7, 0xFF}));

  // Four bytes remain from 0x1FFC up to the end of the memory at 0x2000, so a read of eight
  // succeeds with four.
  Result tail = client.Control({0xC0, 0xA2, 0x1FFC, 0, 8});
  ASSERT_TRUE(tail.ok);
  EXPECT_EQ(tail.count, (GetParam() == Driver::CyUSB ? 38u : 0u) + 4u) << "reads past the end return fewer bytes";

  // Writes are stricter than reads: two of these four bytes would still fit, but the whole request
  // stalls and not even the first is stored.
  Result past = client.Control({0x40, 0xA2, 0x1FFE, 0, 4}, {1, 2, 3, 4});
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.error, sim::Reply::kStallError);
  EXPECT_EQ(board->Eeprom()[0x1FFE], 0xFF) << "a write that does not fit writes nothing";
}

// ---- waits and what ends them -----------------------------------------------------------

enum class Block { Stall, ReadWait };

// One way to end a blocked transfer: `block` says where the transfer waits, `wake` is run on the
// test's thread while it does, and `ok` and `error` are what the transfer must then return.
struct WakeCase {
  const char* name;
  Driver driver;
  Block block;
  std::function<void(Board&, Client&)> wake;
  bool ok;
  uint32_t error;
};

// A transfer blocks (in a stall, or waiting for IN data) on another thread; the case's wake-up
// must end it with the expected result, within bounds.
TEST_F(SimBus, BlockedTransfersEndByReleaseDataUnplugCancelOrClose) {
  // It returns a wake-up that carries its own copy of the error; a reference would point to a
  // parameter that is gone when the wake-up runs.
  const auto unplug = [](uint32_t error) { return [=](Board& b, Client&) { Bus::Get().Unplug(b, error); }; };
  const auto cancel = [](Board&, Client& c) { EXPECT_TRUE(platform::CancelIo(c.file)); };
  const auto close = [](Board&, Client& c) {
    EXPECT_TRUE(platform::CloseHandle(c.file));
    c.file = nullptr;
  };
  const auto push = [](Board& b, Client&) { b.PushIn(0x86, Bytes{1, 2}); };
  const auto release = [](Board& b, Client&) { b.ReleaseStalls(); };
  const auto freeInterface = [](Board&, Client& c) {
    // The interface is freed with a newly loaded table because the client's own is private. The
    // file stays open, so this shows that freeing the interface alone ends the read.
    EXPECT_TRUE(WinUsb().Free(c.iface));
    c.iface = nullptr;
  };
  const WakeCase cases[] = {
      {"CyUSB stall, released", Driver::CyUSB, Block::Stall, release, true, 0},
      {"CyUSB stall, unplugged", Driver::CyUSB, Block::Stall, unplug(1617), false, 1617},
      {"CyUSB stall, cancelled", Driver::CyUSB, Block::Stall, cancel, false, sim::ERROR_OPERATION_ABORTED},
      {"CyUSB stall, closed", Driver::CyUSB, Block::Stall, close, false, sim::ERROR_OPERATION_ABORTED},
      {"CyUSB read, data", Driver::CyUSB, Block::ReadWait, push, true, 0},
      {"CyUSB read, unplugged", Driver::CyUSB, Block::ReadWait, unplug(1167), false, 1167},
      {"CyUSB read, cancelled", Driver::CyUSB, Block::ReadWait, cancel, false, sim::ERROR_OPERATION_ABORTED},
      {"CyUSB read, closed", Driver::CyUSB, Block::ReadWait, close, false, sim::ERROR_OPERATION_ABORTED},
      {"WinUSB stall, released", Driver::WinUSB, Block::Stall, release, true, 0},
      {"WinUSB stall, unplugged", Driver::WinUSB, Block::Stall, unplug(31), false, 31},
      {"WinUSB read, data", Driver::WinUSB, Block::ReadWait, push, true, 0},
      {"WinUSB read, unplugged", Driver::WinUSB, Block::ReadWait, unplug(1617), false, 1617},
      {"WinUSB read, file cancelled", Driver::WinUSB, Block::ReadWait, cancel, false, sim::ERROR_OPERATION_ABORTED},
      {"WinUSB read, file closed", Driver::WinUSB, Block::ReadWait, close, false, sim::ERROR_OPERATION_ABORTED},
      {"WinUSB read, interface freed", Driver::WinUSB, Block::ReadWait, freeInterface, false,
       sim::ERROR_OPERATION_ABORTED},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own board, because some of them unplug it and the log is expected to hold
    // a single entry.
    auto board = Plug(c.driver);
    Client client(*board);
    if (c.block == Block::Stall) board->InjectFault({.match = {.request = kEcho}, .action = Fault::Action::Stall});
    // The async policy forces a thread; a deferred call would run only in get() and could not be
    // blocked while the test wakes it. If a check below leaves the test early, the future's
    // destructor waits for the thread before the client it uses is destroyed.
    std::future<Result> transfer = std::async(std::launch::async, [&] {
      return c.block == Block::Stall ? client.Control({0xC0, kEcho, 0, 0, 5}) : client.Bulk(0x86, {}, 8);
    });
    // The wake-up must come after the transfer has blocked. A cancel sent too early would find
    // nothing pending, and the transfer would then wait until its time-out.
    ASSERT_TRUE(WaitUntil([&] {
      return (c.block == Block::Stall ? board->StalledTransfers() : board->WaitingReads()) == 1;
    })) << "the transfer did not block";
    c.wake(*board, client);
    ASSERT_EQ(transfer.wait_for(2s), std::future_status::ready) << "the transfer was not woken";
    Result r = transfer.get();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    if (c.ok) {
      EXPECT_FALSE(r.data.empty());
    }
    // Whichever way the transfer ended, it must have left the board's counts of blocked transfers,
    // or later tests of this kind would see it as still waiting.
    EXPECT_EQ(board->StalledTransfers(), 0u);
    EXPECT_EQ(board->WaitingReads(), 0u);
    const auto log = board->Log();
    ASSERT_EQ(log.size(), 1u);
    // The log gets one entry for the transfer, with the error it ended in, also when it was
    // aborted.
    EXPECT_EQ(log[0].error, c.error);
  }
}

TEST_F(SimBus, AReadWithNoDataAndAStallNeverReleasedFailWith121AfterTheReadTimeout) {
  // Short enough to keep the test quick, long enough to be told from a call that fails at once.
  Bus::Get().SetReadTimeoutMs(100);
  auto board = Plug();
  Client client(*board);
  board->InjectFault({.match = {.request = kEcho}, .action = Fault::Action::Stall});
  // Two calls that nothing will wake: a read from an empty pipe and a request held by the stall.
  // The same limit has to end both.
  for (std::function<Result()> call : {std::function<Result()>([&] { return client.Bulk(0x86, {}, 4); }),
                                       std::function<Result()>([&] { return client.Control({0xC0, kEcho, 0, 0, 5}); })}) {
    const auto start = std::chrono::steady_clock::now();
    Result r = call();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, sim::ERROR_SEM_TIMEOUT);
    // The lower bound shows that the call really waited. The upper one is wide, so that a busy
    // machine does not fail the test.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
  }
}

// A board has no time-out of its own: without one set, a read with no data waits until data
// comes or it is cancelled.
TEST_P(BothDrivers, WithoutATimeOutAReadWaitsUntilItIsCancelled) {
  // Zero turns the time-out off and does not mean an immediate failure. From here only data, a
  // cancel or the loss of the handle or board can end the read.
  Bus::Get().SetReadTimeoutMs(0);
  auto board = Plug(GetParam());
  Client client(*board);
  auto read = std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 4); });
  ASSERT_TRUE(WaitUntil([&] { return board->WaitingReads() == 1; }));
  EXPECT_TRUE(platform::CancelIo(client.file));
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  const Result r = read.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, sim::ERROR_OPERATION_ABORTED);
}

TEST_F(SimBus, AZeroLengthReadDoesNotWait) {
  auto board = Plug();
  Client client(*board);
  // The pipe is empty, yet a read of zero bytes has nothing to wait for and succeeds at once with
  // a count of 0.
  Result r = client.Bulk(0x86, {}, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.count, 0u);
}

TEST_F(SimBus, CancelIoNeedsAFileWithSomethingPending) {
  auto board = Plug(Driver::WinUSB);
  Client client(*board);
  // A valid file with nothing to cancel is told apart from a handle that is not a file, so callers
  // can treat "not found" as a transfer that has already ended.
  const std::pair<Handle, uint32_t> cases[] = {
      {client.file, sim::ERROR_NOT_FOUND},        // nothing pending
      {client.iface, sim::ERROR_INVALID_HANDLE},  // not a file handle
      {platform::InvalidHandle(), sim::ERROR_INVALID_HANDLE},
  };
  for (auto [handle, error] : cases) {
    platform::SetLastErrorValue(0);
    EXPECT_FALSE(platform::CancelIo(handle));
    EXPECT_EQ(platform::GetLastErrorValue(), error);
  }
}

// Two requests pending on one file (on WinUSB through one interface): CancelRequest ends the one
// it names and leaves the other, which then completes with its data; a request that is not
// pending, or a handle that is no file, is refused.
TEST_P(BothDrivers, CancelRequestEndsOnlyTheRequestItNames) {
  auto board = Plug(GetParam());
  Client client(*board);
  // A request is known by its object, so these must outlive the transfers that use them; they are
  // declared before the futures, which are destroyed first. `idle` is not given to a transfer.
  platform::IoRequest first, second, idle;
  std::future<Result> mine = std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 4, &first); });
  std::future<Result> theirs = std::async(std::launch::async, [&] { return client.Bulk(0x82, {}, 4, &second); });
  // Both reads have to be waiting before the first cancel, or a refusal could simply mean that the
  // thread had not got there yet.
  ASSERT_TRUE(WaitUntil([&] { return board->WaitingReads() == 2; }));

  platform::SetLastErrorValue(0);
  EXPECT_FALSE(platform::CancelRequest(client.file, idle));
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_NOT_FOUND);
  if (client.iface != nullptr) {
    // `first` is pending at this moment, so only the kind of handle can be the reason for the
    // refusal. A CyUSB client has no interface handle and skips this.
    EXPECT_FALSE(platform::CancelRequest(client.iface, first));
    EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_INVALID_HANDLE);
  }
  // The refused cancels must not have ended either read.
  EXPECT_EQ(board->WaitingReads(), 2u);

  EXPECT_TRUE(platform::CancelRequest(client.file, first));
  ASSERT_EQ(mine.wait_for(2s), std::future_status::ready);
  const Result cancelled = mine.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, sim::ERROR_OPERATION_ABORTED);
  // A short wait that is expected to run out: the other read is still blocked 50 ms after the
  // cancel.
  EXPECT_EQ(theirs.wait_for(50ms), std::future_status::timeout) << "the other request was ended too";
  EXPECT_FALSE(platform::CancelRequest(client.file, first)) << "a request that has returned is found pending";
  board->PushIn(0x82, Bytes{9, 8});
  ASSERT_EQ(theirs.wait_for(2s), std::future_status::ready);
  const Result completed = theirs.get();
  EXPECT_TRUE(completed.ok);
  EXPECT_EQ(completed.data, (Bytes{9, 8, 0xEE, 0xEE}));
  const auto log = board->Log();
  // The two threads may start in either order, but the log lists the transfers as they ended:
  // first the cancelled read, then the one that got its data.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].error, sim::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(log[1].error, 0u);
}

// A delayed request misses only the cancels that would have ended it: those of its own request
// and those of its file, not another request's on the same file.
TEST_P(BothDrivers, ADelayedRequestMissesOnlyTheCancelsThatNameIt) {
  auto board = Plug(GetParam());
  Client client(*board);
  platform::IoRequest delayedRequest, other;
  // The next transfer on this pipe is held before it reaches the board, until two cancels that
  // apply to it have missed it.
  board->DelayArrival({.endpoint = 0x86}, 2);
  std::future<Result> delayed =
      std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 4, &delayedRequest); });
  ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 1; }));
  // This names another request, so it fails and does not count towards the two.
  EXPECT_FALSE(platform::CancelRequest(client.file, other));
  // The first counted miss. The cancel reports that nothing was found, because a held transfer is
  // not pending yet.
  EXPECT_FALSE(platform::CancelRequest(client.file, delayedRequest)) << "found the delayed read pending";
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_NOT_FOUND);
  EXPECT_EQ(delayed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(board->DelayedTransfers(), 1u) << "another request's cancel let it arrive";
  // A cancel of the whole file would also have ended this read, so it is the second miss, although
  // it reports failure as well. After it the read moves on to the board.
  EXPECT_FALSE(platform::CancelIo(client.file));
  ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 0 && board->WaitingReads() == 1; }))
      << "the read did not arrive after the cancels it missed";
  EXPECT_FALSE(platform::CancelRequest(client.file, other));
  // The read is an ordinary pending one now, so the cancel that missed it before ends it.
  EXPECT_TRUE(platform::CancelRequest(client.file, delayedRequest));
  ASSERT_EQ(delayed.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(delayed.get().error, sim::ERROR_OPERATION_ABORTED);
}

TEST_F(SimBus, CancelIoEndsOnlyTheTransfersOfItsOwnFile) {
  auto board = Plug();
  // Both clients have their own file on one board. They read different pipes, so the data pushed
  // later can only satisfy the second.
  Client first(*board);
  Client second(*board);
  std::future<Result> mine = std::async(std::launch::async, [&] { return first.Bulk(0x86, {}, 4); });
  std::future<Result> theirs = std::async(std::launch::async, [&] { return second.Bulk(0x82, {}, 4); });
  ASSERT_TRUE(WaitUntil([&] { return board->WaitingReads() == 2; }));
  EXPECT_TRUE(platform::CancelIo(first.file));
  ASSERT_EQ(mine.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(mine.get().error, sim::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(theirs.wait_for(50ms), std::future_status::timeout) << "the other file's read was ended too";
  board->PushIn(0x82, Bytes{1});
  ASSERT_EQ(theirs.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(theirs.get().ok);
}

// A delayed transfer is not yet pending: the cancels it is told to miss do not end it (a later
// transfer that matches too is not delayed, and the first cancel ends that one); then it
// reaches the board and waits there for data, and the next cancel ends it.
TEST_P(BothDrivers, ADelayedTransferArrivesAfterTheCancelsItMisses) {
  auto board = Plug(GetParam());
  Client client(*board);
  board->DelayArrival({.endpoint = 0x86}, 2);
  std::future<Result> delayed = std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 4); });
  ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 1; }));
  // It starts only after the first read is seen to be held, so it is certain which of the two the
  // delay caught. A delay applies to one transfer, and this one goes straight to the board.
  std::future<Result> next = std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 4); });
  ASSERT_TRUE(WaitUntil([&] { return board->WaitingReads() == 1; })) << "the next read was delayed too";
  // It succeeds because of the second read, which it ends, and it also counts as the first of the
  // two cancels that the held read misses.
  EXPECT_TRUE(platform::CancelIo(client.file));
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(next.get().error, sim::ERROR_OPERATION_ABORTED);
  // Only the held read is left, so the cancel finds nothing. It is the second miss and lets the
  // read arrive.
  EXPECT_FALSE(platform::CancelIo(client.file)) << "found the delayed read pending";
  EXPECT_EQ(platform::GetLastErrorValue(), sim::ERROR_NOT_FOUND);
  ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 0 && board->WaitingReads() == 1; }))
      << "the read did not arrive after the cancels it missed";
  EXPECT_TRUE(platform::CancelIo(client.file));
  ASSERT_EQ(delayed.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(delayed.get().error, sim::ERROR_OPERATION_ABORTED);
}

// Only the cancels of its own file count: a CyUSB board has a file per opener.
TEST_F(SimBus, ADelayedTransferMissesOnlyTheCancelsOfItsOwnFile) {
  auto board = Plug();
  Client client(*board);
  Client other(*board);
  // Without a number the transfer misses one cancel: the single CancelIo on its own file further
  // down is enough to let it through.
  board->DelayArrival({.endpoint = 0x86});
  std::future<Result> delayed = std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 4); });
  ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 1; }));
  EXPECT_FALSE(platform::CancelIo(other.file));
  // Closing another file of the same board does not count either; the read belongs to the first
  // client's file.
  other.Close();
  EXPECT_EQ(delayed.wait_for(50ms), std::future_status::timeout) << "another file's cancel let it arrive";
  EXPECT_EQ(board->DelayedTransfers(), 1u);
  EXPECT_FALSE(platform::CancelIo(client.file));
  ASSERT_TRUE(WaitUntil([&] { return board->WaitingReads() == 1; }));
  board->PushIn(0x86, Bytes{7});
  ASSERT_EQ(delayed.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(delayed.get().data, (Bytes{7, 0xEE, 0xEE, 0xEE}));
}

TEST_P(BothDrivers, ADelayedTransferArrivesWhenItsHandleIsClosedOrTheBoardUnplugged) {
  struct Case {
    const char* name;
    std::function<void(Board&, Client&)> act;
    uint32_t error;
  };
  // The closed case ends with an invalid handle and not with an aborted operation: the transfer
  // was not pending when the handle went away, so on arrival it finds no handle. A read that
  // already waits at the board is aborted instead.
  const Case cases[] = {
      {"closed", [](Board&, Client& c) { c.Close(); }, sim::ERROR_INVALID_HANDLE},
      {"unplugged", [](Board& b, Client&) { Bus::Get().Unplug(b, 1617); }, 1617},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Plug(GetParam());
    Client client(*board);
    // The match is by kind this time, so a read from either IN pipe would be held.
    board->DelayArrival({.kind = LogEntry::Kind::BulkIn});
    // The read uses copies of the handles, which the case may close meanwhile.
    std::future<Result> read = std::async(std::launch::async, [&, file = client.file, iface = client.iface] {
      uint8_t data[4];
      uint32_t n = 0;
      platform::SetLastErrorValue(0);
      Bytes header(38, 0);
      header[13] = 0x86;
      const bool ok = GetParam() == Driver::CyUSB
                          ? platform::DeviceIoControl(file, kBulkCode, header.data(), 38, data, 4, &n)
                          : WinUsb().ReadPipe(iface, 0x86, data, 4, &n, nullptr) != 0;
      return Finish(ok, n, {});
    });
    ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 1; }));
    c.act(*board, client);
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
    const Result r = read.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

// A transfer held through every cancel arrives when the test lets it go, and then runs as usual:
// it gets the data that comes. A transfer delayed later is held again.
TEST_P(BothDrivers, ADelayedTransferArrivesWhenReleased) {
  auto board = Plug(GetParam());
  Client client(*board);
  for (uint8_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The largest count, so that no realistic number of cancels lets the transfer through; only
    // the release does.
    board->DelayArrival({.endpoint = 0x86}, std::numeric_limits<uint32_t>::max());
    std::future<Result> delayed = std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 1); });
    ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 1; }));
    for (int cancel = 0; cancel < 3; ++cancel) EXPECT_FALSE(platform::CancelIo(client.file));
    EXPECT_EQ(delayed.wait_for(50ms), std::future_status::timeout) << "a cancel ended the held transfer";
    // The transfer is let go without being ended: it has to appear among the waiting reads next,
    // and then needs data like any other.
    board->ReleaseDelayed();
    ASSERT_TRUE(WaitUntil([&] { return board->DelayedTransfers() == 0 && board->WaitingReads() == 1; }))
        << "the released read did not reach the board";
    // The byte is the round number, so the second round cannot pass with data left from the first.
    board->PushIn(0x86, Bytes{round});
    ASSERT_EQ(delayed.wait_for(2s), std::future_status::ready);
    const Result r = delayed.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, Bytes{round});
  }
}

// ---- faults ----------------------------------------------------------------------------

TEST_P(BothDrivers, FaultActionsChangeTheTransferTheyMatch) {
  auto board = Plug(GetParam());
  Client client(*board);
  // Control counts include the CyUSB header, so it is added to the expected values; bulk counts
  // are compared without it.
  const uint32_t header = GetParam() == Driver::CyUSB ? 38 : 0;

  board->InjectFault({.match = {.request = kEcho}, .action = Fault::Action::Fail, .error = 1617});
  Result failed = client.Control({0xC0, kEcho, 0, 0, 5});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, 1617u);
  EXPECT_EQ(board->Log().back().error, 1617u);

  // The amount is what is missing: five reply bytes less two leaves three, and the fourth byte of
  // the buffer keeps its filler.
  board->InjectFault({.match = {.request = kEcho}, .action = Fault::Action::Short, .amount = 2});
  Result shortReply = client.Control({0xC0, kEcho, 0, 0, 5});
  EXPECT_EQ(shortReply.count, header + 3);
  EXPECT_EQ(Bytes(shortReply.data.begin(), shortReply.data.begin() + 4), (Bytes{1, 2, 3, 0xEE}));

  // The driver claims 5 + 7 = 12 bytes while it wrote five. Code that trusts the count would read
  // past the reply, which is what this action lets the library be tested for.
  board->InjectFault({.match = {.request = kEcho}, .action = Fault::Action::ReportExtra, .amount = 7});
  Result extra = client.Control({0xC0, kEcho, 0, 0, 5});
  EXPECT_EQ(extra.count, header + 5 + 7);
  EXPECT_EQ(board->Log().back().data, kEchoReply) << "only the count grows";

  // For a write the board really takes less: one of three bytes is dropped, so both the count and
  // the queue show two.
  board->InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Short, .amount = 1});
  Result shortWrite = client.Bulk(0x02, {1, 2, 3});
  EXPECT_EQ(shortWrite.count, 2u);
  EXPECT_EQ(board->TakeOut(0x02), (Bytes{1, 2}));

  board->PushIn(0x86, Bytes{1, 2, 3, 4});
  board->InjectFault({.match = {.endpoint = 0x86}, .action = Fault::Action::Short, .amount = 1});
  Result shortRead = client.Bulk(0x86, {}, 4);
  EXPECT_EQ(shortRead.count, 3u);
  EXPECT_EQ(board->InQueued(0x86), 1u) << "what was not sent stays queued";

  // One byte is left in the queue from the read before, so the count is 1 + 10 = 11, more than the
  // four bytes of the buffer.
  board->InjectFault({.match = {.endpoint = 0x86}, .action = Fault::Action::ReportExtra, .amount = 10});
  EXPECT_EQ(client.Bulk(0x86, {}, 4).count, 11u);

  EXPECT_TRUE(client.Control({0xC0, kEcho, 0, 0, 5}).ok) << "each fault applied once";
}

TEST_F(SimBus, AFaultWithErrorZeroFailsWithoutSettingTheLastError) {
  auto board = Plug(Driver::WinUSB);
  Client client(*board);
  board->InjectFault({.match = {.kind = LogEntry::Kind::BulkIn}, .action = Fault::Action::Fail, .error = 0});
  platform::WinUsbApi api = WinUsb();
  uint8_t buffer[4];
  uint32_t n = 0;
  // The entry point is called directly because the client clears the last-error value before its
  // transfers. The 31 must survive, which shows that the call failed without writing an error.
  platform::SetLastErrorValue(31);
  EXPECT_FALSE(api.ReadPipe(client.iface, 0x86, buffer, 4, &n, nullptr));
  EXPECT_EQ(platform::GetLastErrorValue(), 31u);
}

struct PatternCase {
  // Matching transfers are let through `skip` times, then hit `count` times; a count of 0 means
  // without end. With skip 3 and count 0 the last three of the six fail.
  uint32_t skip, count;
  std::vector<bool> fails;  // of six matching transfers in a row
};

TEST_F(SimBus, FaultsSkipThenApplyCountTimes) {
  const PatternCase cases[] = {
      {0, 1, {true, false, false, false, false, false}},
      {2, 1, {false, false, true, false, false, false}},
      {1, 3, {false, true, true, true, false, false}},
      {3, 0, {false, false, false, true, true, true}},
  };
  auto board = Plug();
  Client client(*board);
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "skip " << c.skip << " count " << c.count);
    // The fault of the previous row may still be active, as one with count 0 does not run out, and
    // it would mix with the new pattern.
    board->ClearFaults();
    // No action is given, so this also relies on the default action being a failure with the given
    // error.
    board->InjectFault({.match = {.request = kEcho}, .error = 5, .skip = c.skip, .count = c.count});
    std::vector<bool> fails;
    for (int i = 0; i < 6; ++i) {
      fails.push_back(!client.Control({0xC0, kEcho, 0, 0, 5}).ok);
      // This request runs between the matching ones. If it used up part of the skip or the count,
      // the pattern would shift.
      EXPECT_TRUE(client.Control({0xC0, 0xA3, 0x8000, 1, 3}).ok) << "another request was hit";
    }
    EXPECT_EQ(fails, c.fails);
  }
}

TEST_F(SimBus, FaultsMatchByKindRequestAndEndpoint) {
  struct MatchCase {
    const char* name;
    sim::FaultMatch match;
    // One flag per transfer in a fixed order, true where the fault must hit.
    std::vector<bool> hits;  // control kEcho, control 0xA3, bulk in 0x86, bulk in 0x82, bulk out 0x02
  };
  const MatchCase cases[] = {
      {"anything", {}, {true, true, true, true, true}},
      {"request", {.request = kEcho}, {true, false, false, false, false}},
      {"endpoint", {.endpoint = 0x82}, {false, false, false, true, false}},
      {"kind", {.kind = LogEntry::Kind::BulkIn}, {false, false, true, true, false}},
      {"kind and endpoint", {.kind = LogEntry::Kind::BulkOut, .endpoint = 0x02}, {false, false, false, false, true}},
  };
  auto board = Plug();
  Client client(*board);
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    board->ClearFaults();
    // With a count of 0 the fault stays active for all five transfers, so each of them is tested
    // against the same match.
    board->InjectFault({.match = c.match, .error = 5, .count = 0});
    // Both IN pipes get a byte, so a read that the fault misses succeeds at once. On an empty pipe
    // it would time out and look like a hit.
    board->PushIn(0x86, Bytes{1});
    board->PushIn(0x82, Bytes{1});
    // A braced list is evaluated from left to right, so the transfers run in the order of the
    // expected flags.
    const std::vector<bool> hits = {
        !client.Control({0xC0, kEcho, 0, 0, 5}).ok, !client.Control({0xC0, 0xA3, 0x8000, 1, 3}).ok,
        !client.Bulk(0x86, {}, 1).ok, !client.Bulk(0x82, {}, 1).ok, !client.Bulk(0x02, {1}).ok};
    EXPECT_EQ(hits, c.hits);
    board->ClearFaults();
    // A read that was hit leaves its byte in the queue. It is taken out here, with the faults
    // already cleared, so that the next case starts with empty pipes.
    for (uint8_t endpoint : {0x86, 0x82})
      if (board->InQueued(endpoint)) client.Bulk(endpoint, {}, 1);
  }
}

// ---- family hooks ----------------------------------------------------------------------

struct Counter {
  // State that the board creates on first use and then keeps: the handler and the test both get
  // the same object.
  int calls = 0;
};

TEST_F(SimBus, HandlersKeepStateAndFeedPipesWithTheLockHeld) {
  auto board = Plug();
  // A start command that queues a block of samples, as an acquisition family would.
  board->OnRequest(0xBC, [](Board& b, const sim::Setup& s, std::span<const uint8_t>) {
    ++b.State<Counter>().calls;
    // The handler fills the pipe while its own transfer is still being handled, so PushIn has to
    // work from inside a handler. wValue is the number of bytes: 6 and then 2 give the 8 read
    // below.
    b.PushIn(0x86, Bytes(s.value, 0xAB));
    return sim::Reply::Ok();
  });
  Client client(*board);
  ASSERT_TRUE(client.Control({0x40, 0xBC, 6, 0, 0}).ok);
  ASSERT_TRUE(client.Control({0x40, 0xBC, 2, 0, 0}).ok);
  EXPECT_EQ(board->State<Counter>().calls, 2);
  EXPECT_EQ(client.Bulk(0x86, {}, 100).count, 8u);

  // A null handler removes the earlier one, and a request without a handler stalls.
  board->OnRequest(0xBC, nullptr);
  EXPECT_EQ(client.Control({0x40, 0xBC, 6, 0, 0}).error, sim::Reply::kStallError);
}

TEST_F(SimBus, SourcesProduceOnDemandAndSinksConsume) {
  auto board = Plug();
  // It is atomic because the test sets it while the reading thread may be running the source.
  std::atomic<bool> ready = false;  // the source has nothing until the test says so
  board->SetInSource(0x86, [&](Board&, Bytes& queue, uint32_t wanted) {
    // The source adds to the pipe's queue what the read asks for. Adding nothing means that there
    // is no data yet, and the read goes on waiting.
    if (ready) queue.insert(queue.end(), wanted, 0x11);
  });
  Bytes sunk;
  // The returned value decides the write: 0 accepts it, and another value becomes the error of the
  // transfer.
  board->SetOutSink(0x02, [&](Board&, std::span<const uint8_t> data) -> uint32_t {
    if (data.size() > 4) return 24;
    sunk.insert(sunk.end(), data.begin(), data.end());
    return 0;
  });
  Client client(*board);

  std::future<Result> read = std::async(std::launch::async, [&] { return client.Bulk(0x86, {}, 3); });
  ASSERT_TRUE(WaitUntil([&] { return board->WaitingReads() == 1; }));
  // Nothing tells the board about this change, so the waiting read has to ask the source again by
  // itself.
  ready = true;
  ASSERT_EQ(read.wait_for(2s), std::future_status::ready) << "a source that has data later is asked again";
  EXPECT_EQ(read.get().data, (Bytes{0x11, 0x11, 0x11}));

  EXPECT_TRUE(client.Bulk(0x02, {1, 2}).ok);
  Result refused = client.Bulk(0x02, {1, 2, 3, 4, 5});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, 24u);
  // The refused five bytes left no trace; only the two of the accepted write were stored.
  EXPECT_EQ(sunk, (Bytes{1, 2}));
  EXPECT_TRUE(board->TakeOut(0x02).empty()) << "a sink takes the data instead of the queue";
}

TEST_F(SimBus, PipeCallsNameAPipeOfTheRightDirection) {
  auto board = Plug();
  // A wrong pipe in these calls is a mistake in the test itself, so it throws and does not return
  // an error. An OUT pipe, an unknown pipe and an IN pipe are tried where another kind is needed.
  EXPECT_THROW(board->PushIn(0x02, Bytes{1}), std::invalid_argument);
  EXPECT_THROW(board->PushIn(0x84, Bytes{1}), std::invalid_argument);
  EXPECT_THROW(board->TakeOut(0x86), std::invalid_argument);
  EXPECT_THROW(board->SetOutSink(0x82, nullptr), std::invalid_argument);
}

// Several threads on their own handles at once, with a feeder: the ThreadSanitizer build
// checks the bus's locking here.
TEST_F(SimBus, ManyThreadsTransferAtOnce) {
  auto board = Plug();
  constexpr int kThreads = 4, kRounds = 100;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      // The client is opened on the worker's thread and closed there before its result is
      // returned, so opening and closing overlap with the other workers' transfers too.
      Client client(*board);
      int ok = 0;
      for (int i = 0; i < kRounds; ++i) {
        // A success adds 1, so a worker without failures ends at three per round, 300 in all.
        ok += client.Control({0xC0, kEcho, 0, 0, 5}).ok;
        // The reads compete for one queue, and it does not matter which worker gets which byte. A
        // worker that is ahead of the feeder waits here.
        ok += client.Bulk(0x86, {}, 1).ok;
        ok += client.Bulk(0x02, {1}).ok;
      }
      return ok;
    }));
  }
  std::future<void> feeder = std::async(std::launch::async, [&] {
    // 400 bytes for 400 one-byte reads: fewer would leave a read waiting until its time-out. The
    // value wraps after 255, which is harmless because it is not compared.
    for (int i = 0; i < kThreads * kRounds; ++i) board->PushIn(0x86, Bytes{uint8_t(i)});
  });
  feeder.get();
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w.get(), 3 * kRounds);
  }
  // 3 transfers in 100 rounds on 4 threads make 1200 entries. A lost update in the log would show
  // as a smaller number, and one in the OUT queue as fewer than 400 bytes.
  EXPECT_EQ(board->Log().size(), std::size_t{3 * kThreads * kRounds});
  EXPECT_EQ(board->TakeOut(0x02).size(), std::size_t{kThreads * kRounds});
}

}  // namespace
