// What the stand-in's WinUSB entry points and its CyUSB server share.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/sim/internal.h"

namespace vortaq::sim::standin {

// The I/O controls the stand-in WinUSB.dll sends on a WinUSB board's file, as WinUSB passes its
// calls to its driver; this process's server answers them from the board model's WinUSB entry
// points. The data stage of a write travels in the output buffer, which the driver also reads.
constexpr DWORD kWinUsbClaim = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kWinUsbControlIn = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kWinUsbControlOut = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr DWORD kWinUsbReadPipe = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kWinUsbWritePipe = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_NEITHER, FILE_ANY_ACCESS);
// kWinUsbClaim: no input; takes the board for the file (ERROR_SHARING_VIOLATION while another
// open file has it) and answers the board's device path. The transfers' input: the setup packet
// (kWinUsbControl*) or the pipe's ID (kWinUsb*Pipe).
constexpr DWORD kMaxPathBytes = 512;

// The board model's own WinUSB entry points, on simulated handles.
const platform::WinUsbApi& WinUsbModel();

constexpr ULONG_PTR kStatusPending = 0x00000103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;      // read back as 995
constexpr ULONG_PTR kStatusNoSuchDevice = 0xC000000E;   // read back as 2

// The NTSTATUS a request completes with so that the caller reads the Windows error `error`
// back (0, a failure without an error code, reads as 31).
ULONG_PTR StatusOfError(DWORD error);

// The plugged board whose device path, without its leading "\\?\", is `path` (any case).
std::shared_ptr<Board> PluggedBoardAt(const std::string& path);

// Sets a DWORD value of a key under HKEY_LOCAL_MACHINE, making the key when it is missing.
bool SetMachineDword(const std::string& keyName, const char* value, DWORD data);

// Sets the "Linked" value of a board's registered device interface (its key's "#\Control"
// subkey), which a driver sets when it enables the interface: SetupAPI lists the interface as
// present only while it is 1. `path` is the board's device path.
bool SetInterfaceLinked(const std::string& path, Driver driver, bool linked);

// A simulated file on a board, which the board models' drivers take; closing it aborts what
// runs through it.
platform::Handle OpenSimFile(std::shared_ptr<Board> board);
void CloseSimFile(platform::Handle file);

}  // namespace vortaq::sim::standin
