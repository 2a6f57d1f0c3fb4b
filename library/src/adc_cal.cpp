// Analog-input calibration: the tables in a bulk-converter board's RAM that correct every
// conversion (entry r: the corrected count of raw count r), one for the bipolar and one for the
// unipolar ranges. The tables come from a keyword source (measured on the board's own ground
// and reference sources, the nominal line, or the identity) or from a file of raw words, and
// can be kept in a save file; the board's calibration sources can also be read in volts.
//
// Which table an upload fills is chosen by the calibration-mode byte of the board's
// configuration block at that moment, so a load works on a block of its own and writes the
// application's block back at its end on every path. The automatic calibration holds the
// converter for its whole run, as a scan does for its own (scans, captures and acquisitions of the
// board answer 4 meanwhile, and it answers 4 beside them); the other sources take no lock: the
// application runs no scan or acquisition on the board while they load.
#include "adc_cal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "adc.h"
#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "platform/platform.h"
#include "rounding.h"
#include "vortaq.h"

namespace vortaq {

namespace {

using namespace std::chrono_literals;

// A table: 65536 little-endian 16-bit words, as the board takes it on pipe 0x02 and as table
// and save files hold it.
constexpr uint32_t kTableWords = 65536;
constexpr std::size_t kTableBytes = 2 * std::size_t{kTableWords};
// The upload moves 1024 words a transfer; the board commits what it got from a 256-word
// boundary on, so a partial transfer is repeated from the last boundary it reached.
constexpr uint32_t kUploadWords = 1024;
constexpr uint32_t kCommitAlign = 256;
// Transfers in a row that move too little to reach the next boundary before the upload gives up.
constexpr uint32_t kStalledUploads = 16;
// A table file is at most two tables; what follows them is ignored. Files far larger are not
// read into memory.
constexpr std::size_t kMaxTableFileBytes = std::size_t{16} << 20;

constexpr uint8_t kTableRamPresent = 0xBB;

// Calibration-mode byte: bit 0 a calibration source instead of the inputs, bit 1 the reference
// instead of ground, bit 2 bipolar; the upload fills the table of the bipolar bit.
constexpr uint8_t kUnipolarGround = 1;
constexpr uint8_t kUnipolarReference = 3;
constexpr uint8_t kBipolarGround = 5;
constexpr uint8_t kBipolarReference = 7;
constexpr uint8_t kReferenceSource = 0x02;
constexpr uint8_t kBipolarCode = 1;   // -10 to +10 V
constexpr uint8_t kUnipolarCode = 0;  // 0 to 10 V

// The reference count: the reference source as a count of the 0-10 V range, stored at EEPROM
// 0x1DF2 by the board's maker; 0 and 0xFFFF mean none is stored.
constexpr uint16_t kReferenceCell = 0x1DF2;
constexpr double kDefaultReferenceCount = 65102.80704;

// One measurement of a calibration source: 256 conversions of channel 0, all averaged.
constexpr uint32_t kPointSamples = 256;
constexpr uint8_t kChannelZeroOnly = 0;  // channel-limits byte: start and end channel 0
constexpr uint8_t kAllSamples = 0xFF;  // oversample byte: 256 conversions a channel
// The readings a working converter gives its sources; outside them the board is not measured
// but broken or misconfigured (13).
constexpr double kMinReference = 61440;
constexpr double kMinBipolarGround = 32512;
constexpr double kMaxBipolarGround = 33023;
constexpr double kMaxUnipolarGround = 255;
// The sources settle after a switch.
constexpr auto kSourceSettling = 10ms;

// The nominal line: raw count 66 is 0, 66 + 65021 the reference.
constexpr double kNominalZero = 66;
constexpr double kNominalSpan = 65021;

constexpr std::string_view kAutomatic = ":AUTO:";
constexpr std::string_view kNominal = ":NORM:";
constexpr std::string_view kIdentity = ":1TO1:";
constexpr std::string_view kNoCorrection = ":NONE:";

using Table = std::string;

// The entry of a computed line value: nearest, halves to even (under NearestRoundingScope),
// clamped to the 16-bit counts.
uint16_t TableEntry(double t) {
  const double entry = std::nearbyint(t);
  if (!(entry > 0)) return 0;  // NaN too
  return entry >= 65535 ? uint16_t{65535} : static_cast<uint16_t>(entry);
}

template <class Line>
Table TableOf(Line line) {
  NearestRoundingScope rounding;
  Table table(kTableBytes, '\0');
  for (uint32_t r = 0; r < kTableWords; ++r) {
    const uint16_t entry = TableEntry(line(static_cast<double>(r)));
    table[2 * r] = static_cast<char>(entry & 0xFF);
    table[2 * r + 1] = static_cast<char>(entry >> 8);
  }
  return table;
}

Table IdentityTable() {
  return TableOf([](double r) { return r; });
}

Table NominalTable(double reference) {
  return TableOf([&](double r) { return (r - kNominalZero) / kNominalSpan * reference; });
}

// The line through the measured ground (lo) and reference (hi) readings; on the bipolar
// ranges the unipolar result is moved onto the bipolar counts (0 V at 32768).
Table MeasuredTable(double lo, double hi, double reference, bool bipolar) {
  return TableOf([&](double r) {
    const double t = (r - lo) / (hi - lo) * reference;
    return bipolar ? (t + 65536) * 0.5 : t;
  });
}

Status OpenConverter(uint32_t& DeviceIndex) { return OpenWithFeature(DeviceIndex, HasConverter); }

// The presence test of the table RAM (request 0xBA): 0, the transfer status, or 50 when the
// board does not answer the one byte 0xBB.
Status QueryTableRam(uint32_t slot) {
  uint8_t reply = 0;
  uint32_t size = sizeof reply;
  const Status status = ControlRead(slot, request::kCalQuery, 0, 0, size, &reply);
  if (status != ERROR_SUCCESS) return status;
  return size == 1 && reply == kTableRamPresent ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

double ReferenceCount(uint32_t slot) {
  uint8_t cell[2] = {};
  uint32_t size = sizeof cell;
  if (ControlRead(slot, request::kEEPROM, kReferenceCell, 0, size, cell) != ERROR_SUCCESS || size != sizeof cell)
    return kDefaultReferenceCount;
  const uint16_t count = static_cast<uint16_t>(cell[0] | (cell[1] << 8));
  return count == 0 || count == 0xFFFF ? kDefaultReferenceCount : count;
}

// Sends a table to the board's RAM in blocks of 1024 words on pipe 0x02, each committed by
// request 0xBB (wValue its first word, wIndex its words) into the table that the board's
// calibration-mode byte selects. The first block goes twice. A failed transfer or commit ends
// the upload with its status: the board's table is then incomplete.
Status UploadTable(uint32_t slot, std::string_view table) {
  uint32_t address = 0;
  bool first = true;
  uint32_t stalled = 0;
  while (address < kTableWords) {
    const uint32_t count = std::min(kUploadWords, kTableWords - address);
    uint32_t accepted = 0;
    Status status = BulkOutNoOpen(slot, pipe::kOut, table.data() + 2 * std::size_t{address}, 2 * count, accepted);
    if (status != ERROR_SUCCESS) return status;
    status = ControlWrite(slot, request::kCalBlockAddress, static_cast<uint16_t>(address),
                          static_cast<uint16_t>(count), 0, nullptr);
    if (status != ERROR_SUCCESS) return status;
    const uint32_t committed = std::min(accepted / 2, count) / kCommitAlign * kCommitAlign;
    stalled = committed == 0 ? stalled + 1 : 0;
    if (stalled == kStalledUploads) return ERROR_GEN_FAILURE;
    address += committed;
    if (first) {
      address = 0;
      first = false;
    }
  }
  return ERROR_SUCCESS;
}

// The application's configuration block, read at the start of a calibration call and written
// back at its end: by Restore on the call's own paths, by the destructor when an exception
// ends the call.
class KeptBlock {
 public:
  explicit KeptBlock(uint32_t slot) : slot_(slot) {}
  ~KeptBlock() {
    if (!held_) return;
    try {
      WriteConfigBlock(slot_, block_);
    } catch (...) {
    }
  }
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;

  Status Read() {
    const Status status = ReadConfigBlock(slot_, block_);
    held_ = status == ERROR_SUCCESS;
    return status;
  }
  const ConfigBlock& Block() const { return block_; }
  Status Restore() {
    held_ = false;
    return WriteConfigBlock(slot_, block_);
  }

 private:
  const uint32_t slot_;
  ConfigBlock block_;
  bool held_ = false;
};

// The first failure of a call whose steps go on after a failure.
struct FirstFailure {
  Status status = ERROR_SUCCESS;
  void Note(Status s) {
    if (status == ERROR_SUCCESS) status = s;
  }
};

// One load of both tables: the working block it sets byte by byte (all zero at the start) and
// the tables it leaves on the board, in upload order, for the save file. A failed block write
// or upload does not end the load (the other table is still loaded) but decides its status; a
// failed measurement ends it.
class TableLoad {
 public:
  TableLoad(uint32_t slot, std::size_t blockBytes) : slot_(slot), working_(blockBytes, 0) {}

  Status Run(std::string_view source) {
    if (source == kAutomatic) return Automatic();
    if (source == kNominal) return Keyword(NominalTable(ReferenceCount(slot_)));
    if (source == kIdentity || source == kNoCorrection) return Keyword(IdentityTable());
    if (source.starts_with(':')) return ERROR_MOD_NOT_FOUND;
    return File(std::string(source));
  }

  // The tables loaded, in upload order, once Run answered 0.
  const std::string& Loaded() const { return loaded_; }

 private:
  void WriteWorking() { failure_.Note(WriteConfigBlock(slot_, working_)); }
  void Upload(std::string_view table) { failure_.Note(UploadTable(slot_, table)); }
  // A table that stays on the board, and so goes to the save file.
  void Load(std::string_view table) {
    Upload(table);
    loaded_.append(table);
  }
  Status Stop(Status status) {
    failure_.Note(status);
    return failure_.status;
  }
  // The table an upload fills: by the calibration mode of its polarity's ground source.
  void SelectTable(bool bipolar) { working_[adc::kCalModeByte] = bipolar ? kBipolarGround : kUnipolarGround; }
  // The same, with range group 0 on the 10 V range of that polarity, where its sources are read.
  void SelectTableAndRange(bool bipolar) {
    SelectTable(bipolar);
    working_[0] = bipolar ? kBipolarCode : kUnipolarCode;
  }

  // The same table into both: the bipolar table first, each under its calibration mode.
  Status Keyword(const Table& table) {
    for (bool bipolar : {true, false}) {
      SelectTable(bipolar);
      WriteWorking();
      Load(table);
    }
    return failure_.status;
  }

  // A file of one table (the first 131072 bytes, loaded into the table that the application's
  // block selects, which is not replaced) or of two (the bipolar then the unipolar table). The
  // file is read whole before anything is sent, so a file that cannot be read loads nothing.
  Status File(const std::string& name) {
    std::string content;
    if (!platform::ReadWholeFile(name, kMaxTableFileBytes, content)) return LastErrorOrGenFailure();
    if (content.size() < kTableBytes) return ERROR_HANDLE_EOF;
    const std::string_view tables(content);
    if (content.size() < 2 * kTableBytes) {
      Load(tables.substr(0, kTableBytes));
      return failure_.status;
    }
    for (bool bipolar : {true, false}) {
      SelectTableAndRange(bipolar);
      WriteWorking();
      Load(tables.substr(bipolar ? 0 : kTableBytes, kTableBytes));
    }
    return failure_.status;
  }

  // Automatic calibration: for each table, the identity is loaded so that the sources are
  // measured uncorrected, then the reference and ground readings give the table's line.
  Status Automatic() {
    const double reference = ReferenceCount(slot_);
    for (bool bipolar : {true, false}) {
      SelectTableAndRange(bipolar);
      WriteWorking();
      Upload(IdentityTable());
      working_[adc::kTriggerByte] = adc::kScanBit;
      working_[adc::kLimitsByte] = kChannelZeroOnly;
      working_[adc::kOversampleByte] = kAllSamples;
      working_[adc::kCalModeByte] |= kReferenceSource;
      double hi = 0;
      Status status = MeasurePoint(hi);
      if (status != ERROR_SUCCESS) return Stop(status);
      if (hi < kMinReference) return Stop(ERROR_INVALID_DATA);
      std::this_thread::sleep_for(kSourceSettling);
      working_[adc::kCalModeByte] &= static_cast<uint8_t>(~kReferenceSource);
      double lo = 0;
      if ((status = MeasurePoint(lo)) != ERROR_SUCCESS) return Stop(status);
      const bool inWindow = bipolar ? lo >= kMinBipolarGround && lo <= kMaxBipolarGround : lo <= kMaxUnipolarGround;
      if (!inWindow) return Stop(ERROR_INVALID_DATA);
      std::this_thread::sleep_for(kSourceSettling);
      // The board still has the ground mode of this table's polarity: the upload fills it.
      Load(MeasuredTable(lo, hi, reference, bipolar));
    }
    return failure_.status;
  }

  // The mean of 256 conversions of channel 0 under the working block, with the converter held
  // (see LoadCalibration). Every step must have worked: a mean of samples that never came would
  // pass for a reading.
  Status MeasurePoint(double& mean) {
    Status status = WriteConfigBlock(slot_, working_);
    if (status != ERROR_SUCCESS) return status;
    if ((status = ArmConverter(slot_, kPointSamples)) != ERROR_SUCCESS) return status;
    uint16_t unused = 0;
    if ((status = ADC_GetImmediate(slot_, 0, &unused)) != ERROR_SUCCESS) return status;
    uint8_t bytes[2 * kPointSamples];
    TransferCanceller read;
    if ((status = ReadSamples(slot_, bytes, sizeof bytes, read)) != ERROR_SUCCESS) return status;
    uint32_t sum = 0;
    for (uint16_t sample : WordsFromBytes(bytes)) sum += sample;
    mean = sum / static_cast<double>(kPointSamples);
    return ERROR_SUCCESS;
  }

  const uint32_t slot_;
  ConfigBlock working_;
  std::string loaded_;
  FirstFailure failure_;
};

// ADC_SetCalAndSave after the resolve: the tables from the source, the save file only when
// they were all loaded (written beside it and renamed over it, so a failed call leaves an
// existing file as it was, and a save file that is the source does not lose it before it is
// read), and the application's block back.
Status LoadCalibration(uint32_t slot, const std::string& source, const char* SaveFileName) {
  Status status = QueryTableRam(slot);
  if (status != ERROR_SUCCESS) return status;
  const bool save = SaveFileName != nullptr;
  const std::string saveName = ReadCallerString(SaveFileName);
  // The automatic calibration arms the converter and reads its samples: it holds the converter
  // from before its first change to the board, so that beside a scan or an acquisition it
  // answers 4 without having written the block or the tables they run under.
  std::optional<ConverterClaim> converter;
  if (source == kAutomatic && (status = converter.emplace(slot).status()) != ERROR_SUCCESS) return status;
  KeptBlock kept(slot);
  if ((status = kept.Read()) != ERROR_SUCCESS) return status;
  TableLoad load(slot, kept.Block().size());
  FirstFailure result;
  result.Note(load.Run(source));
  if (result.status == ERROR_SUCCESS && save && !platform::ReplaceWholeFile(saveName, load.Loaded()))
    result.Note(LastErrorOrGenFailure());
  result.Note(kept.Restore());
  return result.status;
}

// ADC_GetCalRefV after the checks: a software scan of channel 0 on the source, with the
// range code that the application set for the group of channel 0.
Status MeasureSource(uint32_t slot, uint32_t CalRefIndex, double& volts) {
  KeptBlock kept(slot);
  Status status = kept.Read();
  if (status != ERROR_SUCCESS) return status;
  ConfigBlock working(kept.Block().size(), 0);
  working[0] = kept.Block()[0];
  const bool bipolar = (working[0] & kBipolarCode) != 0;
  if (CalRefIndex == 0)
    working[adc::kCalModeByte] = bipolar ? kBipolarGround : kUnipolarGround;
  else
    working[adc::kCalModeByte] = bipolar ? kBipolarReference : kUnipolarReference;
  working[adc::kOversampleByte] = kAllSamples;
  FirstFailure result;
  // Without the working block the board would scan the application's channels.
  result.Note(WriteConfigBlock(slot, working));
  // Room for every channel a block can name, whatever the board scans.
  double scan[adc::kChannelNumbers] = {};
  if (result.status == ERROR_SUCCESS) result.Note(ADC_GetScanV(slot, scan));
  result.Note(kept.Restore());
  volts = scan[0];
  return result.status;
}

}  // namespace

Status SetCal(uint32_t& DeviceIndex, const char* CalFileName) {
  const Status status = OpenConverter(DeviceIndex);
  if (status != ERROR_SUCCESS) return status;
  return LoadCalibration(DeviceIndex, ReadCallerString(CalFileName), nullptr);
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_QueryCal(uint32_t DeviceIndex) {
  return Entry([&] {
    const Status status = OpenConverter(DeviceIndex);
    return status != ERROR_SUCCESS ? status : QueryTableRam(DeviceIndex);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_SetCal(uint32_t DeviceIndex, const char* CalFileName) {
  return Entry([&] { return SetCal(DeviceIndex, CalFileName); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_SetCalAndSave(uint32_t DeviceIndex, const char* CalFileName,
                                                             const char* SaveFileName) {
  return Entry([&] {
    const Status status = OpenConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return LoadCalibration(DeviceIndex, ReadCallerString(CalFileName), SaveFileName);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_Initialize(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                                          uint32_t* pConfigSize, const char* CalFileName) {
  return Entry([&] {
    if (pConfigBlock != nullptr) {
      uint32_t size = 0;
      Status status = CopyIn(&size, pConfigSize, sizeof size);
      if (status != ERROR_SUCCESS) return status;
      if (size != 0 && (status = ADC_SetConfig(DeviceIndex, pConfigBlock, pConfigSize)) != ERROR_SUCCESS)
        return status;
    }
    return CalFileName != nullptr ? SetCal(DeviceIndex, CalFileName) : ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ADC_GetCalRefV(uint32_t DeviceIndex, uint32_t CalRefIndex, double* pRef) {
  return Entry([&] {
    Status status = OpenConverter(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (CalRefIndex > 1) return ERROR_INVALID_INDEX;
    double volts = 0;
    if ((status = MeasureSource(DeviceIndex, CalRefIndex, volts)) != ERROR_SUCCESS) return status;
    return CopyOut(pRef, &volts, sizeof volts);
  });
}
