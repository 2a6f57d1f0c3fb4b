// The USB transport of VORTAQ.dll over WinUSB: vendor requests and bulk transfers byte for byte
// at the board, WinUSB's 4 KB limit for a control data stage, reads that wait for the board and
// failures as the driver reports them; and on both drivers, transfers that a close ends.
#include <numeric>
#include <vector>

#include "boards_fixture.h"

namespace vortaq::wine {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Fault;
using sim::LogEntry;

constexpr uint16_t kBoard = 0x8001;        // on WinUSB
constexpr uint16_t kCyUsbBoard = 0x8002;  // on CyUSB
constexpr uint8_t kEepromRequest = 0xA2;

using TransportTest = OneBoardTest;
INSTANTIATE_TEST_SUITE_P(WinUSB, TransportTest, ::testing::Values(kBoard));

TEST_P(TransportTest, VendorRequestsReachTheBoardByteForByte) {
  Bytes sent = Pattern(5, 0x31);
  ASSERT_EQ(GenericVendorWrite(slot_, kEepromRequest, 0x0100, 0, 5, sent.data()), 0u);
  Bytes received(8, 0xEE);
  uint32_t size = 8;
  ASSERT_EQ(GenericVendorRead(slot_, kEepromRequest, 0x0100, 0, &size, received.data()), 0u);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(received, Bytes(board_->Eeprom().begin() + 0x100, board_->Eeprom().begin() + 0x108));
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 5), sent);

  auto log = Controls(*board_, kEepromRequest);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.requestType, 0x40);
  EXPECT_EQ(log[0].setup.value, 0x0100);
  EXPECT_EQ(log[0].setup.length, 5);
  EXPECT_EQ(log[0].data, sent);
  EXPECT_FALSE(log[0].cyusb);
  EXPECT_EQ(log[1].setup.requestType, 0xC0);
  EXPECT_EQ(log[1].setup.length, 8);
}

// WinUSB carries at most 4096 bytes in a control transfer's data stage: a larger one is refused
// with 87 and nothing reaches the board.
TEST_P(TransportTest, ControlDataStagesUpTo4096Bytes) {
  Bytes data = Pattern(4097, 3);
  ASSERT_EQ(GenericVendorWrite(slot_, kEepromRequest, 0, 0, 4096, data.data()), 0u);
  ASSERT_EQ(Controls(*board_, kEepromRequest).size(), 1u);
  EXPECT_EQ(Controls(*board_, kEepromRequest)[0].data.size(), 4096u);
  board_->ClearLog();

  EXPECT_EQ(GenericVendorWrite(slot_, kEepromRequest, 0, 0, 4097, data.data()), VORTAQ_ERROR_INVALID_PARAMETER);
  uint32_t size = 4097;
  EXPECT_EQ(GenericVendorRead(slot_, kEepromRequest, 0, 0, &size, data.data()), VORTAQ_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(board_->Log().empty());
  uint32_t pid = 0;
  EXPECT_EQ(QueryDeviceInfo(slot_, &pid, nullptr, nullptr, nullptr, nullptr), 0u) << "the slot stays bound";
}

TEST_P(TransportTest, BulkTransfersMoveTheCallersBytes) {
  const Bytes in = Pattern(600, 0x55);
  board_->PushIn(0x86, in);
  Bytes received(1024, 0);
  uint32_t count = 0;
  ASSERT_EQ(QEX_GenericBulkIn(slot_, 0x86, received.data(), 1024, &count), 0u);
  ASSERT_EQ(count, 600u);
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 600), in);

  Bytes out = Pattern(700, 0x99);
  ASSERT_EQ(QEX_GenericBulkOut(slot_, 0x02, out.data(), 700, &count), 0u);
  EXPECT_EQ(count, 700u);
  EXPECT_EQ(board_->TakeOut(0x02), out);

  auto log = board_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, LogEntry::Kind::BulkIn);
  EXPECT_EQ(log[0].requested, 1024u);
  EXPECT_EQ(log[1].kind, LogEntry::Kind::BulkOut);
  EXPECT_EQ(log[1].endpoint, 0x02);
}

TEST_P(TransportTest, ABulkReadWaitsForTheBoardsData) {
  Bytes received(64, 0);
  uint32_t count = 0, status = ~0u;
  CallInThread read([&] { status = QEX_GenericBulkIn(slot_, 0x82, received.data(), 64, &count); });
  ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));
  EXPECT_FALSE(read.Returned());
  const Bytes in = Pattern(10, 1);
  board_->PushIn(0x82, in);
  read.Wait();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 10), in);
}

// The driver's code arrives through the overlapped completion as the library would see it from
// WinUSB: translated where the board is gone, unchanged otherwise.
TEST_P(TransportTest, FailedTransfersAnswerTheDriversCode) {
  struct Case {
    const char* what;
    LogEntry::Kind kind;
    uint32_t error;
    uint32_t status;
    bool removed;
  };
  const Case cases[] = {
      {"bulk read, semaphore time-out", LogEntry::Kind::BulkIn, 121, 121, false},
      {"bulk read, no error code", LogEntry::Kind::BulkIn, 0, VORTAQ_ERROR_GEN_FAILURE, false},
      {"bulk write, access denied", LogEntry::Kind::BulkOut, 5, 5, false},
      {"control write, access denied", LogEntry::Kind::Control, 5, 5, false},
      {"bulk read, board gone", LogEntry::Kind::BulkIn, 1167, VORTAQ_ERROR_DEVICE_REMOVED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Fault fault;
    fault.match.kind = c.kind;
    fault.error = c.error;
    board_->InjectFault(fault);
    Bytes data(16, 0);
    uint32_t count = 0;
    uint32_t status = c.kind == LogEntry::Kind::BulkIn    ? QEX_GenericBulkIn(slot_, 0x86, data.data(), 16, &count)
                      : c.kind == LogEntry::Kind::BulkOut ? QEX_GenericBulkOut(slot_, 0x02, data.data(), 16, &count)
                                                          : GenericVendorWrite(slot_, kEepromRequest, 0, 0, 16, data.data());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(count, 0u);
    uint32_t pid = 0;
    EXPECT_EQ(QueryDeviceInfo(slot_, &pid, nullptr, nullptr, nullptr, nullptr),
              c.removed ? VORTAQ_ERROR_DEVICE_REMOVED : 0u);
  }
}

// A close of the device from another thread under a transfer the board holds: the transfer
// ends with 995 and goes no further, and the board, bound again, answers.
using CloseUnderTransferTest = OneBoardTest;
INSTANTIATE_TEST_SUITE_P(BothDrivers, CloseUnderTransferTest, ::testing::Values(kBoard, kCyUsbBoard),
                         [](const auto& info) { return info.param == kBoard ? "WinUSB" : "CyUSB"; });

TEST_P(CloseUnderTransferTest, ABulkReadThatWaitsForData) {
  const std::size_t interfaces = sim::standin::LiveInterfaces();
  Bytes received(64, 0);
  uint32_t count = 0, status = ~0u;
  CallInThread read([&] { status = QEX_GenericBulkIn(slot_, 0x86, received.data(), 64, &count); });
  ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));
  EXPECT_EQ(VORTAQ_CloseDevice(slot_), 0u);
  read.Wait();
  EXPECT_EQ(status, VORTAQ_ERROR_OPERATION_ABORTED);
  EXPECT_EQ(count, 0u);
  // The stand-in CyUSB driver completes the cancelled request before its server has taken the
  // read back from the board.
  EXPECT_TRUE(Eventually([&] { return board_->WaitingReads() == 0; }));
  EXPECT_EQ(sim::standin::LiveInterfaces(), interfaces - (GetParam() == kBoard ? 1 : 0))
      << "the slot's WinUSB interface is freed";

  board_->PushIn(0x86, Pattern(10, 1));
  ASSERT_NE(GetDevices(), 0u);
  slot_ = SlotOf(*board_);
  ASSERT_EQ(QEX_GenericBulkIn(slot_, 0x86, received.data(), 64, &count), 0u);
  EXPECT_EQ(count, 10u) << "the data came to no one in between";
}

TEST_P(CloseUnderTransferTest, AControlTransferTheBoardStalls) {
  board_->InjectFault({.match = {.request = kEepromRequest}, .action = sim::Fault::Action::Stall});
  Bytes received(8, 0);
  uint32_t size = 8, status = ~0u;
  CallInThread read([&] { status = GenericVendorRead(slot_, kEepromRequest, 0, 0, &size, received.data()); });
  ASSERT_TRUE(Eventually([&] { return board_->StalledTransfers() == 1; }));
  EXPECT_EQ(VORTAQ_CloseDevice(slot_), 0u);
  read.Wait();
  EXPECT_EQ(status, VORTAQ_ERROR_OPERATION_ABORTED);
  // A cancelled request completes once the stand-in's server has withdrawn it from the board.
  EXPECT_EQ(board_->StalledTransfers(), 0u);
  const auto log = Controls(*board_, kEepromRequest);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].error, VORTAQ_ERROR_OPERATION_ABORTED);
}

}  // namespace
}  // namespace vortaq::wine
