// The stand-ins of the Windows tests: the simulated boards of the Linux builds served to the real
// VORTAQ.dll under wine, behind the eight WinUSB entry points the library loads (this DLL, in
// the prefix's system folder as WinUSB.dll) and behind a stand-in CyUSB driver.
//
// The boards are those of VORTAQ_SIM_BOARDS, plugged on the simulated bus (sim.h) when the bus
// is first used. The wine prefix (prepare-prefix.sh) registers each board's device interface,
// and each board's path names a device of the stand-in board driver, which passes what the
// process does on it to the process's own server (ServeBoards). The test programs link this DLL
// and drive the same bus through sim.h: plug and unplug boards, set their state, read their
// request logs.
//
// WinUSB transfers are carried as WinUSB does: each runs as an I/O control on the board's file
// handle, with the caller's OVERLAPPED when it passes one, so that CancelIoEx naming that record
// ends it alone, and CancelIoEx on the file (or closing it) ends all of the file's, with 995 as on
// Windows; the board model's work runs on a thread of its own. With an OVERLAPPED the call answers
// 997 at once and completes the record and its event later; without one it waits. Control data
// stages above 4096 bytes are refused with 87.
#pragma once

#include <cstddef>

#include "platform/sim/sim.h"

namespace vortaq::sim::standin {

// The boards are served through the stand-in board driver (cyusb_standin.c), which winedevice
// runs: it passes this process's opens and I/O controls on their device paths (the CyUSB
// driver's, and those this DLL sends for WinUSB's calls) to the simulated bus, from ServeBoards on
// until StopServingBoards (or the process's end). False when the driver is not there. The driver
// lets the process open the boards that were plugged at the last ServeBoards: call it again after
// plugging or unplugging boards, and lists those of them that are not WinUSB boards as present
// (ListedAsPresent) until StopServingBoards, or a moment after the process has ended. A process
// that does not serve opens no board. The process may end while it serves, from any thread and
// with transfers running: nothing of the stand-in's runs then that waits for another thread.
bool ServeBoards();
void StopServingBoards();

// The next WinUsb_Initialize of a board throws std::bad_alloc instead of answering, once the
// board's file is open and holds the board: a start-up of the library that fails half-way.
void ThrowFromNextInitialize();

// The next WinUsb_Initialize of a board waits at the same point until ReleaseHeldInitialize (at
// most 20 s), then goes on: an open held while its interface is made. InitializeHeld tells
// whether one waits there now.
void HoldNextInitialize();
bool InitializeHeld();
void ReleaseHeldInitialize();

// Stand-in WinUSB interfaces still held (not freed) and transfers (CyUSB and WinUSB) still
// running, for leak checks.
std::size_t LiveInterfaces();
std::size_t RunningTransfers();

// Whether the board's device interface is listed as present (SetupAPI lists it while its
// "Linked" value is 1): a WinUSB board's for good, a CyUSB board's (or a controller's) while a
// process serves it.
bool ListedAsPresent(const Board& board);

// This process's files on its boards (of either driver) that the stand-in driver has seen
// opened and not yet closed, for leak checks. A close reaches the driver, and then this count, a
// moment after CloseHandle.
std::size_t OpenBoardFiles();

}  // namespace vortaq::sim::standin
