/*
 * Calls the exports listed in exports.inc with random arguments, times them and watches for hangs.
 * Run draws a table row by weight, Call chooses between the export and its VB forwarder, Make
 * builds the arguments one by one, and Launch runs the call between Watchdog::Enter and Leave and
 * records it in the Tally. Buffers come from arenas that end at an inaccessible page, file names
 * from a FileShelf of prepared good and bad files. A fuzzer that is not alone skips the global
 * exports. The watchdog thread ends long ring waits and aborts the process when a call exceeds its
 * limit.
 */
#include "fuzzer.h"

#include "core/device_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vortaq::fuzz {

// ---- caller memory ------------------------------------------------------------------------

namespace {
std::size_t PageSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Anonymous private pages start out zero-filled. On failure this throws, so a constructor that
// uses it never leaves an object whose destructor would unmap MAP_FAILED.
void* MapOrThrow(std::size_t bytes, int protection) {
  void* p = ::mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  return p;
}
}  // namespace

// Rounds the size up to whole pages and adds one page behind them that cannot be touched. With
// 4096-byte pages, a size of 5000 gives 8192 writable bytes and a mapping of 12288. end_ is the
// first byte of the inaccessible page, so a block that finishes exactly at end_ faults on the
// first byte read or written past it.
GuardedArena::GuardedArena(std::size_t size) : size_(size) {
  const std::size_t page = PageSize();
  const std::size_t writable = (size + page - 1) / page * page;
  mapped_ = writable + page;
  mapping_ = MapOrThrow(mapped_, PROT_READ | PROT_WRITE);
  end_ = static_cast<uint8_t*>(mapping_) + writable;
  ::mprotect(end_, page, PROT_NONE);
}

// Unmaps by mapped_, not size_, because the rounding and the guard page belong to the mapping too.
GuardedArena::~GuardedArena() { ::munmap(mapping_, mapped_); }

ProtectedPages::ProtectedPages() {
  // [no access][read only][no access]: a string read running off the read-only page faults.
  const std::size_t page = PageSize();
  // The three pages are mapped writable first, since the middle one has to be filled before it
  // becomes read-only.
  auto* p = static_cast<uint8_t*>(MapOrThrow(3 * page, PROT_READ | PROT_WRITE));
  // Fills the page with the letters A to Z over and over. It holds no zero byte, so a search for a
  // string terminator runs on into the page behind it.
  for (std::size_t i = 0; i < page; ++i) p[page + i] = static_cast<uint8_t>(0x41 + i % 26);
  ::mprotect(p, page, PROT_NONE);
  ::mprotect(p + page, page, PROT_READ);
  ::mprotect(p + 2 * page, page, PROT_NONE);
  // noAccess doubles as the base address of the whole mapping: the destructor passes it to munmap
  // with the length of all three pages.
  noAccess = p;
  readOnly = p + page;
}

ProtectedPages::~ProtectedPages() { ::munmap(noAccess, 3 * PageSize()); }

// ---- files --------------------------------------------------------------------------------

namespace {
namespace fs = std::filesystem;

// Binary mode keeps line ends and random bytes exactly as given, which matters for the files that
// mix \r\n, \n and raw data.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Uses one generator step per byte and keeps its low eight bits, so the content of a file depends
// on how many bytes were drawn before it.
std::string RandomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Builds one Intel HEX record: colon, byte count, 16-bit address, type, data, checksum. The count
// is a single byte, so data should hold at most 255 bytes for it to be true; 256 would be written
// as 00.
std::string HexRecord(uint8_t type, uint16_t address, const std::string& data, bool goodChecksum = true) {
  char head[16];
  std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(data.size() & 0xFF), address, type);
  std::string line = head;
  unsigned sum = (data.size() & 0xFF) + (address >> 8) + (address & 0xFF) + type;
  for (char c : data) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<uint8_t>(c));
    line += byte;
    sum += static_cast<uint8_t>(c);
  }
  char check[3];
  // The checksum is the two's complement of the byte sum. An end record (type 1, address 0, no
  // data) sums to 1, so 0x100 - 1 = 0xFF and the line reads :00000001FF. A deliberately wrong
  // checksum is one higher, here 00. The outer mask is needed for a sum of 0, where 0x100 must
  // become 00.
  std::snprintf(check, sizeof check, "%02X", (0x100 - (sum & 0xFF) + (goodChecksum ? 0 : 1)) & 0xFF);
  return line + check + "\r\n";
}
}  // namespace

// Deletes whatever the given folder holds before filling it, and the destructor deletes it again,
// so it must be a folder that nothing else uses.
FileShelf::FileShelf(const fs::path& folder) : folder_(folder) {
  fs::remove_all(folder_);
  fs::create_directories(folder_ / "folder");
  // A fixed seed, independent of the fuzzer's own, gives the shelf the same content from run to
  // run, so a failing call can be repeated against the same files.
  std::mt19937_64 rng(0x5EED);
  // Writes a file and also records its full path in readable_, the list that ReadName draws from.
  auto add = [&](const std::string& name, const std::string& content) {
    WriteFile(folder_ / name, content);
    readable_.push_back((folder_ / name).string());
  };
  // Analog-input calibration tables: none, a short one, one table, two tables, an odd size.
  add("empty.bin", "");
  add("short.bin", RandomBytes(rng, 1000));
  add("one-table.bin", RandomBytes(rng, 131072));
  add("two-tables.bin", RandomBytes(rng, 262144));
  add("odd.bin", RandomBytes(rng, 131073));
  // Analog-output calibration texts: whole, short, a bad line, every number form.
  std::string whole, forms, bad;
  for (uint32_t i = 0; i < 65536; ++i) whole += std::to_string(rng() % 65536) + "\n";
  for (uint32_t i = 0; i < 65536; ++i) {
    // Up to 69999, so some of the numbers do not fit in 16 bits.
    const uint32_t v = static_cast<uint32_t>(rng() % 70000);
    char line[32];
    switch (i % 5) {
      case 0: std::snprintf(line, sizeof line, "$%X\r\n", v); break;
      case 1: std::snprintf(line, sizeof line, "x%x\n", v); break;
      case 2: std::snprintf(line, sizeof line, "0x%X\n", v); break;
      case 3: std::snprintf(line, sizeof line, "-%u\n", v); break;
      // The product is computed in 32 bits and wraps: 42949 gives 4294900000, while 42950 gives
      // 32704. Most results are far above 65535.
      default: std::snprintf(line, sizeof line, "%u\n", v * 100000u); break;
    }
    forms += line;
  }
  // The cut at character 1000 may fall inside a number, in which case the bad text is glued to its
  // first digits. The line is not a plain number either way.
  bad = whole.substr(0, 1000) + "12abc\n" + whole.substr(1000);
  add("cal.txt", whole);
  add("cal-forms.txt", forms);
  add("cal-bad.txt", bad);
  // A line takes at least two characters, so 5000 of them hold at most 2500 numbers out of the
  // 65536. The last one may be cut short.
  add("cal-short.txt", whole.substr(0, 5000));
  add("cal-garbage.txt", RandomBytes(rng, 300000));
  // Firmware images: good records, a bad checksum, records at the top of the address space,
  // garbage, and a huge line.
  std::string image;
  // 64 records of 16 bytes, covering addresses 0 to 0x3FF without a gap.
  for (uint16_t a = 0; a < 0x400; a += 0x10) image += HexRecord(0, a, RandomBytes(rng, 16));
  // The explicit lengths matter: built from a plain C string, data that starts with a zero byte
  // would come out empty. The first record is type 4, which carries the upper half of a 32-bit
  // address; the second writes a single zero byte.
  image += HexRecord(4, 0, std::string("\x00\x01", 2)) + HexRecord(0, 0xE600, std::string(1, '\0'));
  add("firmware.hex", image + HexRecord(1, 0, ""));
  add("bad-checksum.hex", HexRecord(0, 0x100, RandomBytes(rng, 8), false) + HexRecord(1, 0, ""));
  // The first record starts 8 bytes below 0x10000 but carries 255, so 247 of them lie past the
  // 16-bit range. The second starts on the last 16-bit address and runs over by 15.
  add("top.hex", HexRecord(0, 0xFFF8, RandomBytes(rng, 255)) + HexRecord(0, 0xFFFF, RandomBytes(rng, 16)) +
                     HexRecord(1, 0, ""));
  add("no-end.hex", HexRecord(0, 0x200, RandomBytes(rng, 32)));
  add("garbage.hex", ":" + RandomBytes(rng, 4000));
  // The count field says 16 data bytes, yet the line goes on for 200000 digits, so a reader can
  // trust neither the count nor a fixed line buffer.
  add("long-line.hex", ":10" + std::string(200000, '0') + "\n");
  // The remaining names cannot be read as files: a folder, a missing file, a file in a missing
  // folder, and a name of 5000 characters, longer than Linux accepts as a path.
  readable_.push_back((folder_ / "folder").string());
  readable_.push_back((folder_ / "missing.bin").string());
  readable_.push_back((folder_ / "folder" / "missing" / "x.bin").string());
  readable_.push_back(std::string(5000, 'n'));
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
FileShelf::~FileShelf() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string FileShelf::ReadName(Draw& draw) const { return draw.Pick(readable_); }

// Every name lies under folder_, so whatever gets saved is removed with the shelf. The few fixed
// names recur often, so saves also hit files that already exist. After case 3 a later read of
// two-tables.bin sees what was saved, not the original table.
std::string FileShelf::WriteName(Draw& draw) const {
  switch (draw.Below(5)) {
    case 0: return (folder_ / "saved.bin").string();
    case 1: return (folder_ / "folder").string();                     // a folder: cannot be replaced
    case 2: return (folder_ / "missing" / "saved.bin").string();      // no such folder
    case 3: return (folder_ / "two-tables.bin").string();             // replaces a table file
    default: return (folder_ / ("saved-" + std::to_string(draw.Below(4)) + ".bin")).string();
  }
}

// Builds a list of zero to five lines. Three of eight draws make a well-formed "ID=path" line, the
// others a comment, a blank line or one of four malformed lines.
std::string FileShelf::FirmwareList(Draw& draw) const {
  std::string list;
  const uint32_t lines = draw.Below(6);
  for (uint32_t i = 0; i < lines; ++i) {
    switch (draw.Below(8)) {
      case 0: list += "; a comment"; break;
      case 1: break;                                        // a blank line
      case 2: list += "no equals sign"; break;
      case 3: list += "=" + ReadName(draw); break;          // no product ID
      case 4: list += "12345=" + ReadName(draw); break;     // five digits
      case 5: list += "zz=" + ReadName(draw); break;
      default: {
        char pid[8];
        // Printed without leading zeros, so the IDs vary in length: 0x0001 becomes "1" and 0x8001
        // stays "8001". Both 1 and 0x40 also appear with the top bit set.
        std::snprintf(pid, sizeof pid, "%X", draw.Pick<unsigned>({0x0001, 0x8001, 0x0040, 0x8040, 0xFFFF, 0x0, 0x7FFF}));
        list += pid;
        list += "=";
        list += draw.Chance(70) ? (folder_ / draw.Pick<std::string>({"firmware.hex", "top.hex", "bad-checksum.hex",
                                                                     "no-end.hex", "garbage.hex"}))
                                      .string()
                                : ReadName(draw);
      }
    }
    // Each line draws its own ending, so one list can mix all three styles, a lone carriage return
    // included.
    list += draw.Pick<const char*>({"\n", "\r\n", "\r"});
  }
  return list;
}

// ---- the export table ---------------------------------------------------------------------

enum class Kind { TRIPLE, NOVB, SINGLE, ALIAS };

// One row of the table: how to call an export and the limits under which it may be called. The
// generated rows fill only the first four fields; MakeTable sets the others by name, and the
// defaults hold for an export it does not mention.
struct Export {
  const char* name;
  Kind kind;
  std::vector<std::string> parameters;
  // A plain function pointer is enough because the lambda in VQ_ROW captures nothing; the fuzzer
  // and the row come in as arguments.
  uint32_t (*invoke)(Fuzzer&, const Export&, bool forwarder);
  bool global = false;        // scans, reloads or closes: the one fuzzer only
  bool endsFirst = false;     // the fuzzer ends the streams first, as an application must
  bool shared = false;        // any number of threads may call it on one slot at once
  bool scansEmpty = false;    // on a slot without a board it scans
  uint32_t weight = 10;       // how often it is picked, relative to the others
  std::size_t maxBuffer = 4u << 20;  // the largest buffer it is given
  // Empty when no particular feature is needed. It only steers the choice of slot, so boards
  // without the feature are still called at times.
  std::function<bool(const TDeviceData&)> suits;  // the boards with its feature
};

// The forwarders, which vortaq.h does not declare.
#define VQ_EXPORT(ordinal, kind, Name, params, args) VQ_DECLARE_FORWARDER_##kind(Name, params)
// exports.inc is included twice with different meanings for VQ_EXPORT and VQ_ALIAS. This first
// pass only declares the VB functions; the second, inside MakeTable, turns the same lines into
// table rows. The macros are undefined in between so that they can be defined anew.
#define VQ_ALIAS(ordinal, Name, Target, params, args) extern "C" uint32_t VB##Name params;
#define VQ_DECLARE_FORWARDER_TRIPLE(Name, params) extern "C" uint32_t VB##Name params;
// NOVB and SINGLE exports have no VB function, so nothing is declared for them, and the second
// pass gives them a null pointer instead.
#define VQ_DECLARE_FORWARDER_NOVB(Name, params)
#define VQ_DECLARE_FORWARDER_SINGLE(Name, params)
#include "exports.inc"
#undef VQ_EXPORT
#undef VQ_ALIAS

template <class... A, std::size_t... I>
uint32_t InvokeWith(uint32_t (*x)(A...), uint32_t (*vb)(A...), Fuzzer& f, const Export& e, bool forwarder,
                    std::index_sequence<I...>) {
  // Braced initialisation runs the generators in parameter order.
  std::tuple<A...> args{f.Make<A>(e, I)...};
  auto* fn = forwarder && vb != nullptr ? vb : x;
  // The lambda may capture by reference because Launch runs it before returning, while args and fn
  // still exist.
  return f.Launch(e, [&] { return std::apply(fn, args); });
}

// The types A are deduced from both pointers, so an export and its forwarder must have the same
// signature or the table does not compile.
template <class... A>
uint32_t Invoke(uint32_t (*x)(A...), uint32_t (*vb)(A...), Fuzzer& f, const Export& e, bool forwarder) {
  return InvokeWith(x, vb, f, e, forwarder, std::index_sequence_for<A...>{});
}

#define VQ_FORWARDER_OF_TRIPLE(Name) &VB##Name
#define VQ_FORWARDER_OF_ALIAS(Name) &VB##Name
// The cast gives the null pointer the export's own type. A bare nullptr would leave Invoke unable
// to deduce its parameter types.
#define VQ_FORWARDER_OF_NOVB(Name) static_cast<decltype(&Name)>(nullptr)
#define VQ_FORWARDER_OF_SINGLE(Name) static_cast<decltype(&Name)>(nullptr)
#define VQ_ROW(Name, kind, args)                                                                   \
  Export{#Name, Kind::kind, Parameters(#args), [](Fuzzer& f, const Export& e, bool forwarder) {   \
           return Invoke(&Name, VQ_FORWARDER_OF_##kind(Name), f, e, forwarder);                 \
         }},
#define VQ_EXPORT(ordinal, kind, Name, params, args) VQ_ROW(Name, kind, args)
#define VQ_ALIAS(ordinal, Name, Target, params, args) VQ_ROW(Name, ALIAS, args)

namespace {

std::vector<std::string> Parameters(std::string_view args) {
  std::vector<std::string> names;
  args.remove_prefix(1);
  args.remove_suffix(1);
  while (!args.empty()) {
    const std::size_t comma = args.find(',');
    std::string_view name = args.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    args.remove_prefix(comma + 1);
  }
  return names;
}

// substr stops at the end of s, so a string shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Which boards have the feature an export needs (the product table's capability fields), so
// that most calls get past the capability test.
std::function<bool(const TDeviceData&)> SuitableBoards(std::string_view name) {
  using D = const TDeviceData&;
  if (StartsWith(name, "ADC_")) return [](D d) { return d.bADCBulk || d.ImmADCs != 0; };
  if (StartsWith(name, "CTR_")) return [](D d) { return d.Counters != 0; };
  if (StartsWith(name, "DACOutput")) return [](D d) { return d.bDACStream || d.bDACDIOStream; };
  if (name == "DACDirect" || name == "DACMultiDirect" || name == "DACDIO_WriteAll")
    return [](D d) { return d.ImmDACs != 0; };
  if (name == "DACSetBoardRange") return [](D d) { return d.bDACBoardRange || d.bDACDIOStream; };
  if (name == "DACSetChannelCal") return [](D d) { return d.bDACChannelCal; };
  // The tests run from special to general: the plain "DIO_" test further down would also match the
  // DIO_Stream, DIO_ZEL_Debounce and DIO_SPI names, so it has to stay behind them.
  if (StartsWith(name, "DIO_Stream")) return [](D d) { return d.bDIOStream; };
  if (name == "DIO_ZEL_DoSync") return [](D d) { return d.bSetCustomClocks; };
  if (StartsWith(name, "DIO_ZEL_Debounce")) return [](D d) { return d.bDIODebounce; };
  if (StartsWith(name, "DIO_SPI")) return [](D d) { return d.bDIOSPI; };
  if (StartsWith(name, "DIO_")) return [](D d) { return d.DIOBytes != 0; };
  if (StartsWith(name, "VORTAQ_Flash")) return [](D d) { return d.FlashSectors != 0; };
  if (name == "VORTAQ_ClearFIFO" || name == "VORTAQ_GetStreamStatus") return [](D d) { return d.bClearFIFO; };
  return nullptr;
}

// Builds the rows from exports.inc and then sets their flags from lists of names. A misspelt name
// in a list raises no error: its export just keeps the default. A new export that may run on one
// slot from several threads must be added to the shared list, or parallel fuzzers will not take it
// to the shared slots.
std::vector<Export> MakeTable() {
  std::vector<Export> table = {
#include "exports.inc"
  };
  // Exports that scan for boards, open or close every slot, or reload the table: the
  // application keeps other calls on the slots away meanwhile.
  const std::set<std::string_view> global = {
      "GetDevices", "ClearDevices", "VORTAQ_ReloadDeviceLinks", "VORTAQ_CloseDevice", "GetDeviceBySerialNumber",
      "GetDeviceByEEPROMByte", "GetDeviceByEEPROMData", "VORTAQ_UploadD15LoFirmwaresByPID"};
  // Exports that unbind slots (or forget removed ones, whose streams an application has ended).
  const std::set<std::string_view> endsFirst = {"ClearDevices", "VORTAQ_ReloadDeviceLinks", "VORTAQ_CloseDevice"};
  // Exports with no stream or acquisition state on the host: any threads may call them on one
  // slot at once.
  const std::set<std::string_view> shared = {
      "GenericVendorRead", "GenericVendorWrite", "QEX_GenericBulkIn", "QEX_GenericBulkOut", "QueryDeviceInfo",
      "ResolveDeviceIndex", "GetDeviceSerialNumber", "GetDeviceUniqueStr", "GetPipes", "GetDeviceHandle",
      "DEB_SetInterface", "DEB_BulkIn", "DEB_BulkOut", "SelectDeviceViaUI", "CustomEEPROMRead",
      "CustomEEPROMWrite", "VORTAQ_OfflineRead1", "VORTAQ_OfflineWrite1", "VORTAQ_FlashRead", "VORTAQ_FlashWrite",
      "VORTAQ_FlashEraseSector", "VORTAQ_ResetChip", "VORTAQ_UploadFirmware", "DIO_Configure", "DIO_ConfigureEx",
      "DIO_ConfigurationQuery", "DIO_ConfigureMasked", "DIO_Write1", "DIO_Write8", "DIO_WriteAll", "DIO_Read1",
      "DIO_Read8", "DIO_ReadAll", "DIO_SPI_Write", "DIO_SPI_Read", "DACDIO_WriteAll", "VORTAQ_ClearFIFO",
      "VORTAQ_GetStreamStatus", "VORTAQ_SetStreamingBlockSize", "CTR_8254Mode", "CTR_8254ModeLoad",
      "CTR_8254ReadModeLoad", "CTR_8254Read", "CTR_StartOutputFreq", "CTR_8254SelectGate", "CTR_8254ReadLatched",
      "CTR_8254ReadAll", "CTR_WaitForGate", "CTR_EndWaitGates", "CTR_SetWaitGates", "CTR_8254ReadStatus",
      "CTR_8254Load", "CTR_GetPulseWidthMeasurement", "CTR_StopMeasuringPulseWidth",
      "CTR_StartMeasuringPulseWidth", "DIO_ZEL_DoSync", "DIO_ZEL_DebounceReadAll", "DIO_ZEL_DebounceSet",
      "DAC_ZEL_SetRangeLimits", "DAC_ZEL_ClearRangeLimits", "DIO_ZEL_ReadAllString", "VORTAQ_SaveStateAsDefaults",
      "VORTAQ_RestoreFactoryDefaults", "VORTAQ_SetDefaultsTable", "VORTAQ_GetDefaultsTable",
      "VORTAQ_SetGlobalTickRate", "DIO_Automap_ClearTable", "DIO_Automap_SetTable", "DIO_Automap_AddEntry",
      "DIO_Automap_SetTickDivisor", "DIO_PWM_SetAll", "DIO_Latch_SetDivisor", "DIO_Latch_Reset", "DIO_Latch_Read",
      "DIO_Deb_SetConfig", "DIO_Deb_ReadAll", "DACDirect", "DACMultiDirect", "DACSetBoardRange",
      "DACSetChannelCal"};
  // Exports whose every call may wait a second by their contract: picked less often.
  const std::set<std::string_view> slow = {"ADC_GetFastITScanV", "ADC_ZEL_GetFastScanV", "ADC_GetITScanV"};
  // A weight of 1 against the usual 10 makes an export ten times rarer than an ordinary one.
  for (Export& e : table) {
    e.global = global.count(e.name) != 0;
    e.endsFirst = endsFirst.count(e.name) != 0;
    e.shared = shared.count(e.name) != 0;
    e.scansEmpty = std::string_view(e.name) == "QueryDeviceInfo";
    if (slow.count(e.name) != 0) e.weight = 1;
    if (e.endsFirst) e.weight = 1;  // each ends every stream first
    // One board read per snapshot of the room given.
    if (std::string_view(e.name) == "DIO_ZEL_ReadAllString") e.maxBuffer = 4096;
    e.suits = SuitableBoards(e.name);
  }
  return table;
}

// Built once, on first use, and never changed after that. Run keeps pointers into it, which stay
// valid for the life of the program.
const std::vector<Export>& Table() {
  static const std::vector<Export> table = MakeTable();
  return table;
}

}  // namespace

#undef VQ_EXPORT
#undef VQ_ALIAS
#undef VQ_ROW

// Takes a lock because fuzzers on several threads report to the same tally. Status 0 counts as a
// success.
void Tally::Time(const char* name, std::chrono::steady_clock::duration took, uint32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = time_[name];
  ++entry.calls;
  entry.successes += status == 0 ? 1 : 0;
  entry.time += took;
}

std::string Tally::Profile() {
  std::vector<std::pair<std::chrono::steady_clock::duration, std::string>> rows;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, entry] : time_) {
      char line[160];
      std::snprintf(line, sizeof line, "  %-40s %6llu calls %6llu answered 0 %9.1f ms\n", name.c_str(),
                    static_cast<unsigned long long>(entry.calls), static_cast<unsigned long long>(entry.successes),
                    std::chrono::duration<double, std::milli>(entry.time).count());
      rows.emplace_back(entry.time, line);
    }
  }
  // Sorting through reverse iterators puts the largest total time first; equal times fall back to
  // the text. The lock is already released here, so calls can go on reporting meanwhile.
  std::sort(rows.rbegin(), rows.rend());
  std::string text;
  for (const auto& row : rows) text += row.second;
  return text;
}

// ---- the callback -------------------------------------------------------------------------

namespace {

Tally* callbackTally = nullptr;  // set before the first fuzzer runs, never changed while one does

// Context values with this in the high half ask the callback to try to end its own acquisition
// (slot in the low byte), which the library must refuse.
constexpr uint32_t kEndFromCallback = 0xE4D00000;

// Counts every complaint but prints only the first ten, so a fault that repeats on each buffer
// does not flood the output. fetch_add returns the old count, hence the test against 10.
void Bad(const char* what, uint32_t value, uint32_t context) {
  if (callbackTally->badCallbacks.fetch_add(1) < 10)
    std::fprintf(stderr, "fuzz: callback (context 0x%X): %s %u\n", context, what, value);
}

// Checks what the library hands to an acquisition callback. It finds its tally through
// callbackTally because the only value an application can pass along is the 32-bit Context. The
// end call carries no data and is dealt with first; other calls must carry one of the two buffer
// flags.
void VORTAQ_CALL CheckingCallback(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context) {
  Tally& tally = *callbackTally;
  tally.callbacks.fetch_add(1, std::memory_order_relaxed);
  if (Flags == VORTAQ_CONT_END_CALL) {
    if (pBuf != nullptr || BufSize != 0) Bad("end call with a buffer of", BufSize, Context);
    return;
  }
  if (Flags != VORTAQ_CONT_POOL_BUFFER && Flags != VORTAQ_CONT_ADDED_BUFFER) Bad("flags", Flags, Context);
  if (pBuf == nullptr) Bad("null buffer of", BufSize, Context);
  // Every byte handed over must be readable (the sanitizers check the reads).
  volatile uint32_t sum = 0;
  // sum is volatile so that the compiler cannot drop the loop, whose result nobody uses. BufSize
  // is in bytes, hence the division for 16-bit samples.
  for (uint32_t i = 0; i < BufSize / 2; ++i) sum = sum + pBuf[i];
  // The high half marks the request and the low byte names the slot: 0xE4D00005 tries to end the
  // acquisition on slot 5 from inside its own callback.
  if ((Context & 0xFFFF0000u) == kEndFromCallback) {
    tally.callbackEnds.fetch_add(1, std::memory_order_relaxed);
    uint32_t ioStatus = 0;
    // 4 while the acquisition runs; 38 once the application's end has taken it (the callback
    // then delivers what was filled before the end); the board's status once it has gone.
    // Never 0, and it returns: an end that waited for its own thread would never come back.
    const uint32_t status = ADC_BulkContinuousEnd(Context & 0xFF, &ioStatus);
    if (status == VORTAQ_SUCCESS) Bad("own end answered", status, Context);
  }
}

}  // namespace

// ---- values -------------------------------------------------------------------------------

namespace {

constexpr std::size_t kArenaBytes = 4u << 20;
// One arena per parameter position, so two buffers of the same call never overlap. An export with
// a pointer beyond the eighth parameter needs a larger number here, or arenas_.at in Make throws.
constexpr std::size_t kMaxParameters = 8;

// Values at and next to limits. They are 64 bits wide and cut to the parameter's type later, so
// 0x100000000 reaches a 32-bit parameter as 0.
constexpr uint64_t kEdges[] = {0,          1,          2,          3,          7,          8,
                               15,         16,         19,         20,         21,         31,
                               32,         63,         64,         127,        128,        255,
                               256,        511,        512,        1023,       1024,       4095,
                               4096,       4097,       6400,       6401,       8192,       0x7C00,
                               0x7FFF,     0x8000,     0xFFFF,     0x10000,    131072,     0x100000,
                               0x1F00000,  0x1F00001,  0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
                               0x100000000, UINT64_MAX};

// Small values most often: channel, counter, bit and byte numbers, modes and codes are small.
uint64_t AnyInteger(Draw& draw) {
  // Of ten draws, four give 0 to 7, one gives up to 69, two an edge value, one a neighbour of a
  // power of two, one any 32-bit value and one any 64-bit value.
  switch (draw.Below(10)) {
    case 0: case 1: case 2: case 3: return draw.Below(8);
    case 4: return draw.Below(70);
    case 5: case 6: return kEdges[draw.Below(std::size(kEdges))];
    // A power of two from 2^0 to 2^32, less one, exact or plus one. A shift of 9 gives 511, 512 or
    // 513.
    case 7: return (uint64_t{1} << draw.Below(33)) + draw.Below(3) - 1;
    case 8: return draw.Bits() & 0xFFFFFFFF;
    default: return draw.Bits();
  }
}

// One draw in five is a raw bit pattern, which can be any double at all, NaNs included. Of the
// rest, one in five is a scaled integer and the others come from the list.
double AnyDouble(Draw& draw) {
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.5,
                           2.5,
                           100.0,
                           183.0,
                           1000.0,
                           11.7,
                           3000.0 / 255.5,
                           1e4,
                           1e5,
                           1e6,
                           4e6,
                           12e6,
                           24e6,
                           40e6,
                           40e6 + 1,
                           1e9,
                           1e300,
                           -1e300,
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  if (draw.Chance(20)) {
    uint64_t bits = draw.Bits();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // An integer below 2^20 times a power of two from 2^-30 to 2^29, which covers ordinary
  // magnitudes on both sides of 1. For example, 3 with an exponent draw of 10 gives 3 * 2^-20.
  if (draw.Chance(20)) return std::ldexp(static_cast<double>(draw.Below(1u << 20)), static_cast<int>(draw.Below(60)) - 30);
  return values[draw.Below(std::size(values))];
}

// A count the caller puts into a size parameter, given `room` bytes behind its buffer.
uint32_t SizeFor(Draw& draw, std::size_t room) {
  // Mixes fixed sizes, sizes around the real room, sizes that fit, and arbitrary ones. With 64
  // bytes of room, case 1 gives 64, 65, 63, 32 or 8. The test for zero there keeps r - 1 from
  // wrapping to 0xFFFFFFFF.
  const auto r = static_cast<uint32_t>(room);
  switch (draw.Below(4)) {
    case 0: return draw.Pick<uint32_t>({0, 1, 2, 19, 20, 21, 22, 32, 255, 256, 257, 1024, 1025, 4096});
    case 1: return draw.Pick<uint32_t>({r, r + 1, r > 0 ? r - 1 : 0, r / 2, r / 8});
    case 2: return draw.Below(r + 1);
    default: return static_cast<uint32_t>(AnyInteger(draw));
  }
}

// A case-sensitive search within the name, so "BufSize" and "ScansToRead" match while "length"
// does not.
bool SizeLike(std::string_view name) {
  for (std::string_view word : {"Size", "Len", "NumPipes", "ScansToRead", "Count"})
    if (name.find(word) != std::string_view::npos) return true;
  return false;
}

// A configuration block as an application might build one, or garbage.
void PlausibleConfigBlock(Draw& draw, uint8_t* block) {
  // Writes bytes 0 to 20, so the caller must have checked for 21 bytes. Each of the first sixteen
  // gets a value from 0 to 7, and one in five also gets bit 3 set.
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(draw.Below(8) | (draw.Chance(20) ? 8 : 0));
  block[16] = draw.Pick<uint8_t>({0, 1, 3, 5, 7, 2, 0xFF});
  block[17] = draw.Pick<uint8_t>({0, 1, 4, 5, 2, 0xFF});
  block[18] = static_cast<uint8_t>(draw.Chance(50) ? 0xF0 : draw.Bits());
  block[19] = draw.Pick<uint8_t>({0, 1, 3, 7, 63, 255});
  block[20] = static_cast<uint8_t>(draw.Chance(50) ? draw.Below(0x10) : draw.Bits());
}

}  // namespace

Fuzzer::Fuzzer(uint64_t seed, Scope scope, const FileShelf& files, Tally& tally)
    : draw_(seed), scope_(std::move(scope)), files_(files), tally_(tally), strings_(kArenaBytes) {
  // The callback reaches the tally through this global pointer, so fuzzers that run together must
  // share one tally, and it must outlive the last callback.
  callbackTally = &tally;
  for (std::size_t i = 0; i < kMaxParameters; ++i) arenas_.push_back(std::make_unique<GuardedArena>(kArenaBytes));
}

Fuzzer::~Fuzzer() = default;

// Appends one argument to the text of the call, which Call begins with the function name and
// Launch closes. It is complete before the call starts, so the watchdog can print the arguments of
// a call that hangs.
void Fuzzer::Note(std::size_t position, std::string_view text) {
  description_ += position == 0 ? "" : ", ";
  description_ += text;
}

// Chooses the slot for a call. A fuzzer that is alone may use any index, the special first and
// only values included. Fuzzers running in parallel mostly stay on their own slots, and meet on
// sharedSlots only with exports marked shared.
uint32_t Fuzzer::DeviceIndexFor(const Export& e) {
  auto outOfRange = [&] {
    uint32_t index = draw_.Pick<uint32_t>({32, 33, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFC, 0xFFFFFFFF});
    // The random form covers 32 to 0xFFFFFFFB. Neither form ever gives 0xFFFFFFFD or 0xFFFFFFFE.
    if (draw_.Chance(30)) index = 32 + static_cast<uint32_t>(draw_.Bits() % (0xFFFFFFFCull - 32));
    return index;
  };
  if (scope_.alone) {
    // Runs of calls on one board: a start, then what uses what it started.
    if (lastIndex_ < 32 && draw_.Chance(35)) return lastIndex_;
    // Out of 100: 60 for the scope's slots, 12 for any slot from 0 to 31, 12 for the special
    // values and 16 out of range. With no slots in the scope, the first share falls through to the
    // second.
    const uint32_t r = draw_.Below(100);
    if (r < 60 && !scope_.slots.empty()) {
      std::vector<uint32_t> suited;
      if (e.suits)
        for (uint32_t slot : scope_.slots)
          if (DeviceTable[slot].bOpen && e.suits(DeviceTable[slot])) suited.push_back(slot);
      // One time in five the suited list is passed over, so the library's own refusal of an
      // unsuitable board is tried too.
      return !suited.empty() && draw_.Chance(80) ? draw_.Pick(suited) : draw_.Pick(scope_.slots);
    }
    if (r < 72) return draw_.Below(32);
    if (r < 84) return draw_.Pick<uint32_t>({VORTAQ_FIRST_DEVICE_INDEX, VORTAQ_ONLY_DEVICE_INDEX});
    return outOfRange();
  }
  if (e.shared && !scope_.sharedSlots.empty() && draw_.Chance(30)) return draw_.Pick(scope_.sharedSlots);
  if (draw_.Chance(8)) return outOfRange();
  // An export that scans when its slot is empty is kept away from empty slots here, because a scan
  // would touch slots that other fuzzers are using.
  if (!e.scansEmpty && !scope_.emptySlots.empty() && draw_.Chance(5)) return draw_.Pick(scope_.emptySlots);
  // There is no fallback here: a scope that is not alone must list at least one slot.
  return draw_.Pick(scope_.slots);
}

// Makes one argument, choosing first by type at compile time and then by parameter name. Besides
// returning the value it adds it to the description, and it can set currentIndex_, lastIndex_ and
// longWait_, which later arguments and Launch read. Buffers stay in the fuzzer's arenas, so a
// pointer is good until a later call reuses the same arena.
template <class T>
T Fuzzer::Make(const Export& e, std::size_t position) {
  const std::string_view name = e.parameters.at(position);
  char text[96];
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    // PContCallback: the checking callback, or none.
    const bool none = draw_.Chance(25);
    Note(position, none ? "null callback" : "callback");
    return none ? nullptr : &CheckingCallback;
  } else if constexpr (std::is_same_v<T, const char*>) {
    std::string s;
    const uint32_t r = draw_.Below(100);
    // Asks the arena for exactly the length of the text, plus one byte only when a terminator is
    // wanted. Without it the string has no end inside its own block.
    auto place = [&](const std::string& value, bool terminated) {
      uint8_t* at = strings_.Tail(value.size() + (terminated ? 1 : 0));
      std::memcpy(at, value.data(), value.size());
      if (terminated) at[value.size()] = 0;
      return reinterpret_cast<const char*>(at);
    };
    if (r < 8) {
      Note(position, "null");
      return nullptr;
    }
    if (r < 12) {
      Note(position, "no-access");
      return static_cast<const char*>(pages_.noAccess);
    }
    if (r < 16) {
      Note(position, "read-only unterminated");
      return static_cast<const char*>(pages_.readOnly);
    }
    if (r < 20) {
      Note(position, "unterminated");
      return place(std::string(1 + draw_.Below(6000), 'u'), false);
    }
    if (name == "PIDFileList") {
      s = files_.FirmwareList(draw_);
    } else if (name == "SaveFileName") {
      s = draw_.Chance(20) ? "" : files_.WriteName(draw_);
    } else if (draw_.Chance(35)) {
      s = draw_.Pick<std::string>({":AUTO:", ":NORM:", ":1TO1:", ":NONE:", ":BOGUS:", ":", "::", ":AUTO", "", ":auto:"});
    } else {
      s = files_.ReadName(draw_);
    }
    std::string shown = "\"" + s.substr(0, 60) + (s.size() > 60 ? "...\"" : "\"");
    // Line breaks are replaced only in the text for the log, so that a call stays on one line. The
    // library gets the string unchanged.
    for (char& c : shown)
      if (c == '\n' || c == '\r') c = '|';
    Note(position, shown);
    return place(s, true);
  } else if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_const_t<std::remove_pointer_t<T>>;
    GuardedArena& arena = *arenas_.at(position);
    // Out of 100: 5 null, 3 inaccessible, 4 read-only, 8 very short, 3 misaligned, and 77 an
    // ordinary buffer.
    const uint32_t r = draw_.Below(100);
    if (r < 5) {
      Note(position, "null");
      return nullptr;
    }
    if (r < 8) {
      Note(position, "no-access");
      return static_cast<T>(pages_.noAccess);
    }
    if (r < 12) {
      Note(position, "read-only");
      return static_cast<T>(pages_.readOnly);
    }
    std::size_t length = 0;
    uint8_t* at = nullptr;
    if (r < 20) {
      length = draw_.Pick<std::size_t>({0, 1, 2, 3, 4, 7, 8, 15, 16, 19, 20, 31, 40});
      at = arena.Tail(length);
      std::snprintf(text, sizeof text, "short[%zu]", length);
    } else if (r < 23) {
      length = 4097;
      at = arena.Tail(length);  // an odd address
      std::snprintf(text, sizeof text, "misaligned[%zu]", length);
    } else {
      // maxBuffer caps the draw: for DIO_ZEL_ReadAllString anything above 4096 becomes 4096.
      length = std::min(e.maxBuffer, draw_.Pick<std::size_t>({64, 512, 4096, 65536, 1u << 20, kArenaBytes}));
      at = arena.Tail(length);
      std::snprintf(text, sizeof text, "buffer[%zu]", length);
    }
    // Only the first 4096 bytes are refilled, one draw each, which keeps calls with 4 MiB buffers
    // quick. Bytes beyond that keep what earlier calls left there.
    const std::size_t filled = std::min<std::size_t>(length, 4096);
    for (std::size_t i = 0; i < filled; ++i) at[i] = static_cast<uint8_t>(draw_.Bits());
    std::string shown = text;
    if constexpr (std::is_same_v<Pointee, uint32_t>) {
      if (SizeLike(name) && length >= 4) {
        const uint32_t size = SizeFor(draw_, length);
        // Copied with memcpy because the block may start at an address not aligned for its type.
        std::memcpy(at, &size, sizeof size);
        shown += " *=" + std::to_string(size);
      }
    } else if constexpr (std::is_same_v<Pointee, double>) {
      if (length >= 8) {
        const double d = AnyDouble(draw_);
        std::memcpy(at, &d, sizeof d);
        char value[40];
        std::snprintf(value, sizeof value, " *=%g", d);
        shown += value;
      }
    } else if constexpr (std::is_same_v<Pointee, uint8_t>) {
      // The length test protects the write to byte 20. The other 40 percent of blocks keep their
      // random bytes.
      if (name == "pConfigBlock" && length >= 21 && draw_.Chance(60)) PlausibleConfigBlock(draw_, at);
    }
    Note(position, shown);
    return reinterpret_cast<T>(at);
  } else if constexpr (std::is_floating_point_v<T>) {
    T value;
    if (name == "Timeout") {
      // Seconds to wait for ring data: short ones, the all-or-nothing negatives and the
      // infinite ones, which the watchdog ends by ending the acquisition.
      value = draw_.Chance(60) ? draw_.Pick<double>({0.0, -0.0, 0.001, 0.004, 0.02, -0.001, -0.02, 1e-9, -1e-9})
                               : draw_.Pick<double>({std::numeric_limits<double>::quiet_NaN(),
                                                     std::numeric_limits<double>::infinity(),
                                                     -std::numeric_limits<double>::infinity(), 1e300, -1e300, 1e-300,
                                                     std::numeric_limits<double>::denorm_min()});
      // Written as a negated comparison so that NaN counts as a long wait: NaN <= 1.0 is false.
      // Infinities and 1e300 count as well, 0.02 and 1e-300 do not. Launch then gives the call a
      // rescue.
      longWait_ = !(std::fabs(value) <= 1.0);
    } else {
      value = AnyDouble(draw_);
    }
    std::snprintf(text, sizeof text, "%g", value);
    Note(position, text);
    return value;
  } else {
    static_assert(std::is_integral_v<T>);
    uint64_t value = 0;
    if (name == "DeviceIndex") {
      value = DeviceIndexFor(e);
      // currentIndex_ serves the rest of this call, for Context and the rescue, while lastIndex_
      // lives on so that the next call may return to the same board.
      currentIndex_ = lastIndex_ = static_cast<uint32_t>(value);
    } else if (name == "TimeoutMS") {
      // Milliseconds a triggered scan waits: short ones only, each call may wait them out.
      value = static_cast<uint32_t>(draw_.Pick<int32_t>({INT32_MIN, -1000, -1, 0, 1, 2, 5, 20}));
    } else if (name == "RingBufferSize") {
      // The library allocates a ring of this size: up to 16 MiB here.
      value = draw_.Chance(50) ? draw_.Pick<uint32_t>({0, 511, 512, 4095, 4096, 4097, 8192, 65536, 1u << 20})
                               : draw_.Below((16u << 20) + 1);
    } else if (name == "BufSize" && std::string_view(e.name) != "ADC_BulkAcquire") {
      // The pool buffers of a continuous acquisition: up to 256 KiB each here.
      value = draw_.Pick<uint32_t>({0, 1, 511, 512, 1000, 1024, 4096, 65536, 1u << 18});
    } else if (name == "BaseBufCount") {
      value = draw_.Pick<uint32_t>({0, 1, 2, 3, 8, 64});
    } else if (name == "Context") {
      // An index of 32 or more gets a random context instead, because the callback needs a real
      // slot number in the low byte.
      value = draw_.Chance(15) && currentIndex_ < 32 ? kEndFromCallback | currentIndex_
                                                      : static_cast<uint32_t>(draw_.Bits());
    } else if (name == "PipeID") {
      value = draw_.Chance(70) ? draw_.Pick<uint32_t>({0x02, 0x82, 0x86, 0x00, 0x80, 0x01, 0x81, 0x102, 0x186})
                               : AnyInteger(draw_);
    } else {
      value = AnyInteger(draw_);
    }
    const T cast = static_cast<T>(value);
    // Shows the value after the cast, as the library receives it. Going through the unsigned type
    // keeps a 32-bit -1 at 0xFFFFFFFF instead of sixteen digits.
    std::snprintf(text, sizeof text, "0x%" PRIX64, static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(cast)));
    Note(position, text);
    return cast;
  }
}

// ---- calls --------------------------------------------------------------------------------

uint32_t Fuzzer::Call(const Export& e) {
  // Comes before the description is started and before the watchdog is entered, so this clean-up
  // is neither timed nor counted as part of the call.
  if (e.endsFirst) EndEverything();
  forwarder_ = (e.kind == Kind::TRIPLE || e.kind == Kind::ALIAS) && draw_.Chance(40);
  description_ = forwarder_ ? std::string("VB") + e.name + "(" : std::string(e.name) + "(";
  // Reset for each call, so that an export without a device index or timeout does not inherit the
  // slot or the rescue of the call before.
  currentIndex_ = 0;
  longWait_ = false;
  return e.invoke(*this, e, forwarder_);
}

void Fuzzer::Run(uint64_t count, const std::function<void(Fuzzer&)>& before) {
  const std::vector<Export>& table = Table();
  // VORTAQ_FUZZ_ONLY: a comma-separated list of exports to call, to look closer at a find.
  const char* only = std::getenv("VORTAQ_FUZZ_ONLY");
  std::vector<const Export*> pool;
  for (const Export& e : table) {
    if (!scope_.alone && e.global) continue;
    // The commas on both sides make this a match of whole names: asking for DACDIO_WriteAll does
    // not also select DIO_WriteAll. The list must have no spaces.
    if (only != nullptr && *only != '\0' &&
        ("," + std::string(only) + ",").find("," + std::string(e.name) + ",") == std::string::npos)
      continue;
    // Each export enters the pool as often as its weight says, so an even draw from the pool is a
    // weighted draw of exports.
    for (uint32_t w = 0; w < e.weight; ++w) pool.push_back(&e);
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (before) before(*this);
    Call(*draw_.Pick(pool));
  }
}

// Ends whatever may be running on a slot. The answers are ignored, since the slot may have nothing
// to end. These calls go straight to the library and so appear neither in the tally nor in the
// watchdog's list.
void Fuzzer::EndOn(uint32_t slot) {
  uint32_t ioStatus = 0;
  ADC_BulkContinuousEnd(slot, &ioStatus);
  ADC_BulkAbort(slot);
  DACOutputCloseNoEnd(slot, 0);
  CTR_StopMeasuringPulseWidth(slot);
  DIO_StreamClose(slot);
}

// Covers all 32 slots, not just those of the scope, because the exports that follow act beyond one
// fuzzer's slots. Those are all global, so only a fuzzer that is alone gets here through Call.
void Fuzzer::EndEverything() {
  for (uint32_t slot = 0; slot < 32; ++slot) EndOn(slot);
}

uint32_t Fuzzer::Launch(const Export& e, const std::function<uint32_t()>& call) {
  description_ += ")";
  std::function<void()> rescue;
  if (longWait_) {
    // Ends the acquisition whose ring the call waits for, from the watchdog's thread.
    rescue = [index = currentIndex_] {
      uint32_t ioStatus = 0;
      ADC_BulkContinuousEnd(index, &ioStatus);
    };
  }
  const uint32_t id = Watchdog::Enter(description_, std::move(rescue));
  // The clock starts after Enter and stops before Leave, so waiting for the watchdog's lock does
  // not count as time spent in the call.
  const auto start = std::chrono::steady_clock::now();
  const uint32_t status = call();
  const auto took = std::chrono::steady_clock::now() - start;
  Watchdog::Leave(id);
  tally_.Time(e.name, took, status);
  if (took > std::chrono::milliseconds(200) && std::getenv("VORTAQ_FUZZ_PROFILE") != nullptr)
    std::printf("fuzz: %lld ms: %s = %u\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                description_.c_str(), status);
  tally_.calls.fetch_add(1, std::memory_order_relaxed);
  return status;
}

// ---- the watchdog -------------------------------------------------------------------------

namespace {

// A call under way. rescue is empty for calls that should return by themselves, and rescued makes
// sure the watchdog uses it only once.
struct Watched {
  std::string description;
  std::chrono::steady_clock::time_point since;
  std::function<void()> rescue;
  bool rescued = false;
};

// A timed mutex, so that Current can give up after a second instead of blocking for good in a
// dying process.
std::timed_mutex watchMutex;  // guards watched and nextId; taken alone
// Ids are handed out in rising order, so the map lists the calls in the order they began.
std::map<uint32_t, Watched> watched;
uint32_t nextId = 1;

}  // namespace

// Held through a pointer so that its address stays fixed while the thread uses it. limit is set
// before the thread starts and only read afterwards, so it needs no lock.
struct Watchdog::Impl {
  std::chrono::milliseconds limit;
  std::mutex mutex;  // guards stop; taken alone
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

// Registers a call in a list shared by the whole process. Each Enter needs its Leave: an entry
// left behind would look like a hanging call and in time abort the program.
uint32_t Watchdog::Enter(const std::string& description, std::function<void()> rescue) {
  std::lock_guard<std::timed_mutex> lock(watchMutex);
  const uint32_t id = nextId++;
  watched[id] = Watched{description, std::chrono::steady_clock::now(), std::move(rescue)};
  return id;
}

void Watchdog::Leave(uint32_t id) {
  std::lock_guard<std::timed_mutex> lock(watchMutex);
  watched.erase(id);
}

std::string Watchdog::Current() {
  // Also called when the process dies, maybe while a thread holds the lock.
  std::unique_lock<std::timed_mutex> lock(watchMutex, std::chrono::seconds(1));
  if (!lock.owns_lock()) return "  (not known: the list is locked)\n";
  std::string lines;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, w] : watched) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.since).count();
    lines += "  " + w.description + "  (running " + std::to_string(ms) + " ms)\n";
  }
  return lines;
}

// Starts a thread that looks at the list about every 50 ms. A call with a rescue gets it once
// after 300 ms, so the limit should be well above that to leave the call time to return.
Watchdog::Watchdog(std::chrono::milliseconds limit) : impl_(std::make_unique<Impl>()) {
  impl_->limit = limit;
  impl_->thread = std::thread([impl = impl_.get()] {
    // A call that may wait without limit by its contract gets this long before it is ended.
    constexpr auto kRescueAfter = std::chrono::milliseconds(300);
    std::unique_lock<std::mutex> lock(impl->mutex);
    // wait_for returns the value of the predicate: false after 50 ms without a stop, which runs
    // one more round, and true once the destructor has set stop, which ends the loop.
    while (!impl->wake.wait_for(lock, std::chrono::milliseconds(50), [impl] { return impl->stop; })) {
      std::vector<std::function<void()>> rescues;
      bool overdue = false;
      {
        // This lock covers only the scan. It has to be released before Current takes the same
        // mutex below, and before the rescues run, since a rescued call needs it in Leave.
        std::lock_guard<std::timed_mutex> watch(watchMutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, w] : watched) {
          if (w.rescue && !w.rescued && now - w.since > kRescueAfter) {
            w.rescued = true;
            // Copies the function, because the call may return and Leave may erase its entry as
            // soon as the lock is released.
            rescues.push_back(w.rescue);
          }
          if (now - w.since > impl->limit) overdue = true;
        }
      }
      if (overdue) {
        std::fprintf(stderr, "fuzz: a call ran longer than %lld ms; calls under way:\n%s",
                     static_cast<long long>(impl->limit.count()), Current().c_str());
        // VORTAQ_FUZZ_STACKS: every thread's stack too, by gdb, to see where a call hangs.
        if (std::getenv("VORTAQ_FUZZ_STACKS") != nullptr) {
          // The order of the redirections matters: the stacks on gdb's standard output go to our
          // standard error first, and only then are gdb's own messages dropped.
          const std::string command = "gdb -p " + std::to_string(::getpid()) +
                                      " -batch -ex 'thread apply all bt' >&2 2>/dev/null";
          if (std::system(command.c_str()) != 0) std::fprintf(stderr, "fuzz: no stacks (gdb failed)\n");
        }
        std::fflush(stderr);
        // Ends the whole process, because a thread stuck inside a library call cannot be stopped
        // from outside.
        std::abort();
      }
      // Released while the rescues run, since they call into the library and may take a while. The
      // destructor can set stop in the meantime and then waits in join.
      lock.unlock();
      for (auto& rescue : rescues) rescue();
      lock.lock();
    }
  });
}

Watchdog::~Watchdog() {
  {
    // stop is set under the lock so that the thread cannot miss it between testing the predicate
    // and going to sleep.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake.notify_all();
  // The thread uses impl_ through a raw pointer, so it must have finished before impl_ is
  // destroyed.
  impl_->thread.join();
}

}  // namespace vortaq::fuzz
