// The firmware-2 features and the extension family through VORTAQ.dll on both drivers: the
// board's defaults table written and read back in data stages of 1024 bytes, the input latches
// handed out block by block, the clock synchronisation and the range-limit record, byte for byte
// at the board; a read the board fails, answered with the driver's code and the caller's memory
// left alone; and caller memory that Windows refuses to read or write, answered with 998 (or
// 1359 for a size variable) instead of a crash.
#include <windows.h>

#include <functional>
#include <vector>

#include "boards_fixture.h"
#include "platform/sim/board_extension.h"
#include "platform/sim/board_fw2.h"

namespace vortaq::wine {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::LogEntry;

constexpr uint16_t kWinUsbBoard = 0x8001;  // 4 digital bytes, custom clocks, debounce
constexpr uint16_t kCyUsbBoard = 0x8006;   // 3 digital bytes, custom clocks, debounce
constexpr uint8_t kFirmware2 = 0x3C;
constexpr uint8_t kLatchRead = 0x14;
constexpr uint8_t kDebouncedRead = 0x15;
constexpr uint8_t kExtensionDebounce = 0x18;
constexpr uint8_t kSync = 0xC4;
constexpr uint8_t kFeatureQuery = 0xA3;  // the firmware-2 gate's, on a slot's first call
constexpr uint32_t kBusError = 1117;  // a transfer error that leaves the board bound

class Firmware2Test : public OneBoardTest {
 protected:
  template <class F>
  auto Fw2(F&& f) {
    return With<sim::Firmware2State>(*board_, std::forward<F>(f));
  }
  uint32_t DioBytes() const { return GetParam() == kWinUsbBoard ? 4 : 3; }
  bool Cyusb() const { return GetParam() == kCyUsbBoard; }
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, Firmware2Test, ::testing::Values(kWinUsbBoard, kCyUsbBoard),
                         [](const auto& info) { return info.param == kWinUsbBoard ? "WinUSB" : "CyUSB"; });

TEST_P(Firmware2Test, RequestsReachTheBoardByteForByte) {
  // The largest defaults table, out and back in.
  const Bytes table = Pattern(1024, 0x21);
  uint32_t size = 1024;
  ASSERT_EQ(VORTAQ_SetDefaultsTable(slot_, const_cast<uint8_t*>(table.data()), &size), 0u);
  EXPECT_EQ(Fw2([](sim::Firmware2State& s) { return s.defaults; }), table);
  Bytes back(1100, 0xEE);
  size = 1024;
  ASSERT_EQ(VORTAQ_GetDefaultsTable(slot_, back.data(), &size), 0u);
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 1024), table);
  EXPECT_EQ(back[1024], 0xEE);
  const auto requests = Controls(*board_, kFirmware2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].setup.requestType, 0x40);
  EXPECT_EQ(requests[0].setup.index, 0x22);
  EXPECT_EQ(requests[0].data, table);
  EXPECT_EQ(requests[1].setup.requestType, 0xC0);
  EXPECT_EQ(requests[1].setup.index, 0x20);
  EXPECT_EQ(requests[1].setup.length, 1024);
  for (const LogEntry& e : board_->ControlLog()) EXPECT_EQ(e.cyusb, Cyusb());

  // The latches: the board sends three blocks, the caller gets the second, the third, the first.
  const uint32_t d = DioBytes();
  Fw2([&](sim::Firmware2State& s) {
    for (uint32_t block = 0; block < 3; ++block) s.latches[block] = Pattern(d, static_cast<uint8_t>(0x10 * block));
  });
  Bytes a(8, 0xEE), b(8, 0xEE), c(8, 0xEE);
  uint32_t len = 8;
  ASSERT_EQ(DIO_Latch_Read(slot_, a.data(), b.data(), c.data(), &len), 0u);
  EXPECT_EQ(len, d);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + d), Pattern(d, 0x10));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + d), Pattern(d, 0x20));
  EXPECT_EQ(Bytes(c.begin(), c.begin() + d), Pattern(d, 0x00));
  EXPECT_EQ(a[d], 0xEE);
  EXPECT_EQ(Controls(*board_, kLatchRead).at(0).setup.length, 3 * d);

  // The extension's clock synchronisation: divisor 30, the values 3, 6 and 2 thirds.
  double rate = 100, va = 1.0, vb = 2.0, vc = 0.5;
  ASSERT_EQ(DIO_ZEL_DoSync(slot_, &rate, &va, &vb, &vc), 0u);
  const auto sync = Controls(*board_, kSync);
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].setup.value, 0x031E);
  EXPECT_EQ(sync[0].setup.index, 0x0206);
  EXPECT_EQ(vc, 2 * 0.3333333333333333);
  EXPECT_TRUE(With<sim::ExtensionState>(*board_, [](sim::ExtensionState& s) { return s.synced; }));

  // The range-limit record: the flag, then the caller's 32 bytes, in the EEPROM at 0x1D00.
  const Bytes limits = Pattern(32, 0x40);
  ASSERT_EQ(DAC_ZEL_SetRangeLimits(slot_, const_cast<uint8_t*>(limits.data())), 0u);
  std::lock_guard<std::mutex> lock(board_->Mutex());
  EXPECT_EQ(board_->Eeprom()[0x1D00], 1);
  EXPECT_EQ(Bytes(board_->Eeprom().begin() + 0x1D01, board_->Eeprom().begin() + 0x1D21), limits);
}

// A read the board fails answers the driver's code; the caller's buffer and size keep their
// values, and the board stays bound.
TEST_P(Firmware2Test, AFailedReadIsAnsweredAndChangesNothing) {
  Fw2([](sim::Firmware2State& s) { s.defaults = Pattern(40, 1); });
  board_->InjectFault({.match = {.request = kFirmware2}, .error = kBusError});
  Bytes back(100, 0xEE);
  uint32_t size = 100;
  EXPECT_EQ(VORTAQ_GetDefaultsTable(slot_, back.data(), &size), kBusError);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(back, Bytes(100, 0xEE));
  ASSERT_EQ(VORTAQ_GetDefaultsTable(slot_, back.data(), &size), 0u);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 40), Pattern(40, 1));
}

// Two pages the process may not read, and may only read.
class CallerPages {
 public:
  CallerPages() {
    noAccess_ = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
    readOnly_ = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY));
  }
  ~CallerPages() {
    ::VirtualFree(noAccess_, 0, MEM_RELEASE);
    ::VirtualFree(readOnly_, 0, MEM_RELEASE);
  }
  CallerPages(const CallerPages&) = delete;
  CallerPages& operator=(const CallerPages&) = delete;
  uint8_t* NoAccess() const { return noAccess_; }
  uint8_t* ReadOnly() const { return readOnly_; }

 private:
  uint8_t* noAccess_;
  uint8_t* readOnly_;
};

// Memory the caller cannot give: input that cannot be read sends nothing; output that cannot be
// written is refused once the board answered. A size variable that cannot be read ends the call
// through the fault barrier.
TEST_P(Firmware2Test, CallerMemoryWindowsRefuses) {
  CallerPages pages;
  ASSERT_NE(pages.NoAccess(), nullptr);
  ASSERT_NE(pages.ReadOnly(), nullptr);
  uint32_t size = 16;
  const struct {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t status;
    int request;  // the request that reached the board, or -1 for none
  } cases[] = {
      {"defaults table that cannot be read",
       [&] { return VORTAQ_SetDefaultsTable(slot_, pages.NoAccess(), &size); }, VORTAQ_ERROR_NOACCESS, -1},
      {"size that cannot be read",
       [&] { return VORTAQ_SetDefaultsTable(slot_, &size, reinterpret_cast<uint32_t*>(pages.NoAccess())); },
       VORTAQ_ERROR_INTERNAL_ERROR, -1},
      {"automap entry that cannot be read",
       [&] { return DIO_Automap_AddEntry(slot_, reinterpret_cast<uint16_t*>(pages.NoAccess())); },
       VORTAQ_ERROR_NOACCESS, -1},
      {"range limits that cannot be read", [&] { return DAC_ZEL_SetRangeLimits(slot_, pages.NoAccess()); },
       VORTAQ_ERROR_NOACCESS, -1},
      {"debounced inputs into memory that cannot be written",
       [&] { return DIO_Deb_ReadAll(slot_, pages.ReadOnly()); }, VORTAQ_ERROR_NOACCESS, kDebouncedRead},
      {"extension debounce state into memory that cannot be written",
       [&] { return DIO_ZEL_DebounceReadAll(slot_, pages.ReadOnly()); }, VORTAQ_ERROR_NOACCESS, kExtensionDebounce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board_->ClearLog();
    EXPECT_EQ(c.call(), c.status);
    std::vector<LogEntry> log;
    for (const LogEntry& e : board_->ControlLog())
      if (e.setup.request != kFeatureQuery) log.push_back(e);
    if (c.request < 0) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].setup.request, c.request);
    }
  }
  uint32_t pid = 0;
  EXPECT_EQ(QueryDeviceInfo(slot_, &pid, nullptr, nullptr, nullptr, nullptr), 0u) << "the board stays bound";
}

}  // namespace
}  // namespace vortaq::wine
