// Firmware download to FX2 controllers that wait for their firmware, the controller restart of a
// bound board, and the firmware list reader.
#include "firmware.h"

#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "platform/board_guids.h"

namespace vortaq {

namespace {

// The FX2's CPUCS register: 1 holds the processor in reset, 0 lets it run.
constexpr uint16_t kCpucs = 0xE600;
constexpr uint8_t kHoldCpu = 0x01;
constexpr uint8_t kRunCpu = 0x00;
constexpr uint16_t kProductIdMask = 0x7FFF;  // bit 15 low: the controller before its firmware runs
constexpr std::size_t kMaxProductIdDigits = 4;

std::string UpperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Without the characters with codes up to 32 at either end.
std::string TrimControls(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 32) --end;
  return s.substr(begin, end - begin);
}

// The product ID in a device path: the up to 4 hex digits after "PID_" (either case), bit 15
// masked off. False when the path has none.
bool ProductIdOfPath(const std::string& path, uint16_t& pid) {
  const std::size_t at = UpperCase(path).find("PID_");
  if (at == std::string::npos) return false;
  const std::string digits = path.substr(at + 4, kMaxProductIdDigits);
  if (!IsHexString(digits)) return false;
  pid = static_cast<uint16_t>(HexToInt(digits) & kProductIdMask);
  return true;
}

const TPIDFirmData* ImageFor(const std::vector<TPIDFirmData>& table, uint16_t pid) {
  for (auto it = table.rbegin(); it != table.rend(); ++it)
    if (it->PID == pid) return &*it;
  return nullptr;
}

// Hold the CPU, load every record, let the CPU run. A failed hold or load leaves the CPU held
// and the board without firmware: false. The run write's own answer is not looked at: the
// controller may leave the bus as its new firmware starts.
bool Download(platform::Handle handle, const THexChunks& image) {
  if (CyVendorWriteRaw(handle, request::kFirmwareLoad, kCpucs, 0, 1, &kHoldCpu, Memory::Library) != ERROR_SUCCESS)
    return false;
  for (const THexChunk& chunk : image)
    if (CyVendorWriteRaw(handle, request::kFirmwareLoad, chunk.Addr, 0, static_cast<uint32_t>(chunk.Data.size()),
                         chunk.Data.data(), Memory::Library) != ERROR_SUCCESS)
      return false;
  CyVendorWriteRaw(handle, request::kFirmwareLoad, kCpucs, 0, 1, &kRunCpu, Memory::Library);
  return true;
}

class ClosesHandle {
 public:
  explicit ClosesHandle(platform::Handle handle) : handle_(handle) {}
  ~ClosesHandle() { platform::CloseHandle(handle_); }
  ClosesHandle(const ClosesHandle&) = delete;
  ClosesHandle& operator=(const ClosesHandle&) = delete;

 private:
  platform::Handle handle_;
};

}  // namespace

THexChunks ReadHexImage(const std::string& path) {
  return ParseIntelHex(SplitLines(UpperCase(TrimControls(ReadWholeFile(path, kMaxHexFileSize)))));
}

std::vector<TPIDFirmData> BuildFirmwareTable(const std::string& listText) {
  std::vector<TPIDFirmData> table;
  for (const std::string& line : SplitLines(listText)) {
    if (line.empty() || line[0] == ';') continue;
    std::string pid, path;
    SplitAt(line, '=', pid, path);
    if (pid.empty() || pid.size() > kMaxProductIdDigits || !IsHexString(pid) || path.empty()) continue;
    THexChunks image;
    try {
      image = ReadHexImage(path);
    } catch (...) {
      continue;  // a missing, unreadable or oversized file: the line is passed over
    }
    if (image.empty()) continue;
    table.push_back({static_cast<uint16_t>(HexToInt(pid) & kProductIdMask), std::move(image)});
  }
  return table;
}

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_UploadD15LoFirmwaresByPID(const char* PIDFileList) {
  uint32_t count = 0;
  return EntryReportingLastError(count, [&] {
    const std::vector<TPIDFirmData> table = BuildFirmwareTable(ReadCallerString(PIDFileList));
    for (const std::string& path : platform::EnumInterfacePaths(platform::kCyUsbDrvGuid)) {
      uint16_t pid = 0;
      if (!ProductIdOfPath(path, pid)) continue;
      const TPIDFirmData* entry = ImageFor(table, pid);
      if (entry == nullptr) continue;
      const platform::Handle handle = platform::OpenDevicePath(path, platform::ShareMode::ReadWrite);
      if (!platform::IsValidHandle(handle)) continue;
      ClosesHandle closes(handle);
      if (Download(handle, entry->FirmContent)) ++count;
    }
    platform::SetLastErrorValue(ERROR_SUCCESS);
    return count;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_ResetChip(uint32_t DeviceIndex) {
  return Entry([&] {
    const Status status = VendorWrite(DeviceIndex, request::kFirmwareLoad, kCpucs, 0, 1, &kHoldCpu, Memory::Library);
    if (status != ERROR_SUCCESS) return status;
    return VendorWrite(DeviceIndex, request::kFirmwareLoad, kCpucs, 0, 1, &kRunCpu, Memory::Library);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_UploadFirmware(void) { return ERROR_NOT_SUPPORTED; }
