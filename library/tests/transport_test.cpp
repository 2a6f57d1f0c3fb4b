// Vendor control transfers and raw bulk transfers through both drivers, as the board sees them.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <utility>
#include <vector>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/requests.h"
#include "core/transport.h"
#include "platform/sim/board_adc.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

using sim::Driver;
using sim::Fault;
using sim::LogEntry;

class TransportTest : public SimTest, public ::testing::WithParamInterface<Driver> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    board_ = PlugAndScan(0x8001, GetParam());
    ASSERT_EQ(OpenDevice(0), 0u);
    board_->ClearLog();
  }
  // A worker's read of pipe 0x86 on another thread, with `canceller`: its status.
  static std::future<Status> WorkerRead(TransferCanceller& canceller) {
    return std::async(std::launch::async, [&canceller] {
      uint8_t data[8];
      uint32_t moved = 0;
      return BulkInNoOpen(0, 0x86, data, sizeof data, moved, &canceller);
    });
  }
  std::shared_ptr<sim::Board> board_;
};

using TransportCyUsb = SimTest;
using TransportWinUsb = SimTest;

INSTANTIATE_TEST_SUITE_P(BothDrivers, TransportTest, ::testing::Values(Driver::CyUSB, Driver::WinUSB),
                         [](const auto& info) { return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB"; });

TEST_P(TransportTest, VendorWriteReachesTheBoardAsSent) {
  board_->OnRequest(0x5A, [](sim::Board&, const sim::Setup&, std::span<const uint8_t>) { return sim::Reply::Ok(); });
  uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(GenericVendorWrite(0, 0x5A, 0x1234, 0xABCD, sizeof data, data), 0u);
  auto log = Controls(*board_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.requestType, 0x40);
  EXPECT_EQ(log[0].setup.request, 0x5A);
  EXPECT_EQ(log[0].setup.value, 0x1234);
  EXPECT_EQ(log[0].setup.index, 0xABCD);
  EXPECT_EQ(log[0].setup.length, 5);
  EXPECT_EQ(log[0].data, std::vector<uint8_t>(data, data + 5));
  EXPECT_EQ(log[0].cyusb, GetParam() == Driver::CyUSB);
}

// The 38-byte transfer header as the CyUSB driver receives it, for a write and a read.
TEST_F(TransportCyUsb, ControlHeaderByteForByte) {
  auto board = PlugAndScan(0x8001);
  ASSERT_EQ(OpenDevice(0), 0u);
  board->ClearLog();
  board->OnRequest(0x5A, [](sim::Board&, const sim::Setup&, std::span<const uint8_t>) { return sim::Reply::Data({1}); });
  uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(GenericVendorWrite(0, 0x5A, 0x1234, 0xABCD, 3, data), 0u);
  uint32_t size = 0x0102;
  std::vector<uint8_t> in(size);
  ASSERT_EQ(GenericVendorRead(0, 0x5A, 0x8000, 0x0001, &size, in.data()), 0u);
  EXPECT_EQ(size, 1u);
  const std::vector<uint8_t> write = {0x40, 0x5A, 0x34, 0x12, 0xCD, 0xAB, 0x03, 0x00, 42, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,  0, 0, 0, 0, 0,
                                      0,    0,    38,   0,    0,    0,    3,    0,    0,  0};
  const std::vector<uint8_t> read = {0xC0, 0x5A, 0x00, 0x80, 0x01, 0x00, 0x02, 0x01, 42,   0, 0, 0, 0, 0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0,
                                     0,    0,    38,   0,    0,    0,    0x02, 0x01, 0,    0};
  auto log = Controls(*board);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header, write);
  EXPECT_EQ(log[1].header, read);
}

TEST_F(TransportCyUsb, BulkHeaderNamesOnlyTheEndpoint) {
  auto board = PlugAndScan(0x8001);
  ASSERT_EQ(OpenDevice(0), 0u);
  uint8_t out[4] = {};
  uint32_t put = 0;
  ASSERT_EQ(QEX_GenericBulkOut(0, 0x02, out, 4, &put), 0u);
  std::vector<uint8_t> header(38, 0);
  header[13] = 0x02;
  EXPECT_EQ(board->Log().back().header, header);
}

TEST_P(TransportTest, ShortReadReportsTheCountAndWritesOnlyWhatArrived) {
  board_->OnRequest(0x5B, [](sim::Board&, const sim::Setup& s, std::span<const uint8_t>) {
    EXPECT_EQ(s.requestType, 0xC0);
    EXPECT_EQ(s.length, 3);
    return sim::Reply::Data({0x11, 0x22});
  });
  uint8_t data[3] = {0xEE, 0xEE, 0xEE};
  uint32_t size = 3;
  EXPECT_EQ(GenericVendorRead(0, 0x5B, 7, 9, &size, data), 0u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], 0x11);
  EXPECT_EQ(data[1], 0x22);
  EXPECT_EQ(data[2], 0xEE);
}

TEST_P(TransportTest, ZeroLengthRead) {
  board_->OnRequest(0x5C, [](sim::Board&, const sim::Setup&, std::span<const uint8_t>) { return sim::Reply::Ok(); });
  uint32_t size = 0;
  EXPECT_EQ(GenericVendorRead(0, 0x5C, 0, 0, &size, nullptr), 0u);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(Controls(*board_).size(), 1u);
  EXPECT_EQ(Controls(*board_)[0].setup.length, 0);
}

TEST_P(TransportTest, UnreadableCallerBufferSendsNothing) {
  ProtectedPage page;
  uint32_t size = 4;
  EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, &size, page.get()), ERROR_NOACCESS);
  EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 4, page.get()), ERROR_NOACCESS);
  EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, static_cast<uint32_t*>(page.get()), &size), ERROR_NOACCESS);
  EXPECT_TRUE(board_->Log().empty());
}

TEST_P(TransportTest, UnwritableCallerBufferAfterTheReadAnswers998) {
  board_->OnRequest(0x5D, [](sim::Board&, const sim::Setup&, std::span<const uint8_t>) {
    return sim::Reply::Data({1, 2, 3, 4});
  });
  // Readable but not writable: the request goes out, the result cannot be delivered.
  ProtectedPage readOnly(ProtectedPage::ReadOnly);
  uint32_t size = 4;
  EXPECT_EQ(GenericVendorRead(0, 0x5D, 0, 0, &size, readOnly.get()), ERROR_NOACCESS);
  EXPECT_EQ(Controls(*board_).size(), 1u);
}

TEST_P(TransportTest, SizesBeyondTheLengthFieldAreRefusedBeforeSending) {
  std::vector<uint8_t> big(0x10000);
  uint32_t size = 0x10000;
  EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, &size, big.data()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 0x10000, big.data()), ERROR_INVALID_PARAMETER);
  size = 0xFFFFFFFF;  // 38 + size must not wrap either
  EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, &size, big.data()), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(board_->Log().empty());
}

// The largest data stage a driver carries goes through; one byte more is refused with 87 before
// anything reaches the board: 65535 bytes (the length field) on CyUSB, 4096 on WinUSB.
TEST_P(TransportTest, LargestDataStageGoesThroughAndOneMoreIsRefused) {
  const uint32_t largest = GetParam() == Driver::CyUSB ? 0xFFFF : 4096;
  board_->OnRequest(0x5E, [](sim::Board&, const sim::Setup& s, std::span<const uint8_t>) {
    return s.In() ? sim::Reply::Data(std::vector<uint8_t>(s.length, 0x33)) : sim::Reply::Ok();
  });
  std::vector<uint8_t> big(largest + 1, 0x5A);
  EXPECT_EQ(GenericVendorWrite(0, 0x5E, 0, 0, largest, big.data()), 0u);
  uint32_t size = largest;
  EXPECT_EQ(GenericVendorRead(0, 0x5E, 0, 0, &size, big.data()), 0u);
  EXPECT_EQ(size, largest);
  auto log = Controls(*board_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.length, largest);
  EXPECT_EQ(log[0].data.size(), largest);
  EXPECT_EQ(log[1].data.size(), largest);

  board_->ClearLog();
  EXPECT_EQ(GenericVendorWrite(0, 0x5E, 0, 0, largest + 1, big.data()), ERROR_INVALID_PARAMETER);
  size = largest + 1;
  EXPECT_EQ(GenericVendorRead(0, 0x5E, 0, 0, &size, big.data()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(size, largest + 1);
  EXPECT_TRUE(board_->Log().empty());
  EXPECT_TRUE(Dev(0).bGotHandle);
}

// A worker's bulk reads with a canceller: a stop from another thread cancels the read that waits
// for data (995) and returns once it has returned; later reads fail at once without reaching the
// board, until the canceller is rearmed.
TEST_P(TransportTest, ACancellerEndsAWorkersReadAndTheReadsAfterIt) {
  TransferCanceller canceller;
  auto worker = WorkerRead(canceller);
  ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 1; }));
  canceller.CancelAndWait();
  // The read has left the board by the time the cancel returns.
  EXPECT_EQ(board_->WaitingReads(), 0u);
  ASSERT_FALSE(board_->Log().empty());
  EXPECT_EQ(board_->Log().back().error, ERROR_OPERATION_ABORTED);
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(worker.get(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(Dev(0).bGotHandle);

  board_->ClearLog();
  board_->PushIn(0x86, std::vector<uint8_t>{1, 2, 3, 4});
  uint8_t data[4];
  uint32_t moved = 0;
  EXPECT_EQ(BulkInNoOpen(0, 0x86, data, sizeof data, moved, &canceller), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(board_->Log().empty());
  canceller.Rearm();
  EXPECT_EQ(BulkInNoOpen(0, 0x86, data, sizeof data, moved, &canceller), 0u);
  EXPECT_EQ(moved, 4u);
}

// A cancel that comes while the worker is still on its way to the driver is repeated until the
// read has returned: the stop always ends the worker. (Cancels meet the worker at every step.)
TEST_P(TransportTest, ACancelEndsTheWorkerWhereverItMeetsIt) {
  for (int round = 0; round < 50; ++round) {
    TransferCanceller canceller;
    auto worker = std::async(std::launch::async, [&] {
      uint8_t data[8];
      uint32_t moved = 0;
      Status status = 0;
      while ((status = BulkInNoOpen(0, 0x86, data, sizeof data, moved, &canceller)) == 0) {
      }
      return status;
    });
    auto stop = std::async(std::launch::async, [&] { canceller.CancelAndWait(); });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
    EXPECT_EQ(worker.get(), ERROR_OPERATION_ABORTED);
  }
}

// A canceller ends its own worker's read only: another thread's read pending on the same board
// (on WinUSB through the same file) goes on and ends with its own data.
TEST_P(TransportTest, ACancellerEndsOnlyItsOwnWorkersRead) {
  TransferCanceller canceller;
  auto worker = WorkerRead(canceller);
  auto neighbour = std::async(std::launch::async, [] {
    uint8_t data[8] = {};
    uint32_t moved = 0;
    const uint32_t status = QEX_GenericBulkIn(0, 0x82, data, sizeof data, &moved);
    return std::make_pair(status, std::vector<uint8_t>(data, data + moved));
  });
  ASSERT_TRUE(Eventually([&] { return board_->WaitingReads() == 2; }));
  canceller.CancelAndWait();
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(worker.get(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(board_->WaitingReads(), 1u) << "the neighbour's read was cancelled too";
  board_->PushIn(0x82, std::vector<uint8_t>{5, 6, 7});
  ASSERT_EQ(neighbour.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(neighbour.get(), std::make_pair(0u, std::vector<uint8_t>{5, 6, 7}));
  EXPECT_TRUE(Dev(0).bGotHandle);
}

TEST_P(TransportTest, FailedReadAndWriteWithInvalidHandleCode) {
  board_->InjectFault({.match = {.request = 0x11}, .action = Fault::Action::Fail, .error = 6, .count = 0});
  board_->InjectFault({.match = {.request = 0x10}, .action = Fault::Action::Fail, .error = 6, .count = 0});
  uint8_t data[4];
  uint32_t size = 4;
  if (GetParam() == Driver::CyUSB) {
    // A failed CyUSB read answers the driver's code and leaves the slot bound.
    EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, &size, data), 6u);
    EXPECT_TRUE(Dev(0).bGotHandle);
  } else {
    EXPECT_EQ(GenericVendorRead(0, 0x11, 0, 0, &size, data), ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(Dev(0).bGotHandle);
    return;
  }
  EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 4, data), ERROR_DEVICE_REMOVED);
  EXPECT_FALSE(Dev(0).bGotHandle);
  EXPECT_TRUE(Dev(0).bDeviceWasHere);
}

TEST_P(TransportTest, OtherFailuresPassThroughAndKeepTheSlot) {
  board_->InjectFault({.match = {.request = 0x10}, .action = Fault::Action::Fail, .error = 31, .count = 0});
  uint8_t data[1] = {};
  EXPECT_EQ(GenericVendorWrite(0, 0x10, 0, 0, 1, data), ERROR_GEN_FAILURE);
  EXPECT_TRUE(Dev(0).bGotHandle);
}

TEST_P(TransportTest, BulkInAndOut) {
  const uint8_t payload[6] = {9, 8, 7, 6, 5, 4};
  board_->PushIn(0x86, payload);
  uint8_t in[16] = {};
  uint32_t got = 0;
  EXPECT_EQ(QEX_GenericBulkIn(0, 0x86, in, sizeof in, &got), 0u);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::memcmp(in, payload, 6), 0);

  uint32_t put = 0;
  EXPECT_EQ(QEX_GenericBulkOut(0, 0x102, const_cast<uint8_t*>(payload), 6, &put), 0u);  // low 8 bits
  EXPECT_EQ(put, 6u);
  EXPECT_EQ(board_->TakeOut(0x02), std::vector<uint8_t>(payload, payload + 6));

  EXPECT_EQ(QEX_GenericBulkIn(0, 0x86, in, sizeof in, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QEX_GenericBulkIn(32, 0x86, in, sizeof in, &got), ERROR_INVALID_INDEX);
}

TEST_P(TransportTest, BulkFailureUnbindsAVanishedBoard) {
  Bus().Unplug(*board_);
  uint8_t in[4];
  uint32_t got = 99;
  EXPECT_EQ(QEX_GenericBulkIn(0, 0x86, in, sizeof in, &got), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(Dev(0).bDeviceWasHere);
}

TEST_F(TransportCyUsb, BulkCountIsCutToTheSizeAsked) {
  auto board = Bus().Plug({.pid = 0x8001, .driver = Driver::CyUSB});
  Scan();
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  board->PushIn(0x86, payload);
  board->InjectFault({.match = {.kind = LogEntry::Kind::BulkIn}, .action = Fault::Action::ReportExtra, .amount = 100});
  uint8_t in[8];
  uint32_t got = 0;
  EXPECT_EQ(QEX_GenericBulkIn(0, 0x86, in, sizeof in, &got), 0u);
  EXPECT_EQ(got, 8u);
}

TEST_F(TransportWinUsb, PipeFailureWithoutErrorCodeAnswers31AndKeepsTheSlot) {
  auto board = Bus().Plug({.pid = 0x8001, .driver = Driver::WinUSB});
  Scan();
  // The pipe call fails and sets no error of its own.
  board->InjectFault({.match = {.kind = LogEntry::Kind::BulkOut}, .action = Fault::Action::Fail, .error = 0});
  uint8_t out[2] = {};
  uint32_t put = 0;
  platform::SetLastErrorValue(1167);  // stale: must not be taken for the pipe's error
  EXPECT_EQ(QEX_GenericBulkOut(0, 0x02, out, 2, &put), ERROR_GEN_FAILURE);
  EXPECT_TRUE(DeviceTable[0].bGotHandle);
}

TEST_F(TransportWinUsb, WithoutTheWinUsbApiOnlyCyUsbBoardsAreBound) {
  Bus().SetWinUsbAvailable(false);
  LoadWinUSB();
  EXPECT_FALSE(WinUsbLoaded);
  Bus().Plug({.pid = 0x8002, .driver = Driver::WinUSB});
  Bus().Plug({.pid = 0x8001, .driver = Driver::CyUSB});
  Scan();
  EXPECT_TRUE(DeviceTable[0].bGotHandle);
  EXPECT_TRUE(DeviceTable[0].bCyUSB);
  EXPECT_FALSE(DeviceTable[1].bGotHandle);
  EXPECT_EQ(OpenDevice(0), 0u);
  EXPECT_EQ(DeviceTable[0].PID, 0x8001u);
}

// ---- a worker's stop and the other requests on its board

// Each library worker that a stop ends through its canceller, with its transfer held on the board
// while another thread's serial-number read is held there too: the stop ends the worker's own
// transfer (995) and leaves the neighbour's, which then completes with its own result. On a
// WinUSB board both run through the slot's one file; on CyUSB each thread has a file of its own.
class WorkerStopTest : public SimTest, public ::testing::WithParamInterface<Driver> {
 protected:
  static constexpr uint64_t kSerial = 0x1122334455667788;
  static constexpr uint16_t kAdc16 = 0x8040;
  static constexpr uint16_t kStreamBoard = 0x4001;

  // A fresh board of `pid` with a serial number, bound and opened in slot 0.
  std::shared_ptr<sim::Board> Reopen(uint16_t pid) {
    vortaq::testing::ResetDeviceTable();
    Bus().Reset();
    Bus().SetReadTimeoutMs(kReadTimeoutMs);
    auto board = PlugAndScan(pid, GetParam(), kSerial);
    EXPECT_EQ(OpenDevice(0), 0u);
    board->ClearLog();
    return board;
  }

  // A scan of channels 0 .. `last`, two conversions each, every range byte 0, started as
  // `trigger` says (0: by software).
  static void SetScan(sim::Board& board, uint8_t last, uint8_t trigger = 0) {
    sim::WithAnalogInput(board, [&](sim::AnalogInput& a) {
      std::fill(a.config.begin(), a.config.end(), 0);
      a.config[17] = trigger;
      a.config[18] = static_cast<uint8_t>(last << 4);
      a.config[19] = 1;
    });
  }

  static void VORTAQ_CALL IgnoreBuffers(uint16_t*, uint32_t, uint32_t, uint32_t) {}
};

INSTANTIATE_TEST_SUITE_P(BothDrivers, WorkerStopTest, ::testing::Values(Driver::CyUSB, Driver::WinUSB),
                         [](const auto& info) { return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB"; });

TEST_P(WorkerStopTest, AStopCancelsTheWorkersRequestAndNoOtherOnTheBoard) {
  struct Case {
    const char* name;
    uint16_t pid;
    LogEntry::Kind workerTransfer;
    // Starts the worker, waits until the board holds its transfer (beside the neighbour's), and
    // starts the stop on another thread: its status.
    std::function<std::future<uint32_t>(sim::Board&)> startAndStop;
    uint32_t stopStatus;
  };
  std::vector<uint16_t> samples(8);
  const Case cases[] = {
      {"capture, ADC_BulkAbort", kAdc16, LogEntry::Kind::BulkIn,
       [&](sim::Board& board) {
         SetScan(board, 0);
         EXPECT_EQ(ADC_BulkAcquire(0, 16, samples.data()), 0u);
         EXPECT_TRUE(Eventually([&] { return board.WaitingReads() == 1; }));
         return std::async(std::launch::async, [] { return ADC_BulkAbort(0); });
       },
       0},
      {"continuous acquisition, ADC_BulkContinuousEnd", kAdc16, LogEntry::Kind::BulkIn,
       [](sim::Board& board) {
         sim::StepStream(board, true);
         EXPECT_EQ(ADC_BulkContinuousCallbackStart(0, 1024, 2, 0, &IgnoreBuffers), 0u);
         EXPECT_TRUE(Eventually([&] { return board.WaitingReads() == 1; }));
         return std::async(std::launch::async, [] { return ADC_BulkContinuousEnd(0, nullptr); });
       },
       0},
      // The worker is the scan's own read, and its stop the time-out start that fails.
      {"triggered scan, failed time-out start", kAdc16, LogEntry::Kind::BulkIn,
       [](sim::Board& board) {
         SetScan(board, 1, 0x01);  // started by the counter, which never runs here
         board.InjectFault({.match = {.request = 0xBF}, .action = Fault::Action::Fail, .error = 5});
         auto scan = std::async(std::launch::async, [] {
           double volts[16];
           return ADC_GetTrigScanV(0, volts, 1000);
         });
         EXPECT_TRUE(Eventually([&] { return board.WaitingReads() == 1; }));
         return scan;
       },
       5},
      {"analog-output stream, worker let go", kStreamBoard, LogEntry::Kind::BulkOut,
       [](sim::Board& board) {
         double hz = 1000;
         EXPECT_EQ(DACOutputOpen(0, &hz), 0u);
         EXPECT_EQ(DACOutputSetCount(0, 1), 0u);
         board.InjectFault({.match = {.endpoint = 0x02}, .action = Fault::Action::Stall});
         const std::vector<uint16_t> block(4096, 0x0123);
         EXPECT_EQ(DACOutputFrame(0, 4096, block.data()), 0u);
         EXPECT_TRUE(Eventually([&] { return board.StalledTransfers() == 2; }));
         return std::async(std::launch::async, [] {
           Dev(0).WorkerThread.reset();
           return 0u;
         });
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Reopen(c.pid);
    board->InjectFault({.match = {.request = request::kEEPROM}, .action = Fault::Action::Stall});
    auto neighbour = std::async(std::launch::async, [] {
      uint64_t serial = 0;
      const uint32_t status = GetDeviceSerialNumber(0, &serial);
      return std::make_pair(status, serial);
    });
    ASSERT_TRUE(Eventually([&] { return board->StalledTransfers() == 1; }));

    std::future<uint32_t> stop = c.startAndStop(*board);
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop waits";
    EXPECT_EQ(stop.get(), c.stopStatus);
    std::vector<LogEntry> workers;
    for (const LogEntry& e : board->Log())
      if (e.kind == c.workerTransfer) workers.push_back(e);
    ASSERT_FALSE(workers.empty());
    EXPECT_EQ(workers.back().error, ERROR_OPERATION_ABORTED);

    EXPECT_EQ(board->StalledTransfers(), 1u) << "the neighbour's read was cancelled too";
    board->ReleaseStalls();
    ASSERT_EQ(neighbour.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(neighbour.get(), std::make_pair(0u, kSerial));
    const auto reads = Controls(*board, request::kEEPROM);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].error, 0u);
    EXPECT_TRUE(Dev(0).bGotHandle);
  }
}

}  // namespace
}  // namespace vortaq::test
