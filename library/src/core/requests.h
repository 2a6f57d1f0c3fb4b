// The vendor requests and bulk pipes the library uses. Each family gives the fields of its own
// requests; this is the one index of the codes.
#pragma once

#include <cstdint>

namespace vortaq::request {

inline constexpr uint8_t kGetDescriptor = 0x06;      // device descriptor; product name (0x0302)
inline constexpr uint8_t kDIOWriteAll = 0x10;
inline constexpr uint8_t kDIOReadAll = 0x11;
inline constexpr uint8_t kDIOConfigure = 0x12;
inline constexpr uint8_t kDIOConfigurationQuery = 0x13;
inline constexpr uint8_t kDIOLatchRead = 0x14;
inline constexpr uint8_t kDIODebounceRead = 0x15;
inline constexpr uint8_t kDIOExtDebounce = 0x18;
inline constexpr uint8_t kDIOConfigureMasked = 0x1F;
inline constexpr uint8_t kCtrRead = 0x20;
inline constexpr uint8_t kCtrMode = 0x21;
inline constexpr uint8_t kCtrLoad = 0x22;
inline constexpr uint8_t kCtrModeLoad = 0x23;
inline constexpr uint8_t kCtrSelectGate = 0x24;
inline constexpr uint8_t kCtrReadAll = 0x25;
inline constexpr uint8_t kCtrReadLatched = 0x26;
inline constexpr uint8_t kCtrSetWaitGates = 0x27;
inline constexpr uint8_t kCtrEndWaitGates = 0x29;
inline constexpr uint8_t kClearFIFOFirst = 0x34;     // 0x34, 0x35, 0x36, 0x38: one per method
inline constexpr uint8_t kFirmware2 = 0x3C;          // sub-command in wIndex
inline constexpr uint8_t kBoardMemory = 0x50;
inline constexpr uint8_t kDACDIOWriteAll = 0x8C;
inline constexpr uint8_t kFirmwareLoad = 0xA0;       // FX2 RAM write; CPUCS at 0xE600
inline constexpr uint8_t kEEPROM = 0xA2;
inline constexpr uint8_t kFirmwareQuery = 0xA3;
inline constexpr uint8_t kDACStreamControl = 0xB0;
inline constexpr uint8_t kDACStreamSetup = 0xB1;
inline constexpr uint8_t kDACStreamDivisor = 0xB2;
inline constexpr uint8_t kDACImmediate = 0xB3;
inline constexpr uint8_t kStreamStatus = 0xB4;
inline constexpr uint8_t kFlash = 0xB5;
inline constexpr uint8_t kDACRange = 0xB7;
inline constexpr uint8_t kCalQuery = 0xBA;
inline constexpr uint8_t kCalBlockAddress = 0xBB;    // also opens the digital write stream
inline constexpr uint8_t kADCAcquire = 0xBC;         // also opens the digital read stream
inline constexpr uint8_t kStreamClock = 0xBD;
inline constexpr uint8_t kADCConfigWrite = 0xBE;
inline constexpr uint8_t kADCImmediate = 0xBF;       // software start; immediate read
inline constexpr uint8_t kSPIWrite = 0xC0;
inline constexpr uint8_t kSPIRead = 0xC1;
inline constexpr uint8_t kExtClockSync = 0xC4;
inline constexpr uint8_t kADCClockedStart = 0xC5;
inline constexpr uint8_t kADCConfigRead = 0xD2;
inline constexpr uint8_t kADCFastScan = 0xD4;
inline constexpr uint8_t kDACChannelCalClear = 0xF0;
inline constexpr uint8_t kFlashErase = 0xFC;

}  // namespace vortaq::request

namespace vortaq::pipe {
inline constexpr uint8_t kOut = 0x02;   // analog-output stream, digital write stream, calibration upload
inline constexpr uint8_t kIn82 = 0x82;  // gate wait 0
inline constexpr uint8_t kIn86 = 0x86;  // analog-input data, digital read stream, gate wait 1
}  // namespace vortaq::pipe
