// What the stand-in's WinUSB entry points and its CyUSB server share.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/sim/internal.h"

namespace vortaq::sim::standin {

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
