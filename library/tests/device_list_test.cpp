// The device list: the mask of usable boards, board identity and name, lookups, rescans and the
// raw handle and debug entries.
#include <cstring>
#include <string>

#include "core/device_table.h"
#include "core/discovery.h"
#include "support/sim_fixture.h"

namespace vortaq::test {
namespace {

using sim::Driver;
using sim::Fault;
using Bytes = std::vector<uint8_t>;

// The device lookups return this all-ones value when they pick no slot. For the index and EEPROM
// lookups the reason then stands in the thread's last error value.
constexpr uint32_t kNoSlot = 0xFFFFFFFF;
// Offset of the user area in the simulated EEPROM. The area is 256 bytes long and starts right
// after the eight serial number bytes at 0x1DF8. Lookups by EEPROM data count their start from
// here, so start 10 reads 0x1E0A.
constexpr uint32_t kUserArea = 0x1E00;

// Fixture for boards that need a name, a removal or a stored serial number. The tests lean on the
// scan giving boards the lowest free slots in the order they were plugged in, so the order of the
// plug calls fixes the slot numbers they expect.
class DeviceListTest : public SimTest {
 protected:
  // The board is only plugged in here, not bound: a Scan, or a call that scans by itself, must
  // come before its slot can be used.
  std::shared_ptr<sim::Board> PlugNamed(uint16_t pid, const std::string& name, Driver driver = Driver::CyUSB) {
    return Bus().Plug({.pid = pid, .driver = driver, .name = name});
  }
  // Marks a bound slot removed the way a vanished board does: its board is unplugged and a
  // transfer on it fails.
  void RemoveBoardOf(uint32_t slot, sim::Board& board) {
    // Opening comes first, while the board still answers, so that the later failure is that of the
    // transfer. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(OpenDevice(slot), 0u);
    Bus().Unplug(board);
    // Unplugging alone leaves the slot bound. The mark is set when a transfer fails with a
    // device-gone error, so this write must be made.
    ASSERT_EQ(GenericVendorWrite(slot, 0x10, 0, 0, 0, nullptr), ERROR_DEVICE_REMOVED);
  }
  static void SetSerial(sim::Board& board, uint64_t serial) {
    // The low byte goes to the lowest address: 0x0807060504030201 puts 01 at 0x1DF8 and 08 at
    // 0x1DFF.
    for (int i = 0; i < 8; ++i) board.Eeprom()[0x1DF8 + i] = static_cast<uint8_t>(serial >> (8 * i));
  }
};

// ---- mask and identity ------------------------------------------------------------------

TEST_F(DeviceListTest, GetDevicesMasksTheSlotsWhoseBoardOpens) {
  EXPECT_EQ(GetDevices(), 0u);
  PlugAndScan(0x8001);
  auto gone = PlugAndScan(0x8040, Driver::WinUSB);
  Plug(0x8002, Driver::WinUSB);  // bound by the scan GetDevices makes
  RemoveBoardOf(1, *gone);
  // A removed slot is not reused by the scan. Slot 1 is still taken by the vanished board, so the
  // new one lands in slot 2, and bits 0 and 2 give 0b101.
  EXPECT_EQ(GetDevices(), 0b101u);
  // The test opens neither slot itself, so bOpen shows that building the mask did.
  EXPECT_TRUE(Dev(0).bOpen);
  EXPECT_TRUE(Dev(2).bOpen);
  EXPECT_EQ(Dev(2).PID, 0x8002u);
}

TEST_F(DeviceListTest, QueryDeviceInfoFields) {
  auto board = PlugNamed(0x8001, "ABCDEFGHIJ");  // not bound yet: the query scans first
  uint32_t pid = 0, dio = 0, counters = 0;
  // A null pointer means that the field is not wanted. With no name size given, no name string is
  // requested, which is why a single 0x06 request is counted below.
  EXPECT_EQ(QueryDeviceInfo(0, &pid, nullptr, nullptr, &dio, &counters), 0u);
  EXPECT_EQ(pid, 0x8001u);
  EXPECT_EQ(dio, 4u);
  EXPECT_EQ(counters, 3u);
  EXPECT_EQ(Controls(*board, 0x06).size(), 1u) << "only the device descriptor is read";

  EXPECT_EQ(QueryDeviceInfo(FirstDeviceIndex, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  // Slot 5 is a valid number with no board, while 32 lies past the last slot, 31. The two get
  // different errors.
  EXPECT_EQ(QueryDeviceInfo(5, &pid, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryDeviceInfo(32, &pid, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_INDEX);

  // A product without a name string: the size becomes 0 and the buffer is left alone.
  PlugAndScan(0x1234);
  uint32_t room = 20;
  char name[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(QueryDeviceInfo(1, &pid, &room, name, nullptr, nullptr), 0u);
  EXPECT_EQ(pid, 0x1234u);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(name[0], 'x');
}

// The name buffer: how much is asked of the board, what reaches the caller's buffer, and the
// length handed back, for a full reply and for replies shorter than the room.
TEST_F(DeviceListTest, NameBufferForEveryRoomAndReply) {
  auto board = PlugNamed(0x8001, "ABCDEFGHIJ");
  Scan();
  // This query opens the slot, which reads the device descriptor with request 0x06. It has to
  // happen before the hook below is set, because the hook expects nothing but the name string
  // request.
  ASSERT_EQ(QueryDeviceInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);

  // A USB string descriptor: its total length, type 3, then UTF-16 characters with the low byte
  // first. The length 22 is 2 header bytes plus 10 characters of 2 bytes.
  const Bytes full = {22, 3, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0, 'F', 0, 'G', 0, 'H', 0, 'I', 0, 'J', 0};
  // The length byte still promises 22 bytes, but only 8 arrive: the header and three characters.
  const Bytes claimsTenSendsThree = {22, 3, 'A', 0, 'B', 0, 'C', 0};
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t room;
    // A terminator counts as written, so those strings are built with an explicit length that
    // keeps the zero inside.
    std::string written;  // the bytes that reach the caller's buffer
    // This can exceed the room. When the reply fills the request, it comes from the length byte,
    // (22 - 2) / 2 = 10, so the caller learns the full length even if only 4 characters were
    // copied.
    uint32_t length;
  };
  // A terminator is written only if the characters received leave room for it: 10 characters in a
  // room of 10 get none, in a room of 20 they get one. A reply under 2 bytes, or a length byte
  // under 2, counts as no name and leaves the buffer alone, whereas {2, 3} is an empty name and
  // does get its terminator. In the odd case (7 - 2) / 2 gives 2 characters, and the half
  // character at the end is dropped.
  const Case cases[] = {
      {"full, room 0", full, 0, "", 10},
      {"full, room 4", full, 4, "ABCD", 10},
      {"full, room 10", full, 10, "ABCDEFGHIJ", 10},
      {"full, room 20", full, 20, std::string("ABCDEFGHIJ\0", 11), 10},
      {"cut short, room 0", claimsTenSendsThree, 0, "", 10},  // the room cuts first
      {"cut short, room 4", claimsTenSendsThree, 4, std::string("ABC\0", 4), 3},
      {"cut short, room 10", claimsTenSendsThree, 10, std::string("ABC\0", 4), 3},
      {"cut short, room 20", claimsTenSendsThree, 20, std::string("ABC\0", 4), 3},
      {"empty reply, room 0", {}, 0, "", 0},
      {"empty reply, room 20", {}, 20, "", 0},
      {"header only, room 4", {22}, 4, "", 0},
      {"length byte 0, room 20", {0, 3, 'A', 0}, 20, "", 0},
      {"length byte 1, room 10", {1, 3, 'A', 0}, 10, "", 0},
      {"empty name, room 20", {2, 3}, 20, std::string("\0", 1), 0},
      {"odd length, room 20", {7, 3, 'A', 0, 'B', 0, 'C'}, 20, std::string("AB\0", 3), 2},
  };
  for (const Case& c : cases) {
    board->OnRequest(0x06, [c](sim::Board&, const sim::Setup& s, std::span<const uint8_t>) {
      EXPECT_EQ(s.requestType, 0xC0);
      EXPECT_EQ(s.value, 0x0302);
      // Two bytes for the header and two for each character of room: room 4 asks for 10 bytes,
      // room 20 for 42. The cap is 255 because a descriptor's length field is one byte.
      EXPECT_EQ(s.length, std::min(2 * (c.room + 1), 255u)) << c.what;
      return sim::Reply::Data(c.reply);
    });
    char buffer[32];
    // The fill value occurs in none of the names and is not a terminator, so a byte that still
    // holds it was not written.
    std::memset(buffer, 0x7E, sizeof buffer);
    uint32_t size = c.room;
    EXPECT_EQ(QueryDeviceInfo(0, nullptr, &size, buffer, nullptr, nullptr), 0u) << c.what;
    EXPECT_EQ(size, c.length) << c.what;
    EXPECT_EQ(std::string(buffer, c.written.size()), c.written) << c.what;
    EXPECT_EQ(buffer[c.written.size()], 0x7E) << c.what << ": wrote past the name";
  }
}

TEST_F(DeviceListTest, NameRoomsBeyondTheLengthFieldAndBadBuffers) {
  auto board = PlugNamed(0x8001, "ABCDEFGHIJ", Driver::WinUSB);
  Scan();
  char name[16];
  // The largest room there is: adding 1 to it in 32 bits would wrap to 0, yet the request must
  // still ask for 255 bytes. The name and its terminator take 11 bytes, which the buffer holds.
  uint32_t size = 0xFFFFFFFF;
  EXPECT_EQ(QueryDeviceInfo(0, nullptr, &size, name, nullptr, nullptr), 0u);
  EXPECT_EQ(size, 10u);
  EXPECT_STREQ(name, "ABCDEFGHIJ");
  EXPECT_EQ(Controls(*board, 0x06).back().setup.length, 255);

  // A caller's buffer that cannot be written must give an error status and not end the process.
  ProtectedPage unwritable(ProtectedPage::ReadOnly);
  size = 20;
  EXPECT_EQ(QueryDeviceInfo(0, nullptr, &size, static_cast<char*>(unwritable.get()), nullptr, nullptr),
            ERROR_INTERNAL_ERROR);

  // A failed read leaves the size as it was.
  board->InjectFault({.match = {.request = 0x06}, .error = 5});
  // The earlier calls may have changed the size, so it is set again. The value 20 also differs
  // from the name's length of 10, which makes an unwanted update visible.
  size = 20;
  EXPECT_EQ(QueryDeviceInfo(0, nullptr, &size, name, nullptr, nullptr), 5u);
  EXPECT_EQ(size, 20u);
}

// On a double-byte code page a character may take two bytes of the room: the name is cut after
// the last whole character that fits, and a terminator that is due stays within the room.
TEST_F(DeviceListTest, NameOnADoubleByteCodePageIsCutAtACharacter) {
  PlugNamed(0x8001, "AB\u20AC\u20AC");  // A, B and two euro signs: 6 bytes there
  Scan();
  Bus().SetDoubleByteCodePage(true);
  std::string euro = platform::AnsiFromUtf16(u"\u20AC", 1);
  // The expected strings below count on two bytes per euro sign, so this is checked before they
  // are built.
  ASSERT_EQ(euro.size(), 2u);
  struct Case {
    uint32_t room;
    std::string written;
  };
  // Whether a terminator is due depends on characters, and where the cut falls depends on bytes.
  // Room 3 takes the characters A, B and euro, which need 4 bytes, so the euro is dropped, and no
  // terminator is due because 3 characters fill the room. In room 6 all four characters would fit
  // exactly, but the terminator that is due needs a byte too, so the second euro gives way.
  const Case cases[] = {
      {3, "AB"},                                           // no terminator due: 3 characters
      {4, "AB" + euro},                                    // no terminator due: 4 characters
      {5, "AB" + euro + std::string(1, '\0')},             // the terminator takes the last byte
      {6, "AB" + euro + std::string(1, '\0')},
      {7, "AB" + euro + euro + std::string(1, '\0')},      // the whole name fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    char buffer[16];
    std::memset(buffer, 0x7E, sizeof buffer);
    uint32_t size = c.room;
    EXPECT_EQ(QueryDeviceInfo(0, nullptr, &size, buffer, nullptr, nullptr), 0u);
    // The length handed back counts characters of the whole name, not bytes and not what was
    // copied, so it is 4 for each of these rooms.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(buffer, c.written.size()), c.written);
    EXPECT_EQ(buffer[c.written.size()], 0x7E) << "wrote past the name";
  }
}

TEST_F(DeviceListTest, ResolveDeviceIndexReportsThroughTheLastErrorValue) {
  std::vector<std::shared_ptr<sim::Board>> boards;
  for (int i = 0; i < 7; ++i) boards.push_back(PlugAndScan(0x8001));
  // Slots 4 and 6 stay bound. The first bound slot is then 4, and the request for the only device
  // is ambiguous.
  for (uint32_t slot : {0, 1, 2, 3, 5}) ASSERT_EQ(VORTAQ_CloseDevice(slot), 0u);
  struct Case {
    uint32_t index, slot;
    Status error;
  };
  const Case cases[] = {
      {FirstDeviceIndex, 4, 0}, {OnlyDeviceIndex, kNoSlot, ERROR_DUP_NAME},
      {40, kNoSlot, ERROR_INVALID_INDEX}, {9, 9, 0},  // a plain slot number is not checked
  };
  for (const Case& c : cases) {
    // A leftover value shows that success also writes the last error value, setting it to 0.
    platform::SetLastErrorValue(12345);
    EXPECT_EQ(ResolveDeviceIndex(c.index), c.slot) << std::hex << c.index;
    EXPECT_EQ(platform::GetLastErrorValue(), c.error) << std::hex << c.index;
  }
  // Resolving the number 9 succeeded above, but it neither binds the slot nor says that a board is
  // there.
  EXPECT_FALSE(Dev(9).bGotHandle);
}

// ---- clearing and reloading -------------------------------------------------------------

TEST_F(DeviceListTest, ClearDevicesForgetsRemovedSlotsAndFindsVanishedBoards) {
  auto removed = PlugAndScan(0x8001);
  auto vanishedCy = PlugAndScan(0x8001);
  auto vanishedWin = PlugAndScan(0x8002, Driver::WinUSB);
  auto present = PlugAndScan(0x8001);
  auto unnamed = PlugAndScan(0x1234);
  ASSERT_EQ(GetDevices(), 0b11111u);
  RemoveBoardOf(0, *removed);
  Bus().Unplug(*vanishedCy);
  Bus().Unplug(*vanishedWin);
  Bus().Unplug(*unnamed);
  // From here on the log holds just what ClearDevices sends to this board.
  present->ClearLog();

  // One call does two different things: slot 0, already marked removed, becomes empty, while slots
  // 1 and 2, whose boards turn out to be gone, only now become marked.
  EXPECT_EQ(ClearDevices(), 0u);
  EXPECT_FALSE(Dev(0).bDeviceWasHere);
  EXPECT_FALSE(Dev(0).bGotHandle);
  for (uint32_t slot : {1, 2}) {
    EXPECT_TRUE(Dev(slot).bDeviceWasHere) << slot;
    EXPECT_FALSE(Dev(slot).bGotHandle) << slot;
  }
  EXPECT_TRUE(Dev(3).bGotHandle);
  ASSERT_EQ(Controls(*present).size(), 1u);
  EXPECT_EQ(Controls(*present)[0].setup.length, 514);
  // The board in slot 4 is unplugged too, but presence is tested by reading the name, so without
  // one its absence goes unnoticed.
  EXPECT_TRUE(Dev(4).bGotHandle) << "a product without a name is not asked";

  // A read that fails for another reason keeps the board.
  present->InjectFault({.match = {.request = 0x06}, .error = 5});
  // Error 5 is not among the codes that mean the device is gone, so it proves nothing about the
  // board's presence.
  EXPECT_EQ(ClearDevices(), 0u);
  EXPECT_TRUE(Dev(3).bGotHandle);
  EXPECT_FALSE(Dev(3).bDeviceWasHere);
}

TEST_F(DeviceListTest, ReloadDeviceLinksRebindsFromSlotZero) {
  auto a = PlugAndScan(0x8001);
  auto b = PlugAndScan(0x8002);
  auto c = PlugAndScan(0x8040, Driver::WinUSB);
  RemoveBoardOf(0, *a);
  // The links are dropped and the present boards bound afresh, so slot numbers held from before no
  // longer fit: 0x8002 moves from slot 1 to 0 and 0x8040 from 2 to 1.
  EXPECT_EQ(VORTAQ_ReloadDeviceLinks(), 0u);
  EXPECT_EQ(GetDevices(), 0b11u);
  EXPECT_EQ(Dev(0).PID, 0x8002u);
  EXPECT_EQ(Dev(1).PID, 0x8040u);
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot) EXPECT_FALSE(Dev(slot).bDeviceWasHere) << slot;
}

// ---- serial numbers ---------------------------------------------------------------------

TEST_F(DeviceListTest, LookupBySerialNumberWithZeroOneAndTwoMatches) {
  PlugAndScan(0x8001, Driver::CyUSB, 0x1111);
  PlugAndScan(0x8001, Driver::WinUSB, 0x2222);
  PlugAndScan(0x8002, Driver::CyUSB, 0x2222);
  PlugAndScan(0x8002, Driver::WinUSB);  // unset
  EXPECT_EQ(GetDeviceBySerialNumber(0x1111), 0u);
  // Slots 1 and 2 both hold this number, and the lowest one is returned.
  EXPECT_EQ(GetDeviceBySerialNumber(0x2222), 1u);
  EXPECT_EQ(GetDeviceBySerialNumber(0x3333), kNoSlot);
  // All ones is also what the serial number query writes for an unset number. The board in slot 3
  // has none, and must not be found by it.
  EXPECT_EQ(GetDeviceBySerialNumber(0xFFFFFFFFFFFFFFFF), kNoSlot) << "an unset number never matches";
}

TEST_F(DeviceListTest, SerialNumberAndUniqueString) {
  // Eight different bytes make a wrong byte order or a shifted read show up in the result.
  auto board = PlugAndScan(0x8001, Driver::CyUSB, 0x0807060504030201);
  uint64_t serial = 0;
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), 0u);
  EXPECT_EQ(serial, 0x0807060504030201u);
  auto reads = Controls(*board, 0xA2);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].setup.requestType, 0xC0);
  EXPECT_EQ(reads[0].setup.value, 0x1DF8);
  EXPECT_EQ(reads[0].setup.length, 8);

  struct Case {
    uint32_t room;
    Bytes copied;
  };
  // The room limits the copy, and no more than the 8 stored bytes are copied however large it is.
  // The bytes are raw, with no terminator, and the room is not updated: 100 stays 100.
  const Case cases[] = {{0, {}}, {3, {1, 2, 3}}, {8, {1, 2, 3, 4, 5, 6, 7, 8}}, {100, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const Case& c : cases) {
    Bytes out(16, 0xEE);
    uint32_t room = c.room;
    EXPECT_EQ(GetDeviceUniqueStr(0, &room, out.data()), 0u);
    EXPECT_EQ(room, c.room);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.copied.size()), c.copied);
    EXPECT_EQ(out[c.copied.size()], 0xEE);
  }

  // A stored 0 is unset: all ones are written and 50 answered; the unique string copies nothing.
  SetSerial(*board, 0);
  // The number was read successfully a moment ago, so this answer shows that it is fetched from
  // the board again and not remembered.
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(serial, 0xFFFFFFFFFFFFFFFFu);
  Bytes out(8, 0xEE);
  uint32_t room = 8;
  EXPECT_EQ(GetDeviceUniqueStr(0, &room, out.data()), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(out, Bytes(8, 0xEE));
  EXPECT_EQ(GetDeviceSerialNumber(4, &serial), ERROR_FILE_NOT_FOUND);
}

// Runs the failure tests once per driver, holding CyUSB and WinUSB to the same statuses and the
// same slot state.
class SerialNumberFailures : public DeviceListTest, public ::testing::WithParamInterface<Driver> {};
INSTANTIATE_TEST_SUITE_P(BothDrivers, SerialNumberFailures, ::testing::Values(Driver::CyUSB, Driver::WinUSB),
                         [](const auto& info) { return info.param == Driver::CyUSB ? "CyUSB" : "WinUSB"; });

TEST_P(SerialNumberFailures, AShortReplyIsNotATransferError) {
  auto board = PlugAndScan(0x8001, GetParam(), 0x42);
  board->InjectFault({.match = {.request = 0xA2}, .action = Fault::Action::Short, .amount = 2});
  // A device-gone code left over from an earlier call must not remove a working board.
  platform::SetLastErrorValue(ERROR_DEVICE_NOT_CONNECTED);
  // An arbitrary start value that must survive: a failed read leaves the output alone, unlike an
  // unset number, which overwrites it with all ones.
  uint64_t serial = 7;
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), ERROR_HANDLE_EOF);
  EXPECT_EQ(serial, 7u);
  EXPECT_TRUE(Dev(0).bGotHandle);
  EXPECT_FALSE(Dev(0).bDeviceWasHere);
}

TEST_P(SerialNumberFailures, AFailedReadIsTranslated) {
  auto board = PlugAndScan(0x8001, GetParam(), 0x42);
  ASSERT_EQ(OpenDevice(0), 0u);
  board->InjectFault({.match = {.request = 0xA2}, .error = 5});
  uint64_t serial = 7;
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), 5u);
  EXPECT_TRUE(Dev(0).bGotHandle);

  Bus().Unplug(*board);
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(serial, 7u);
  EXPECT_TRUE(Dev(0).bDeviceWasHere);
  EXPECT_FALSE(Dev(0).bGotHandle);
  // The slot is no longer bound, and the removed mark makes it answer device removed where a never
  // used slot answers file not found.
  EXPECT_EQ(GetDeviceSerialNumber(0, &serial), ERROR_DEVICE_REMOVED);
}

// ---- user EEPROM lookups ----------------------------------------------------------------

TEST_F(DeviceListTest, LookupByEepromByteAndDataWithZeroOneAndTwoMatches) {
  std::vector<std::shared_ptr<sim::Board>> boards = {PlugAndScan(0x8001), PlugAndScan(0x8002, Driver::WinUSB),
                                                     PlugAndScan(0x8001)};
  const Bytes tag = {0x5A, 0x10, 0x20, 0x30};
  struct Case {
    std::vector<int> tagged;  // boards whose user area starts with `tag`
    uint32_t slot;
    Status error;
  };
  // With two matches the lowest slot is still returned, and only the last error value tells the
  // caller that it was not unique.
  const Case cases[] = {{{}, kNoSlot, ERROR_FILE_NOT_FOUND}, {{1}, 1, 0}, {{1, 2}, 1, ERROR_DUP_NAME}};
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) {
      Bytes& eeprom = boards[i]->Eeprom();
      // The boards live through all the cases, so the tag of the case before has to be wiped.
      std::fill(eeprom.begin() + kUserArea, eeprom.begin() + kUserArea + 256, 0);
      if (std::find(c.tagged.begin(), c.tagged.end(), i) != c.tagged.end())
        std::copy(tag.begin(), tag.end(), eeprom.begin() + kUserArea + 10);
      // The byte lookup compares the first byte of the user area, while the tag lies at offset 10.
      // Copying its first byte to the front makes both lookups match the same boards; untagged
      // boards get 0.
      eeprom[kUserArea] = eeprom[kUserArea + 10];
    }
    platform::SetLastErrorValue(12345);
    EXPECT_EQ(GetDeviceByEEPROMByte(0x5A), c.slot) << c.tagged.size();
    EXPECT_EQ(platform::GetLastErrorValue(), c.error);
    platform::SetLastErrorValue(12345);
    EXPECT_EQ(GetDeviceByEEPROMData(10, 4, const_cast<uint8_t*>(tag.data())), c.slot) << c.tagged.size();
    EXPECT_EQ(platform::GetLastErrorValue(), c.error);
  }
  // The match is on all the bytes: a partly equal block does not match.
  boards[2]->Eeprom()[kUserArea + 13] = 0x31;
  // After the last case boards 1 and 2 carry the tag. Changing its fourth byte on board 2 leaves
  // slot 1 as the single match, so the error is 0 and no longer a duplicate.
  EXPECT_EQ(GetDeviceByEEPROMData(10, 4, const_cast<uint8_t*>(tag.data())), 1u);
  EXPECT_EQ(platform::GetLastErrorValue(), 0u);
}

// The byte lookup takes an 8-bit argument: a caller may pass it in a 32-bit slot or register
// whose upper bits hold anything, and only the low byte counts, under the function's name and
// through its forwarder alike.
extern "C" uint32_t VBGetDeviceByEEPROMByte(uint8_t EEPROMByte);

TEST_F(DeviceListTest, EepromByteLookupUsesOnlyTheLowByteUnderEachName) {
  auto other = PlugAndScan(0x8001);
  auto tagged = PlugAndScan(0x8001);
  other->Eeprom()[kUserArea] = 0x11;
  tagged->Eeprom()[kUserArea] = 0x5A;
  using Wide = uint32_t (*)(uint32_t);
  // Called by its own type, the function would have its argument narrowed to 8 bits by the caller.
  // Through the wider type all 32 bits are passed, and the callee has to ignore the upper ones.
  auto wide = [](uint32_t (*f)(uint8_t)) { return reinterpret_cast<Wide>(reinterpret_cast<void (*)()>(f)); };
  const std::pair<const char*, Wide> names[] = {
      {"GetDeviceByEEPROMByte", wide(&GetDeviceByEEPROMByte)},
      {"VBGetDeviceByEEPROMByte", wide(&VBGetDeviceByEEPROMByte)},
  };
  struct Case {
    uint32_t argument, slot;
  };
  // 0x5A11 has the low byte 0x11 and so finds slot 0, although 0x5A stands in the next byte.
  // 0x5A00 looks for 0, which neither board starts with.
  const Case cases[] = {{0x5A, 1}, {0xFFFFFF5A, 1}, {0x1100005A, 1}, {0x5A11, 0}, {0x5A00, kNoSlot}};
  for (const auto& [name, call] : names)
    for (const Case& c : cases) EXPECT_EQ(call(c.argument), c.slot) << name << " 0x" << std::hex << c.argument;
}

TEST_F(DeviceListTest, EepromDataLookupLimits) {
  // Larger than the biggest size tried, 257, and all zero to match the cleared user area, so that
  // only start and size decide the results.
  uint8_t data[300] = {};
  EXPECT_EQ(GetDeviceByEEPROMData(0, 1, data), kNoSlot);  // no board
  EXPECT_EQ(platform::GetLastErrorValue(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetDeviceByEEPROMData(0, 0, data), kNoSlot);  // as the first bound slot: none
  EXPECT_EQ(platform::GetLastErrorValue(), ERROR_FILE_NOT_FOUND);

  auto board = PlugAndScan(0x8001);
  std::fill(board->Eeprom().begin() + kUserArea, board->Eeprom().begin() + kUserArea + 256, 0);
  struct Case {
    uint32_t start, size;
    uint32_t slot;
    Status error;
  };
  // Size is limited on its own, to 256, and gives a length error. A block that starts in range but
  // runs out of it, such as 250 + 10 = 260, fails as a read on each board and ends as not found.
  const Case cases[] = {
      {0, 257, kNoSlot, ERROR_BAD_LENGTH},
      {0, 0, 0, 0},                            // the first bound slot
      {250, 10, kNoSlot, ERROR_FILE_NOT_FOUND},  // past the user area: every read fails
      {256, 1, kNoSlot, ERROR_FILE_NOT_FOUND},
      {0, 256, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDeviceByEEPROMData(c.start, c.size, data), c.slot) << c.start << "+" << c.size;
    EXPECT_EQ(platform::GetLastErrorValue(), c.error) << c.start << "+" << c.size;
  }
  ProtectedPage unreadable;
  EXPECT_EQ(GetDeviceByEEPROMData(0, 4, static_cast<uint8_t*>(unreadable.get())), kNoSlot);
  EXPECT_EQ(platform::GetLastErrorValue(), ERROR_INTERNAL_ERROR);
}

// ---- pipes, handles and debug entries ---------------------------------------------------

TEST_F(DeviceListTest, PipesOfAWinUsbBoard) {
  PlugAndScan(0x8001);
  PlugAndScan(0x8040, Driver::WinUSB);
  uint32_t pipes[4] = {1, 2, 3, 4};
  uint32_t count = 4;
  EXPECT_EQ(GetPipes(0, &count, pipes), ERROR_NOT_SUPPORTED);

  // On input the count is the room in entries, on output the number of pipes the board has. Two
  // are written here, 3 is reported, and pipes[2] keeps its old value. The count must therefore be
  // set again before the next call.
  count = 2;
  EXPECT_EQ(GetPipes(1, &count, pipes), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pipes[0], 0x202u);  // bulk (2) << 8 | endpoint
  EXPECT_EQ(pipes[1], 0x282u);
  EXPECT_EQ(pipes[2], 3u);
  count = 4;
  EXPECT_EQ(GetPipes(1, &count, pipes), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pipes[2], 0x286u);
  EXPECT_EQ(pipes[3], 4u);
  EXPECT_EQ(GetPipes(2, &count, pipes), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceListTest, DeviceHandleIsTheThreadsTransferHandle) {
  PlugAndScan(0x8001);
  PlugAndScan(0x8040, Driver::WinUSB);
  void* handle = nullptr;
  EXPECT_EQ(GetDeviceHandle(0, &handle), 0u);
  EXPECT_TRUE(platform::IsValidHandle(handle));
  EXPECT_EQ(handle, GetThreadHandle(0));
  EXPECT_EQ(GetDeviceHandle(1, &handle), 0u);
  // A WinUSB slot keeps one handle, in the first table entry, for all threads, whereas on CyUSB
  // the handle belongs to the calling thread.
  EXPECT_EQ(handle, Dev(1).HandleTable.at(0).hDevice);
  handle = nullptr;
  EXPECT_EQ(GetDeviceHandle(2, &handle), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(DeviceListTest, DebugAndUnsupportedEntries) {
  uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(DEB_BulkOut(0, 0x02, data, 3), ERROR_FILE_NOT_FOUND);
  // Without a board the answer is file not found; the same call is reported as unsupported once
  // one is bound, so the slot is checked first.
  EXPECT_EQ(DEB_SetInterface(0, 1), ERROR_FILE_NOT_FOUND);
  auto board = PlugAndScan(0x8001, Driver::WinUSB);
  EXPECT_EQ(DEB_BulkOut(0, 0x02, data, 3), 0u);
  EXPECT_EQ(board->TakeOut(0x02), (Bytes{1, 2, 3}));
  EXPECT_EQ(DEB_SetInterface(0, 1), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(DEB_BulkIn(0, 0x86, data, 3), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(SelectDeviceViaUI(0, 0, 0, 0, 0, 0, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(board->InQueued(0x86), 0u);
}

}  // namespace
}  // namespace vortaq::test
