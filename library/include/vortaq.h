/* VORTAQ: host library for the USB data-acquisition and digital/analog I/O boards.
 *
 * A flat C interface. Every function names a board by a device index and returns a status:
 * 0 for success, otherwise a Windows error number with the meaning listed below. Buffers
 * belong to the caller; the library keeps no caller pointer past a call unless a stream or
 * ring is defined to own it.
 *
 * Besides its name, each function has a forwarder VBName for Visual Basic and other stdcall
 * callers (identical results; stdcall in the i686 library, the one calling convention elsewhere).
 * The Windows libraries (VORTAQ.dll, x86_64 and i686) also export each as _Name, at the same
 * entry; the Linux library has no _Name. Nine raw and debugging functions (ADC_BulkAbort,
 * ADC_BulkContinuousDebug, QEX_GenericBulkIn, QEX_GenericBulkOut, DEB_BulkIn, DEB_BulkOut,
 * DEB_SetInterface, GetPipes, GetDeviceHandle) have their name alone, and VORTAQ_UploadFirmware
 * has no VBName.
 *
 * What a board can do comes from its product ID: docs/products.md lists every product and its
 * features. The layout of every block a function reads or writes is in docs/blocks.md; all
 * statuses, grouped by what a caller does about them, are in docs/statuses.md.
 *
 * ---- statuses every function may answer, besides those its comment names
 *
 * Finding the board (every function that takes a device index, before anything else):
 *   2     the slot holds no board; VORTAQ_FIRST_DEVICE_INDEX or VORTAQ_ONLY_DEVICE_INDEX
 *         found no bound slot
 *   52    VORTAQ_ONLY_DEVICE_INDEX while several slots are bound
 *   1413  a device index of 32 or more that is neither special value
 *   1617  the board is gone: the slot is marked removed and answers 1617 until it is closed
 *         (VORTAQ_CloseDevice, ClearDevices or VORTAQ_ReloadDeviceLinks)
 *   30    the first call on the slot read a device descriptor shorter than 18 bytes; the next
 *         call reads it again (as after any failed read of the descriptor)
 * The feature: 1349 when the board lacks what the function needs (docs/products.md), tested
 * before the function's other arguments.
 * The transfers: a failed transfer answers the driver's or system's code (31 when it left
 * none). The codes of a vanished board (2, 6, 1167, 1617) become 1617 and mark the slot
 * removed, except after a failed control read through the CyUSB driver, whose code comes back
 * unchanged with the slot still bound. 87 also answers a control transfer whose data stage the
 * driver cannot carry (over 65535 bytes; over 4096 bytes on a WinUSB board), before it is sent.
 * 995 answers a transfer that a close of its slot, or the end of its stream, cancelled, and
 * (Linux) a call that would start a library thread once the program has begun to end (see
 * "threads").
 * Faults: 1359 when an unexpected fault ends the function (a failed allocation, a thread that
 * cannot be started, or a fault on one of the "direct" pointers below).
 *
 * ---- pointers
 *
 * Each function's comment says how it treats its pointers:
 *   "null: 87"  a null pointer is refused with 87 before anything is sent;
 *   guarded     the buffer is read or written through a guarded copy: one that cannot be read
 *               or written answers 998 (an input buffer before anything is sent; an output
 *               buffer after the board answered, so the request has taken effect);
 *   direct      the variable is read or written directly: a fault on it ends the call with 1359;
 *   driver      the buffer goes to the USB driver as it is, which answers 998 for one it cannot
 *               use.
 * A null pointer that is not refused with 87 is a buffer like any other: 998 where it is
 * guarded, 1359 where it is direct.
 *
 * ---- the thread's last-error value
 *
 * The functions that answer a slot, a mask or a count instead of a status (ResolveDeviceIndex,
 * GetDeviceByEEPROMByte, GetDeviceByEEPROMData, VORTAQ_UploadD15LoFirmwaresByPID, and
 * GetDevices and GetDeviceBySerialNumber after an internal fault) report their status through
 * the calling thread's last-error value. On Windows read it with GetLastError() right after the
 * call, on the same thread, before any other call that may change it (Visual Basic:
 * Err.LastDllError). The Linux build over the simulated bus keeps the value inside the library:
 * there it cannot be read.
 *
 * ---- threads
 *
 * Any thread may call any function. Calls on different slots are independent, and the
 * immediate calls (digital reads and writes, counters, memories, vendor transfers, immediate
 * analog outputs) may run at once on one slot. A board's scans, captures, fast scans and
 * acquisitions exclude one another: while one reads the board's samples, the others answer 4.
 * The application keeps apart: the calls that open, feed, start, end or query one stream or
 * acquisition of a slot; two editors of one board's analog-input configuration block; a
 * board's calibration loads from its scans and acquisitions. A close, a reload or a scan that
 * rebinds a slot while other calls use it is safe: those calls may answer 2, 6, 995 or 1617,
 * and a call made after it may reach the board bound there afterwards. Streams, acquisitions,
 * captures and the pulse-width monitor run on library threads: a close of their slot ends them
 * before it returns (see VORTAQ_CloseDevice), and two calls that end one of them at once both
 * return once it has ended. Unloading the library while one runs leaves the library loaded until
 * it has ended; end them with their own calls before unloading. On Linux a program that ends
 * (exit, or a return from main) has them stopped first, by an exit hook of the library; from then
 * on no callback is called, and the calls that would start one (CTR_StartMeasuringPulseWidth,
 * ADC_BulkAcquire and the fast scans, ADC_GetTrigScan and ADC_GetTrigScanV with a time-out, the
 * continuous and ring starts, DACOutputOpen and DACOutputOpenNoClear) answer 995 and start
 * nothing. A callback that ends the program while another thread is in its acquisition's
 * ADC_BulkContinuousEnd lets that End return 0 without waiting for the callback (which never
 * returns) and without the end call. Only the library's threads stop: the program's own calls,
 * an exit handler's among them, still reach the boards. On a CyUSB board each thread that makes
 * a transfer has a handle of its own, which goes when the thread ends. README.md, "Threads" and
 * "Loading and unloading", has the whole picture.
 */
#ifndef VORTAQ_H
#define VORTAQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VORTAQ_API
#define VORTAQ_CALL __cdecl
#else
#define VORTAQ_API __attribute__((visibility("default")))
#define VORTAQ_CALL
#endif

/* ---- device indices ------------------------------------------------------------------ */

/* 0..31 name a slot of the device table, whether or not it holds a board; these two select a
 * bound board. Boards are bound to the lowest free slots: those of the CyUSB driver first, then
 * those of WinUSB, each in the order the system lists them. A board keeps its slot until it is
 * closed or found gone and the list is scanned again (GetDevices, VORTAQ_ReloadDeviceLinks, or
 * QueryDeviceInfo on an empty slot); a slot marked removed is not reused until it is closed. */
#define VORTAQ_FIRST_DEVICE_INDEX 0xFFFFFFFEu /* the lowest bound slot; 2 when none is bound */
#define VORTAQ_ONLY_DEVICE_INDEX 0xFFFFFFFDu  /* the one bound slot; 52 when several are bound */
#define VORTAQ_MAX_DEVICES 32u

/* ---- status numbers (Windows error numbers) ------------------------------------------ */

#define VORTAQ_SUCCESS 0u
#define VORTAQ_ERROR_FILE_NOT_FOUND 2u          /* no board in the slot; nothing open or found */
#define VORTAQ_ERROR_TOO_MANY_OPEN_FILES 4u     /* busy: a stream or acquisition is running */
#define VORTAQ_ERROR_INVALID_HANDLE 6u          /* close of a slot that never held a board */
#define VORTAQ_ERROR_INVALID_DATA 13u           /* a value the operation cannot use */
#define VORTAQ_ERROR_OUTOFMEMORY 14u            /* a request larger than the operation handles */
#define VORTAQ_ERROR_NOT_READY 21u              /* queue full; fast scan not initialised */
#define VORTAQ_ERROR_BAD_LENGTH 24u             /* a length out of range */
#define VORTAQ_ERROR_SEEK 25u                   /* a start address or sector out of range */
#define VORTAQ_ERROR_READ_FAULT 30u             /* device descriptor shorter than 18 bytes */
#define VORTAQ_ERROR_GEN_FAILURE 31u            /* a call failed without an error code */
#define VORTAQ_ERROR_HANDLE_EOF 38u             /* fewer data than needed */
#define VORTAQ_ERROR_NOT_SUPPORTED 50u          /* not available on this board or firmware */
#define VORTAQ_ERROR_DUP_NAME 52u               /* not unique: several boards */
#define VORTAQ_ERROR_INVALID_PARAMETER 87u      /* an argument out of its range */
#define VORTAQ_ERROR_INSUFFICIENT_BUFFER 122u   /* the caller's buffer is too small */
#define VORTAQ_ERROR_MOD_NOT_FOUND 126u         /* an unknown calibration keyword */
#define VORTAQ_ERROR_ALREADY_EXISTS 183u        /* analog output already started */
#define VORTAQ_ERROR_INVALID_ADDRESS 487u       /* a channel, bit, byte, counter or gate out of range */
#define VORTAQ_ERROR_OPERATION_ABORTED 995u     /* a transfer or capture was aborted */
#define VORTAQ_ERROR_NOACCESS 998u              /* a caller's buffer cannot be read or written */
#define VORTAQ_ERROR_NO_DATA_DETECTED 1104u     /* no pulse width measured since the last read */
#define VORTAQ_ERROR_BAD_TOKEN_TYPE 1349u       /* the board lacks the feature */
#define VORTAQ_ERROR_INTERNAL_ERROR 1359u       /* an unexpected fault inside the function */
#define VORTAQ_ERROR_INVALID_INDEX 1413u        /* a device index or analog channel out of range */
#define VORTAQ_ERROR_TIMEOUT 1460u              /* a wait or trigger ran out of time */
#define VORTAQ_ERROR_DEVICE_REMOVED 1617u       /* the board is gone; the slot is marked removed */
#define VORTAQ_ERROR_INVALID_USER_BUFFER 1784u  /* a buffer or ring size the acquisition cannot use */

/* ---- device table -------------------------------------------------------------------- */

/* Unbinds a slot and closes its handles; transfers under way on them end with 995. It also
 * ends what runs on the slot: the pulse-width monitor, a capture, an analog-output stream (the
 * blocks not yet written are dropped) and a continuous or ring acquisition (as its
 * ADC_BulkContinuousEnd would: every buffer filled so far is delivered, however many wait for a
 * lagging callback, then the end call); it returns once they have stopped and the handles are
 * closed, so a scan right after finds the board free. Their own end calls then find nothing to
 * end (2, the slot holding no board). What another call is ending meanwhile (an End, a stream's
 * close, another close or a reload) it waits for; a close that finds the slot already unbound by
 * another close still closing its handles waits until they are closed. A close from an
 * acquisition's own callback leaves that acquisition running for its ADC_BulkContinuousEnd.
 * 0 for a bound slot, and for a removed slot, which becomes empty; 6 for a slot that holds no
 * board and is not marked removed. The special indices name the slot they select. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_CloseDevice(uint32_t DeviceIndex);

/* ---- raw transport ------------------------------------------------------------------- */

/* Vendor control read (request type 0xC0): *pDataSize bytes wanted in, bytes received out
 * (possibly fewer; 87 above 65535, above 4096 on a WinUSB board). pDataSize guarded; pData
 * guarded, and read in full before the request is sent. A failure through the CyUSB driver
 * answers the driver's code and leaves the slot bound. */
VORTAQ_API uint32_t VORTAQ_CALL GenericVendorRead(uint32_t DeviceIndex, uint8_t Request,
                                                  uint16_t Value, uint16_t Index,
                                                  uint32_t* pDataSize, void* pData);
/* Vendor control write (request type 0x40) of DataSize bytes (87 above 65535, above 4096 on a
 * WinUSB board). pData guarded. */
VORTAQ_API uint32_t VORTAQ_CALL GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request,
                                                   uint16_t Value, uint16_t Index,
                                                   uint32_t DataSize, void* pData);
/* Bulk transfers on a pipe (endpoint address in the low 8 bits of PipeID): the board's pipes
 * are 0x02 (out), 0x82 and 0x86 (in). They wait for the board without a time-out of the
 * library's own. pData driver; the count pointer null: 87, else direct (it receives the bytes
 * moved, also after a failure). */
VORTAQ_API uint32_t VORTAQ_CALL QEX_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID,
                                                  void* pData, uint32_t DataSize,
                                                  uint32_t* pBytesRead);
VORTAQ_API uint32_t VORTAQ_CALL QEX_GenericBulkOut(uint32_t DeviceIndex, uint32_t PipeID,
                                                   void* pData, uint32_t DataSize,
                                                   uint32_t* pBytesWritten);

/* ---- device list ---------------------------------------------------------------------- */

/* Scans for boards, binds new ones and opens every bound slot; returns the mask of the slots
 * whose board opened (bit i = slot i; 0: none). A slot whose board does not answer is left out
 * (a WinUSB board found gone is marked removed). */
VORTAQ_API uint32_t VORTAQ_CALL GetDevices(void);
/* Identity of a board: product ID, name (in: room in bytes; out: the full name's length; with
 * room for length + 1 the name ends with a zero, with less it is cut to the room without one;
 * 0 for a product without a name), digital bytes, counter chips. Any pointer may be null (a
 * null pNameSize reads no name); all are direct. Scans first when the slot is unbound. A failed
 * name read answers its status with *pNameSize unchanged. */
VORTAQ_API uint32_t VORTAQ_CALL QueryDeviceInfo(uint32_t DeviceIndex, uint32_t* pPID, uint32_t* pNameSize,
                                                char* pName, uint32_t* pDIOBytes, uint32_t* pCounters);
/* The slot a device index names, or 0xFFFFFFFF; the last-error value holds the status (0, or 2,
 * 52, 1413 as above). Neither scans nor opens: a slot number comes back unchecked. */
VORTAQ_API uint32_t VORTAQ_CALL ResolveDeviceIndex(uint32_t DeviceIndex);
/* Empties the removed slots (ending what still runs on them, as VORTAQ_CloseDevice does) and
 * marks removed the bound boards that no longer answer. Returns 0. */
VORTAQ_API uint32_t VORTAQ_CALL ClearDevices(void);
/* The first slot whose board has this serial number, or 0xFFFFFFFF (also for 0 and all ones,
 * which mean "no serial number"). Opens every bound slot; sets no last-error value. */
VORTAQ_API uint32_t VORTAQ_CALL GetDeviceBySerialNumber(uint64_t SerialNumber);
/* The first slot whose user EEPROM byte 0 equals EEPROMByte, or 0xFFFFFFFF; last-error value 0
 * (one match), 52 (several; the first is answered) or 2 (none). Opens every bound slot. */
VORTAQ_API uint32_t VORTAQ_CALL GetDeviceByEEPROMByte(uint8_t EEPROMByte);
/* The first slot whose user EEPROM holds DataSize bytes equal to pData at StartAddress, or
 * 0xFFFFFFFF; last-error value 0, 52, 2 (also for bytes outside the 256-byte area), or 24 for
 * DataSize above 256. DataSize 0 answers as ResolveDeviceIndex(VORTAQ_FIRST_DEVICE_INDEX).
 * pData direct. */
VORTAQ_API uint32_t VORTAQ_CALL GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize, uint8_t* pData);
/* Closes every slot (removed ones included) as VORTAQ_CloseDevice does, ending its streams and
 * acquisitions, and binds the boards present afresh from slot 0: a board may land in another
 * slot than before. Returns 0. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_ReloadDeviceLinks(void);
/* WinUSB boards: the pipes of interface 0 (PipeId | PipeType << 8; 0xFFFFFFFF for an entry a
 * failed query did not reach); *pNumPipes in: room in entries, out: the number of endpoints (0
 * when the interface query fails). 50 on a CyUSB board. Both pointers direct. */
VORTAQ_API uint32_t VORTAQ_CALL GetPipes(uint32_t DeviceIndex, uint32_t* pNumPipes, uint32_t* pPipes);
/* The handle the calling thread's transfers use: on a CyUSB board the thread's own file handle,
 * closed when the thread ends, on a WinUSB board the interface handle all threads share. The
 * library keeps and closes it. pHandle direct. */
VORTAQ_API uint32_t VORTAQ_CALL GetDeviceHandle(uint32_t DeviceIndex, void** pHandle);
/* The board's serial number (EEPROM 0x1DF8, 8 bytes little-endian). 50 when it has none (0 or
 * all ones stored; all ones is written); 38 for a short reply (nothing written). A failed read
 * of a board that is gone answers 1617 on either driver. pSerialNumber direct. */
VORTAQ_API uint32_t VORTAQ_CALL GetDeviceSerialNumber(uint32_t DeviceIndex, uint64_t* pSerialNumber);
/* The serial number's min(8, *pIDLength) low-order bytes as raw bytes (no terminator; *pIDLength
 * is not changed); statuses as GetDeviceSerialNumber, nothing copied on any of them. Both
 * pointers direct. */
VORTAQ_API uint32_t VORTAQ_CALL GetDeviceUniqueStr(uint32_t DeviceIndex, uint32_t* pIDLength, void* pIDString);
/* Debug entries: DEB_SetInterface answers the open status or 50; DEB_BulkIn always 50 (it reads
 * no argument); DEB_BulkOut writes to a bulk pipe (pData driver) and answers the transfer
 * status. */
VORTAQ_API uint32_t VORTAQ_CALL DEB_SetInterface(uint32_t DeviceIndex, uint16_t Interface);
VORTAQ_API uint32_t VORTAQ_CALL DEB_BulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData, uint32_t DataSize);
VORTAQ_API uint32_t VORTAQ_CALL DEB_BulkOut(uint32_t DeviceIndex, uint32_t PipeID, void* pData, uint32_t DataSize);
/* Not supported: always 50; no parameter is read. */
VORTAQ_API uint32_t VORTAQ_CALL SelectDeviceViaUI(uint32_t Unused1, uint32_t Unused2, uint32_t Unused3,
                                                  uint32_t Unused4, uint32_t Unused5, uint32_t Unused6,
                                                  uint32_t Unused7);

/* ---- board memories ------------------------------------------------------------------- */

/* User EEPROM area (256 bytes, EEPROM 0x1E00-0x1EFF, free for the application): StartAddress is
 * an offset into it. *pDataSize in: bytes wanted, out: bytes received. 25 for an offset above
 * 255 and 24 for bytes past the end, both before the device index is looked at. pDataSize
 * guarded; pData guarded (only written). Every board has the area. */
VORTAQ_API uint32_t VORTAQ_CALL CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t* pDataSize,
                                                 void* pData);
/* Writes the user EEPROM area in 32-byte requests counted from StartAddress; 25, 24 as above; the
 * first failing request ends it (earlier ones stay written). pData guarded. */
VORTAQ_API uint32_t VORTAQ_CALL CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t DataSize,
                                                  void* pData);
/* Reads flash (the first MiB) in whole 16-bit words, in 4096-byte requests: an odd *pDataSize is
 * made even first (and written back); out: bytes received (a short reply ends the read with 0).
 * 1349 without flash; 25 for a start above 0xFFFFF; 24 for bytes past 0x100000. pDataSize
 * guarded; pData guarded (only written). */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_FlashRead(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t* pDataSize,
                                                 void* pData);
/* Writes flash (2 MiB) in 4096-byte requests; a write only clears bits, so erase first. An odd
 * last byte is not written; the first failing request ends it. 1349 without flash; 25 for a
 * start above 0x1FFFFF; 24 for bytes past 0x200000. pData guarded. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_FlashWrite(uint32_t DeviceIndex, uint32_t StartAddress, uint32_t DataSize,
                                                  void* pData);
/* Erases one 64 KiB flash sector (to all ones); 1349 without flash, 25 for a sector out of
 * range. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_FlashEraseSector(uint32_t DeviceIndex, int32_t Sector);
/* Writes one 16-bit board memory word at a 32-bit address; every board takes the request, the
 * address space is the board's. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_OfflineWrite1(uint32_t DeviceIndex, uint32_t Address, uint16_t Value);
/* Reads one 16-bit board memory word; 38 for a short reply (*pValue then unchanged). pValue
 * guarded. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_OfflineRead1(uint32_t DeviceIndex, uint32_t Address, uint16_t* pValue);

/* ---- firmware download ---------------------------------------------------------------- */

/* Downloads Intel HEX firmware to the FX2 controllers waiting for it (those the CyUSB driver
 * lists under its own class, with "PID_xxxx" in their path). PIDFileList (direct; null is an
 * empty list): lines PID=path, PID 1 to 4 hex digits with bit 15 ignored, ";" starts a comment
 * line; a missing, unreadable or malformed file (or one above 1 MiB) skips its line, and the
 * last usable line for a product wins. Returns the number of boards that received firmware (a
 * board whose hold or load write fails is not counted); last-error value 0, or 1359 after an
 * internal fault. The device table is not rescanned: call GetDevices once the boards restarted. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_UploadD15LoFirmwaresByPID(const char* PIDFileList);
/* Restarts the board's controller (CPU held, then run); any board. A failed hold is answered
 * and the run is not sent. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_ResetChip(uint32_t DeviceIndex);
/* Not supported: always 50. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_UploadFirmware(void);

/* ---- digital I/O ---------------------------------------------------------------------- */

/* A board has DIOBytes digital bytes of 8 lines each, DIOConfigBits direction bits and Tristates
 * tristate bits (docs/products.md). Blocks:
 *   output block     DIOBytes bytes: line i is bit i % 8 of byte i / 8 (bit 0 the lowest)
 *   direction block  (DIOConfigBits + 7) / 8 bytes, bit b in bit b % 8 of byte b / 8. With one
 *                    bit per byte (DIOConfigBits = DIOBytes, most products) bit b governs
 *                    byte b; 1 = output (the lines drive the output block), 0 = input
 *   tristate block   (Tristates + 7) / 8 bytes, the same layout; 1 = the lines it governs float
 * How the boards with other counts (0x8004: 32 bits, one per line; 0x8005, 0x8006: 4 bits for
 * 3 bytes) group their lines is their firmware's; docs/blocks.md has the details. The host
 * keeps an image of the outputs: every output write changes it first (also when the request
 * then fails) and sends it whole, so lines a call does not name keep their image value. The
 * image starts as zeros when the slot opens; reads do not change it.
 * Every function answers 1349 on a board without digital bytes, before any argument check. */

/* Directions and outputs, and the tristate flag bTristate (sign-extended into wValue; the
 * board's meaning). pOutMask (direction block) and pData (output block): null: 87, else direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Configure(uint32_t DeviceIndex, uint8_t bTristate, void* pOutMask,
                                              void* pData);
/* Directions, outputs and the tristate bits. 1349 also without tristate bits. All three
 * blocks: null: 87, else direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigureEx(uint32_t DeviceIndex, void* pOutMask, void* pData,
                                                void* pTristateMask);
/* Reads back the direction and tristate blocks. 1349 on a board without tristate bits (whether
 * or not it has digital bytes); 38 for a short reply. Blocks: null: 87, else direct; written
 * only after a whole reply. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigurationQuery(uint32_t DeviceIndex, void* pOutMask,
                                                       void* pTristateMask);
/* Changes only the bits under each change mask (1 = change): directions, outputs, tristates. Any
 * pointer may be null: values alone change all their bits; neither leaves directions and
 * outputs as they are and clears the tristate bits. 1349 also without tristate bits. Given
 * blocks direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigureMasked(uint32_t DeviceIndex, void* pOutMask,
                                                    void* pOutMaskMask, void* pData, void* pDataMask,
                                                    void* pTristates, void* pTristatesMask);
/* Sets (bValue non-zero) or clears one output line. 487: a line outside the board. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Write1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t bValue);
/* Writes one output byte. 487: a byte outside the board. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Write8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t Value);
/* Writes the output block. pData direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_WriteAll(uint32_t DeviceIndex, void* pData);
/* Reads one line: *pBit = 0 or 1. 487: a line outside the board; 38: a short reply. pBit direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Read1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t* pBit);
/* Reads one byte of lines. 487: a byte outside the board; 38: a short reply. pByte direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Read8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t* pByte);
/* Reads all lines (DIOBytes bytes). 38: a short reply. pData guarded (only written). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ReadAll(uint32_t DeviceIndex, void* pData);
/* Writes an SPI register (Address, Reg); 1349 on a board without SPI. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_SPI_Write(uint32_t DeviceIndex, uint8_t Address, uint8_t Reg,
                                              uint8_t Value);
/* Reads an SPI register; 1349 on a board without SPI; 38: a short reply. pValue direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_SPI_Read(uint32_t DeviceIndex, uint8_t Address, uint8_t Reg,
                                             uint8_t* pValue);
/* Writes the output block (pDIOData) and all ImmDACs immediate analog outputs (pDACData, one
 * 16-bit count each) in one request; the outputs become the image. 1349 also on a board without
 * immediate analog outputs or whose analog output runs over the digital stream. Both direct. */
VORTAQ_API uint32_t VORTAQ_CALL DACDIO_WriteAll(uint32_t DeviceIndex, uint16_t* pDACData, void* pDIOData);

/* ---- digital streaming, stream clock and FIFO control --------------------------------- */

/* The digital stream moves 16-bit points (little-endian in memory) over pipe 0x86 (reading)
 * or 0x02 (writing), in chunks of the streaming block size. The application orders the open,
 * frame and close calls of a board's stream. */

/* Opens the digital stream for reading (bIsRead non-zero) or writing. 1349 on a board without
 * the stream; 4: already open. A failed request leaves it closed. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamOpen(uint32_t DeviceIndex, uint32_t bIsRead);
/* Closes the digital stream (nothing is sent). 1349 as above; 2: not open. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamClose(uint32_t DeviceIndex);
/* Moves a frame of FramePoints points over the open stream; *pBytesTransferred gets the bytes
 * moved (0 first, before anything else, then after each chunk). 1349 as above; 2: not open; 87:
 * no points, or more than 0x7FFFFFFF; 38: a chunk before the last moved less than its size, or
 * failed. A short last chunk answers 0 with fewer bytes counted: call again with the rest.
 * pFrameData driver; pBytesTransferred direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                                uint16_t* pFrameData, uint32_t* pBytesTransferred);
/* Sets the stream's read and write clocks (Hz; 0 stops a clock; below 1039 Hz gives 1039 Hz,
 * above 40 MHz gives 40 MHz) and writes back the frequencies made. 1349 as above; 87: a
 * negative or not finite frequency (nothing written back or sent). Both pointers direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamSetClocks(uint32_t DeviceIndex, double* pReadClockHz,
                                                    double* pWriteClockHz);
/* Clears the board's FIFO; Method 0, 1, 5 or 86 (87 for any other). 1349 on a board without
 * FIFO control. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_ClearFIFO(uint32_t DeviceIndex, uint32_t Method);
/* Reads the board's 32-bit stream status word (its meaning is the board's). 1349 on a board
 * without FIFO control; 38: a short reply. pStatus direct. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_GetStreamStatus(uint32_t DeviceIndex, uint32_t* pStatus);
/* Sets the chunk size of long bulk transfers (points on the digital stream, bytes for bulk
 * analog captures), rounded up to whole 512-byte packets; 0x7C00 again after the next open.
 * 1349 on a board with neither the digital stream nor the analog-input converter; 87: 0 or
 * above 0x1F00000. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SetStreamingBlockSize(uint32_t DeviceIndex, uint32_t BlockSize);

/* ---- counter/timers ------------------------------------------------------------------- */

/* A board carries Counters 8254 chips ("blocks") of three counters each, fed by its root clock
 * (docs/products.md). A counter is named by BlockIndex and CounterIndex: a non-zero BlockIndex
 * names the block and CounterIndex (0-2) the counter in it; with BlockIndex 0, CounterIndex
 * counts over all blocks (0 to 3 x Counters - 1). Every function answers 1349 on a board without
 * counters and 487 for an address, mode (0-5) or gate out of range, before anything is sent;
 * otherwise the transfer's status. The library keeps no counter state. */

/* Sets a counter's mode (0-5); the counter then waits for a count. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254Mode(uint32_t DeviceIndex, uint32_t BlockIndex,
                                             uint32_t CounterIndex, uint32_t Mode);
/* Loads a counter's count, keeping its mode. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254Load(uint32_t DeviceIndex, uint32_t BlockIndex,
                                             uint32_t CounterIndex, uint16_t LoadValue);
/* Sets a counter's mode (0-5) and loads its count in one request. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                 uint32_t CounterIndex, uint32_t Mode,
                                                 uint16_t LoadValue);
/* CTR_8254ModeLoad, answered by the board with a 16-bit value into *pReadValue (guarded; only
 * the bytes that arrive are written). */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                     uint32_t CounterIndex, uint32_t Mode,
                                                     uint16_t LoadValue, uint16_t* pReadValue);
/* Reads a counter's count into *pReadValue (guarded; only the bytes that arrive are written). */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254Read(uint32_t DeviceIndex, uint32_t BlockIndex,
                                             uint32_t CounterIndex, uint16_t* pReadValue);
/* Reads a counter's count and its 8254 status byte; both are written only when the whole reply
 * arrived (38 for a short one). Both guarded. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadStatus(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                   uint32_t CounterIndex, uint16_t* pReadValue,
                                                   uint8_t* pStatus);
/* Reads every count into pData[3 x block + counter] (3 x Counters values; guarded, only the
 * bytes that arrive are written). */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadAll(uint32_t DeviceIndex, uint16_t* pData);
/* Reads every count latched at one instant: 6 x Counters bytes laid out as CTR_8254ReadAll's,
 * then one byte whose meaning is the board's (guarded, as CTR_8254ReadAll). */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254ReadLatched(uint32_t DeviceIndex, uint8_t* pData);
/* Selects the gate source (0 to 3 x Counters - 1); 1349 without gate selection. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_8254SelectGate(uint32_t DeviceIndex, uint32_t GateIndex);
/* Sets the two gates whose events CTR_WaitForGate waits for; 1349 without gate selection. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_SetWaitGates(uint32_t DeviceIndex, uint8_t GateA,
                                                 uint8_t GateB);
/* Ends the gate wait set by CTR_SetWaitGates; 1349 without gate selection. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_EndWaitGates(uint32_t DeviceIndex);
/* Blocks until the board reports an event of gate 0 (pipe 0x82) or 1 (pipe 0x86) and puts its
 * two bytes into pContent (driver); no time-out of its own (a close of the slot ends it with
 * 995). 1349 without gate selection; 487 for another gate. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_WaitForGate(uint32_t DeviceIndex, uint8_t GateIndex,
                                                uint8_t* pContent);
/* Puts out *pHz on counter 2 of a block (counter 1 dividing the root clock in mode 2, counter 2
 * dividing that in mode 3) and writes the frequency set back into *pHz: RootClock / (L x N)
 * with the two 16-bit counts nearest the rate (the root clock by product: docs/products.md). A
 * rate of a quarter of the root clock or more (infinity too) is clamped: counts 2 and 2,
 * RootClock / 4 written back, 0 answered. A rate below RootClock / 65535^2 answers 13 with
 * nothing sent or written. A rate of 0, a negative one or NaN stops the output: counter 1 gets
 * mode 2 and counter 2 mode 3 without counts, so both wait for a count and count no more (the
 * 8254 holds counter 2's output high), and *pHz is left as it was. 487 for a block the board
 * lacks (no flat numbering here); null: 87, else guarded. The first failing request's status
 * ends the call. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_StartOutputFreq(uint32_t DeviceIndex, uint32_t BlockIndex,
                                                    double* pHz);

/* ---- pulse-width measurement ---------------------------------------------------------- */

/* A library thread per device reads all counters over and over and records, per counter, the
 * last count that stood still between two successive reads. Set the counters' modes and gates
 * first. A close or reload of the slot stops it too; an unload of the library while it runs
 * leaves the library loaded until it is stopped. Every function answers 1349 on a board without
 * counters. */

/* Starts the monitor with nothing recorded, stopping a running one first. 1359 when it
 * cannot be started. */
VORTAQ_API uint32_t VORTAQ_CALL CTR_StartMeasuringPulseWidth(uint32_t DeviceIndex);
/* Stops the monitor and waits for its thread; 2 when none runs (also once a close or reload of
 * the slot has stopped it). Also stops it after the board has gone (0 then, not 1617). */
VORTAQ_API uint32_t VORTAQ_CALL CTR_StopMeasuringPulseWidth(uint32_t DeviceIndex);
/* Hands over the count recorded for a counter and clears it: 0, or 1104 (with 0) when nothing
 * stood still since the last reading (a count that stands still at 0 reads so too). 487 for a
 * bad address, 2 when no monitor runs. pReading guarded (998 keeps the count for the next
 * reading). */
VORTAQ_API uint32_t VORTAQ_CALL CTR_GetPulseWidthMeasurement(uint32_t DeviceIndex,
                                                             uint32_t BlockIndex,
                                                             uint32_t CounterIndex,
                                                             uint16_t* pReading);

/* ---- extension family ----------------------------------------------------------------- */

/* Boards with clock sync: sets the sync rate to 3000 / d Hz (d = 1 to 255) and three values in
 * thirds (0 to 85), and writes back what was set. A rate below 3000 / 255.5 Hz turns the
 * synchronisation off and writes back zeros; values are held to 0 .. 85. 87: a rate or value
 * that is not finite (nothing written back or sent). 1349 on other boards. All four direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_DoSync(uint32_t DeviceIndex, double* pRate, double* pA, double* pB,
                                               double* pC);
/* Boards with debounced inputs: sets the debounce count (its low 16 bits). 1349 on other boards. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_DebounceSet(uint32_t DeviceIndex, uint32_t DebounceCounts);
/* Reads the debounce state, 2 x DIOBytes bytes (docs/blocks.md). 38: a short reply. 1349 on
 * boards without debounced inputs. pData guarded. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_DebounceReadAll(uint32_t DeviceIndex, void* pData);
/* Stores 32 bytes of analog-output range limits in the board's EEPROM at 0x1D00, after a flag
 * byte 1 that says they are set; any board. pLimits guarded, read before the device index is
 * looked at. */
VORTAQ_API uint32_t VORTAQ_CALL DAC_ZEL_SetRangeLimits(uint32_t DeviceIndex, void* pLimits);
/* Clears the flag of the stored range limits (writes 0 at EEPROM 0x1D00); any board. */
VORTAQ_API uint32_t VORTAQ_CALL DAC_ZEL_ClearRangeLimits(uint32_t DeviceIndex);
/* Reads whole snapshots of all digital inputs (DIOBytes each) one after another into pBuf while
 * *pBufSize (in: room in bytes) holds another; out: the bytes of the whole snapshots read (0 on
 * any failure before the first read). A short reply ends the reads with status 0; a failed read
 * answers its status with the snapshots before it counted. 1349 without digital I/O. pBuf
 * guarded; pBufSize direct. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ZEL_ReadAllString(uint32_t DeviceIndex, void* pBuf, uint32_t* pBufSize);

/* ---- firmware-2 features -------------------------------------------------------------- */

/* Boards whose firmware has the second feature level. Every function answers 50 on other
 * firmware (asked once per board until it passes; a failed question answers its transfer's
 * status) and sends nothing then. A caller's block or single value is guarded (998 before
 * anything is sent); the size variables behind pSize and pLen are direct. What the tables,
 * entries and PWM values mean is the board's; docs/blocks.md gives what the library sends. */

/* Stores the board's present state as its power-on defaults. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SaveStateAsDefaults(uint32_t DeviceIndex);
/* Makes the factory state the board's power-on defaults again. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_RestoreFactoryDefaults(uint32_t DeviceIndex);
/* Writes the defaults table: *pSize bytes (0 to 1024; 24 above, nothing sent). */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SetDefaultsTable(uint32_t DeviceIndex, void* pData, uint32_t* pSize);
/* Reads the defaults table: *pSize in: room (up to 1024; 24 above), out: bytes received. A
 * failed read leaves the buffer and *pSize as they were. pData guarded to read (it is probed
 * first), direct to write. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_GetDefaultsTable(uint32_t DeviceIndex, void* pData, uint32_t* pSize);
/* Sets the board's tick to *pHz, as a divisor of 12 MHz (rounded half to even; 0 Hz and rates up
 * to about 183.1 Hz give the slowest tick, negative rates and 24 MHz or more the fastest). 87: a
 * rate that is not finite. pHz direct, not written. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SetGlobalTickRate(uint32_t DeviceIndex, double* pHz);
/* Empties the automap table. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_ClearTable(uint32_t DeviceIndex);
/* Writes the automap table: *pSize bytes of 2-byte entries (up to 64; 24 above); an odd size
 * loses its last byte, also in *pSize. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_SetTable(uint32_t DeviceIndex, void* pData, uint32_t* pSize);
/* Adds one 16-bit entry to the automap table. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_AddEntry(uint32_t DeviceIndex, uint16_t* pEntry);
/* Sets the automap table's tick divisor. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Automap_SetTickDivisor(uint32_t DeviceIndex, uint8_t* pDivisor);
/* Writes all PWM outputs: a header byte and *pSize data bytes in 2-byte pairs (up to 16; 24
 * above); an odd size loses its last byte, also in *pSize. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_PWM_SetAll(uint32_t DeviceIndex, uint8_t* pHeader, void* pData,
                                               uint32_t* pSize);
/* Sets the input latches' divisor. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Latch_SetDivisor(uint32_t DeviceIndex, uint8_t* pDivisor);
/* Resets the input latches (reads them and drops what they held). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Latch_Reset(uint32_t DeviceIndex);
/* Reads the input latches, three blocks of DIOBytes bytes, min(*pLen, DIOBytes) bytes into each
 * of pA, pB, pC (docs/blocks.md); *pLen out: DIOBytes. 13: a short reply (nothing written). The
 * three buffers guarded (probed before, written after). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Latch_Read(uint32_t DeviceIndex, void* pA, void* pB, void* pC,
                                               uint32_t* pLen);
/* Writes the debounce configuration: *pSize bytes (0 to 1024; 24 above). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Deb_SetConfig(uint32_t DeviceIndex, void* pData, uint32_t* pSize);
/* Reads the debounced inputs (DIOBytes bytes; a short reply fills only what arrived). pData
 * guarded. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Deb_ReadAll(uint32_t DeviceIndex, void* pData);

/* ---- analog-output streaming --------------------------------------------------------- */

/* Two kinds of board stream their analog outputs. The standard stream boards take frames of
 * points, each point one 16-bit sample per channel in use (DACsUsed, 5 after the board opens;
 * bits 0-11 are the value), queue them in 8192-byte blocks and play them at a sample clock of
 * 12 MHz divided by a 16-bit divisor: each tick plays one sample, so a point of DACsUsed channels
 * takes DACsUsed ticks; the output starts on DACOutputStart or by itself once 160 KiB have gone to
 * the board. A library thread writes the queued blocks to the board. The DAC-over-digital board
 * plays its one output through the digital write stream at the stream oscillator's clock, one
 * sample a tick: frames go out at once, unchanged. Every function answers 1349 on a board
 * without the stream it needs. The application orders the calls of one board's stream. The clock
 * pointers: null: 87, else direct. */

/* Opens the stream at *pClockHz (in: samples a second wanted; out: the clock obtained). 4: a
 * stream is open or closing (or, over the digital stream, the digital stream is open); 87: a
 * clock the board cannot make (standard boards: about 183.1 Hz up to below 24 MHz; over the
 * digital stream: not above 0 or not finite). Data left by an earlier stream that ended without
 * its close is dropped. 1359 when the stream's thread cannot be started. Also exported as
 * DACOutputOpenNoClear. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputOpen(uint32_t DeviceIndex, double* pClockHz);
VORTAQ_API uint32_t VORTAQ_CALL DACOutputOpenNoClear(uint32_t DeviceIndex, double* pClockHz);
/* Channels per point of the frames given from now on: 1-8 (DAC-over-digital: 1). 2: no stream
 * open; 87: 0; 14: more. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputSetCount(uint32_t DeviceIndex, uint32_t NewCount);
/* Queues a frame of FramePoints points (FramePoints x DACsUsed samples, docs/blocks.md): values
 * masked to 12 bits, the point and frame ends marked. 2: no stream open; 87: no points or a null
 * pointer; 14: more than 6400 points; 21: more than 32 blocks wait (the board takes too little:
 * try again later); pFrameData guarded. DAC-over-digital board: as DACOutputFrameRaw. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                               const uint16_t* pFrameData);
/* As DACOutputFrame with the samples taken unchanged. On the DAC-over-digital board the frame
 * (FramePoints samples, no limit; pFrameData driver) goes out before the call returns; a
 * failure (38 when the board takes less than a sample) closes the stream. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputFrameRaw(uint32_t DeviceIndex, uint32_t FramePoints,
                                                  const uint16_t* pFrameData);
/* Starts the standard stream's output. 2: no stream open; 183: already started (also by
 * itself after 160 KiB). */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputStart(uint32_t DeviceIndex);
/* Interlock of the standard stream on (non-zero) or off. 2: no stream open. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputSetInterlock(uint32_t DeviceIndex, uint32_t bInterlock);
/* Sets the stream clock as DACOutputOpen does, with or without an open stream. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputSetClock(uint32_t DeviceIndex, double* pClockHz);
/* Ends the stream: the last sample carries the end mark (bit 15; a lone 0xE000 when nothing is
 * left to send), and the call returns once everything queued has reached the board, with the
 * first failure among the stream's writes to the board (1617 when the board went away). 2: no
 * stream open (also once a close or reload of the slot has ended it); 995 when a close or reload
 * of the slot ended the stream while this call closed it, dropping what was not yet written. The
 * second value is not read. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputClose(uint32_t DeviceIndex, uint32_t Unused);
/* As DACOutputClose without the end mark. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputCloseNoEnd(uint32_t DeviceIndex, uint32_t Unused);
/* Plays NumSamples samples once, unchanged, at *pClockHz (written back as at open), without a
 * stream: the standard board starts it after the last sample is sent. 4: a stream is open or
 * closing (or the digital stream is open); 14: 131072 samples or more; 87: as at open, and for
 * 0 samples over the digital stream; 38: the board took part of a write. pSampleData driver. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputProcess(uint32_t DeviceIndex, double* pClockHz, uint32_t NumSamples,
                                                 const uint16_t* pSampleData);
/* Not supported: always 50. */
VORTAQ_API uint32_t VORTAQ_CALL DACOutputAbort(uint32_t DeviceIndex);
VORTAQ_API uint32_t VORTAQ_CALL DACOutputStatus(uint32_t DeviceIndex);

/* ---- immediate analog output and channel calibration ---------------------------------- */

/* Sets one output (1349 on a board without immediate outputs; 4 while an analog-output stream
 * of the board is open or closing; 487 for a channel out of range). On the DAC-over-digital
 * board the value is played as two samples at 1048576 Hz (statuses of DACOutputProcess). */
VORTAQ_API uint32_t VORTAQ_CALL DACDirect(uint32_t DeviceIndex, uint16_t Channel, uint16_t Value);
/* Sets Count outputs in one request from Count (channel, value) pairs of 16-bit words; a
 * channel given twice keeps its last value, and the DAC-over-digital board takes the last
 * pair's value. 0 with nothing sent for Count 0; 487 when any channel is out of range, before
 * anything is sent; 1349 and 4 as DACDirect. pDACData guarded. */
VORTAQ_API uint32_t VORTAQ_CALL DACMultiDirect(uint32_t DeviceIndex, const uint16_t* pDACData, uint32_t Count);
/* Selects the output range (the low 16 bits of RangeCode; its meaning is the board's); 1349
 * without range selection. The DAC-over-digital board resets its range as it asks, whatever
 * RangeCode says (38 when it answers short). */
VORTAQ_API uint32_t VORTAQ_CALL DACSetBoardRange(uint32_t DeviceIndex, uint32_t RangeCode);
/* Loads an output's calibration table into the board's flash from a text file of 65536
 * integers, one per line (decimal, or hexadecimal after $, x or 0x; docs/blocks.md), or clears it
 * with ":1TO1:" or ":NONE:". 1349 on a board without calibration tables; 487 for a channel out
 * of range; null: 87, else guarded; the file's failure (2 when there is none, 5 for no regular
 * file, 223 above 128 MiB, 14 without memory for it); 13 for a line that is no integer and 38
 * for fewer than 65536 values, both leaving the flash untouched; then the first failing erase
 * or write. */
VORTAQ_API uint32_t VORTAQ_CALL DACSetChannelCal(uint32_t DeviceIndex, uint32_t Channel, const char* CalFileName);

/* ---- analog input: configuration block ------------------------------------------------ */

/* Boards with the bulk converter keep every analog-input setting in a configuration block of
 * 20 bytes (16 channels) or 21 bytes (32 to 160 channels), read and written whole
 * (docs/blocks.md):
 *   0-15  range byte of each range group: code in bits 0-2 (0: 0-10 V, 1: +-10 V, 2: 0-5 V,
 *         3: +-5 V, 4: 0-2 V, 5: +-2 V, 6: 0-1 V, 7: +-1 V); channel c is in group c >> shift,
 *         the shift being 0, 2 or 3 by product (docs/products.md)
 *   16    calibration source: 0 inputs, 1 ground, 3 reference, 5/7 the same bipolar
 *   17    trigger: bits 0-1 start source (0 software start only; bit 0 the output of counter 2
 *         of block 0; bit 1 selects nothing the library knows of: it goes to the board as
 *         given, and no documented value selects an external trigger input), bit 2 scan
 *   18    start channel bits 0-3 (low nibble), end channel bits 0-3 (high nibble)
 *   19    oversampling: n + 1 conversions of every channel
 *   20    (21-byte blocks) start channel bits 4-7 (low nibble), end channel bits 4-7 (high)
 * The editors read the block, change their bytes and write it back; a block the board returns
 * short answers 38 and nothing is written. Two editors of one board from different threads can
 * lose a change: keep them apart. 1349 on a board without the converter. */

/* Reads the block. *pConfigSize in: room in bytes; out: the block size (also with 122 when
 * the room is too small, so room 0 and a null block ask the size). pConfigBlock null: 87,
 * else guarded; pConfigSize guarded. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetConfig(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                              uint32_t* pConfigSize);
/* Writes the block from its first block-size bytes; *pConfigSize and the pointers as for
 * ADC_GetConfig. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_SetConfig(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                              uint32_t* pConfigSize);
/* Sets every range group: byte i = code i | RangeFlag << 3 (low 8 bits). 13 when any of the 16
 * codes is above 7 (nothing is sent). pRangeCodes null: 87, else guarded. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_RangeAll(uint32_t DeviceIndex, uint8_t* pRangeCodes,
                                             uint32_t RangeFlag);
/* Sets the range of one range group (not an input channel): 487 for a group the board lacks
 * (16 or more), 87 for a code above 7. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_Range1(uint32_t DeviceIndex, uint32_t Channel, uint8_t RangeCode,
                                           uint32_t RangeFlag);
/* Sets the trigger byte (any value) and the calibration source (0, 1, 3, 5 or 7; else 87).
 * TriggerMode 1 has counter 2 of block 0 pace the board: each rising edge of its output starts
 * one conversion. TriggerMode 5 (with the scan bit) has each edge start one whole scan: every
 * channel start .. end, each oversampling + 1 times. The clocked starts
 * (ADC_BulkContinuousCallbackStartClocked, ADC_FullStartRing) run that counter and rely on
 * this setting: the counter's rate is then conversions a second (1) or scans a second (5). A
 * capture runs it with CTR_StartOutputFreq (see ADC_BulkAcquire). Bit 1 is passed on as given:
 * what it does is the board's firmware's (the simulated boards ignore it). */
VORTAQ_API uint32_t VORTAQ_CALL ADC_ADMode(uint32_t DeviceIndex, uint8_t TriggerMode, uint8_t CalMode);
/* Sets the channels of a scan. 87 when the start lies above the end or the end above the
 * board's channel count. An end equal to the channel count is taken as it is: on a board of
 * 21-byte blocks a scan then writes entries start .. channel count, one entry more than the
 * board has channels; on a 16-channel board (20-byte block, 4 bits for the end) it is kept as
 * end 0, so a scan from channel 0 covers channel 0 alone and one from a higher start channel
 * writes no entry. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_SetScanLimits(uint32_t DeviceIndex, uint32_t StartChannel,
                                                  uint32_t EndChannel);
/* Sets the oversampling byte. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_SetOversample(uint32_t DeviceIndex, uint8_t Oversample);
/* Kept for older applications: they do nothing and answer 50. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_Start(uint32_t DeviceIndex);
VORTAQ_API uint32_t VORTAQ_CALL ADC_Stop(uint32_t DeviceIndex);
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkMode(uint32_t DeviceIndex, uint32_t BulkMode);

/* ---- analog input: scans --------------------------------------------------------------- */

/* A scan converts the block's channels start .. end, each oversampling + 1 times (at least
 * twice; at most 1024 samples a scan, the oversampling lowered to fit, and the block keeps the
 * values used), drops each channel's first sample and averages the others. Results go into
 * the caller's array at the channel's own number: entries start .. end are written, the others
 * stay (guarded). The array therefore needs room for end + 1 entries, end being the block's
 * end channel: with limits set by ADC_SetScanLimits at most the board's channel count + 1
 * entries (it accepts an end equal to the channel count), with a block written whole up to 16
 * entries on 20-byte blocks and up to 256 on 21-byte blocks. An end below the start writes no
 * entry. Boards without the bulk converter deliver their
 * immediate inputs as channels 0 .. n - 1 on 0-5 V (1349 when they have none). 4 while a
 * capture, a continuous acquisition or another scan of the board runs; 38 for a short immediate
 * reply or block. The scan waits for its samples without a time-out of its own. */

/* Starts a conversion run by software (wIndex = Channel); the samples go to pipe 0x86 and
 * *pBuf is set to 0 (guarded). 1349 on a board without the converter; 4 while a capture runs. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetImmediate(uint32_t DeviceIndex, uint32_t Channel, uint16_t* pBuf);
/* One software-started scan in counts (means rounded half to even). pBuf: room for end + 1
 * counts, as above. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetScan(uint32_t DeviceIndex, uint16_t* pBuf);
/* One software-started scan in volts by each channel's range code (NaN for a channel whose
 * range byte lies beyond the block). pData: room for end + 1 doubles, as above. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetScanV(uint32_t DeviceIndex, double* pData);
/* One scan started by the block's start source; when none has started it after TimeoutMS
 * (0 or less: 1) the library starts it and answers 1460 without counts. A failed time-out
 * start answers its own status. pBuf: room for end + 1 counts, as above. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetTrigScan(uint32_t DeviceIndex, uint16_t* pBuf, int32_t TimeoutMS);
/* As ADC_GetTrigScan in volts; after the time-out start the volts come with 1460. pData: room
 * for end + 1 doubles, as above. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetTrigScanV(uint32_t DeviceIndex, double* pData, int32_t TimeoutMS);
/* The volts of one channel from a software scan; a channel of the board outside start .. end
 * gives NaN. 1349 on a board with neither the converter nor immediate inputs; 1413 for a
 * channel the board lacks. pVolts: one double (guarded); the scan goes to the library's own
 * array. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetChannelV(uint32_t DeviceIndex, uint32_t ChannelIndex, double* pVolts);

/* ---- analog input: calibration --------------------------------------------------------- */

/* Bulk-converter boards correct every conversion through two tables in their RAM (entry r:
 * the corrected count of raw count r), one for the bipolar and one for the unipolar ranges.
 * Sources of a load, by name (case-sensitive; the name is direct, and a null one is an empty
 * file name):
 *   ":AUTO:"           both measured on the board's ground and reference sources
 *   ":NORM:"           both the nominal line (r - 66) / 65021 x the reference count (EEPROM
 *                      0x1DF2; 65102.80704 when none is stored)
 *   ":1TO1:", ":NONE:" both the identity
 *   other ":..."       126
 *   anything else      a table file (docs/blocks.md): 65536 little-endian 16-bit words a table;
 *                      131072 bytes or more: one table (into the table the block's calibration
 *                      mode selects), 262144 or more: the bipolar then the unipolar table;
 *                      shorter: 38
 * The board's configuration block is written back at the end of every load. 1349 on a board
 * without the converter; 50 on one without the table RAM. Keep scans and acquisitions of the
 * board apart from a load. */

/* 0 when the board has the table RAM, else 50. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_QueryCal(uint32_t DeviceIndex);
/* Loads both tables from the source CalFileName names. 13 when a source of ":AUTO:" reads
 * outside its window; the file's own failure (2 when there is none, 5 for no regular file, 223
 * above 16 MiB); the first failing transfer (a load goes on to the other table after a failed
 * upload). */
VORTAQ_API uint32_t VORTAQ_CALL ADC_SetCal(uint32_t DeviceIndex, const char* CalFileName);
/* As ADC_SetCal, and when SaveFileName (direct) is not null the tables as uploaded go to that
 * file (one or two tables); it is replaced only when the whole load worked, otherwise left as it
 * was. A failure to write it answers the system's code. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_SetCalAndSave(uint32_t DeviceIndex, const char* CalFileName,
                                                  const char* SaveFileName);
/* Writes the block (ADC_SetConfig) when pConfigBlock is not null and *pConfigSize (guarded) not
 * 0, then loads CalFileName when it is not null. 0 without anything sent when both are null. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_Initialize(uint32_t DeviceIndex, uint8_t* pConfigBlock,
                                               uint32_t* pConfigSize, const char* CalFileName);
/* Reads a calibration source (CalRefIndex 0: ground, 1: reference; else 1413) in volts on
 * channel 0 by the range of range group 0: a software scan of 256 conversions; the block is
 * written back. pRef guarded. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetCalRefV(uint32_t DeviceIndex, uint32_t CalRefIndex, double* pRef);

/* ---- analog input: bulk capture and fast scans ----------------------------------------- */

/* Arms the board for BufSize / 2 samples and reads them on a library thread into pBuf, which
 * stays the caller's and must stay valid until the capture has finished. The block's start
 * source starts the conversions, not this call. A capture paced by the counter, as often as
 * wanted on one board:
 *   1. ADC_ADMode: trigger byte 1 (each rising edge of counter 2 of block 0 one conversion) or 5
 *      (each edge one scan), once;
 *   2. CTR_8254Mode(DeviceIndex, 0, 2, 0): counter 2's output low;
 *   3. ADC_BulkAcquire: the arming;
 *   4. CTR_StartOutputFreq(DeviceIndex, 0, &Hz): counter 1 divides the root clock, counter 2
 *      puts out Hz; its write of mode 3 raises counter 2's output, the first edge, and the
 *      capture takes the conversions of the edges from there on;
 *   5. ADC_BulkPoll until a status other than 0 or 0 bytes left, for no longer than the capture
 *      takes at that rate (samples / Hz seconds with trigger byte 1, scans / Hz with 5) and a
 *      margin; past that, ADC_BulkAbort ends it;
 *   6. CTR_StartOutputFreq with a rate of 0: the counter stops, its output high.
 * Step 2 is for the simulated boards, whose counters make no edges as they run: a capture there
 * starts at the one write that takes the output from low to high (step 4), so without step 2 a
 * capture after step 6 would never start. On a board it is harmless: a falling edge starts
 * nothing, and the counter runs from step 4 at the rate set either way (docs/blocks.md, "Sample
 * streams"). With start source 0 nothing starts a capture: the software start
 * (ADC_GetImmediate) answers 4 while one is armed, and ADC_BulkAbort ends it. 1349 on a board
 * without the converter; 87 for an odd BufSize or one of 2^31 or more; 4 while a capture, a
 * continuous acquisition or a scan runs; the arming's status (nothing started). pBuf guarded: a
 * buffer that cannot be written ends the capture with 998, which ADC_BulkPoll then answers. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkAcquire(uint32_t DeviceIndex, uint32_t BufSize, void* pBuf);
/* The bytes still to come (0 once complete). A capture that ended otherwise answers its status
 * (995 after an abort) and *pBytesLeft (guarded) is not written. 2 before the first capture. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkPoll(uint32_t DeviceIndex, uint32_t* pBytesLeft);
/* Stops a running capture (its pending read is cancelled; it then answers 995) and returns
 * once it has stopped; a finished capture answers its own status. 2 before the first. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkAbort(uint32_t DeviceIndex);

/* Fast scans: the board's block is saved and a working block written once (IT: channels 0 to
 * min(channels, 64) - 1, oversampling at least 3, counter start; ZEL: the caller's channels,
 * oversampling at least 1, counter start); each scan is a capture of one scan, in volts into
 * pData[start .. end] (guarded). IT scans start it with a pulse of counter 2 of block 0; ZEL
 * scans wait for that counter as the application runs it. 1460 when the samples have not come
 * within 1000 ms (the capture goes on until they come or ADC_BulkAbort; 4 for captures and
 * scans meanwhile); 4 while a capture or continuous acquisition runs; the resets write the saved
 * block back (122 when never prepared). Keep one board's fast scans on one thread. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_InitFastITScanV(uint32_t DeviceIndex);
/* Sets the IT working block to channels 0 .. min(NewChannels, channels) - 1 and writes it. 21
 * before the preparation, 87 for 0 channels. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_SetFastITScanVChannels(uint32_t DeviceIndex, uint32_t NewChannels);
/* One IT fast scan; 1359 before the preparation. pData: room for one double per channel of the
 * working block: min(channels, 64) after the preparation, min(NewChannels, channels) after
 * ADC_SetFastITScanVChannels. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetFastITScanV(uint32_t DeviceIndex, double* pData);
VORTAQ_API uint32_t VORTAQ_CALL ADC_ResetFastITScanV(uint32_t DeviceIndex);
/* Preparation, one IT fast scan and the reset in one call (a failed scan is answered after the
 * reset). pData: room for min(channels, 64) doubles. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_GetITScanV(uint32_t DeviceIndex, double* pData);
VORTAQ_API uint32_t VORTAQ_CALL ADC_ZEL_InitFastScanV(uint32_t DeviceIndex);
/* One ZEL fast scan; 1359 before the preparation. pData: room for end + 1 doubles, end being
 * the end channel of the block the preparation found on the board. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_ZEL_GetFastScanV(uint32_t DeviceIndex, double* pData);
VORTAQ_API uint32_t VORTAQ_CALL ADC_ZEL_ResetFastScanV(uint32_t DeviceIndex);

/* ---- analog input: continuous and ring acquisition ----------------------------------- */

/* A continuous or ring acquisition runs on two library threads per board until
 * ADC_BulkContinuousEnd. Every function here answers 1349 on a board without the converter,
 * and 4 from a start while a capture, a continuous or ring acquisition, or a stream that failed
 * and was not yet ended runs on the board. The application orders the start, read, debug and
 * end calls of one board's acquisition. */

/* The caller's function of a continuous acquisition, called on a library thread, one call at
 * a time, with the filled buffers in the order the board filled them: pBuf holds BufSize bytes
 * (16-bit counts, low byte first) and is the library's, valid until the call returns. Flags: 0
 * for a buffer of the pool, 4 for a buffer added because none was free (the callback lags), 2
 * for the end call (pBuf null, BufSize 0), which comes once, last. Context is the start's: a
 * 32-bit value, in the 64-bit library too, so it cannot carry a pointer there; pass an index
 * into a table of the application's own (an array of its per-acquisition objects, say) and
 * look the object up in the callback. The callback cannot end its own acquisition
 * (ADC_BulkContinuousEnd answers 4 there). */
typedef void(VORTAQ_CALL* PContCallback)(uint16_t* pBuf, uint32_t BufSize, uint32_t Flags, uint32_t Context);

#define VORTAQ_CONT_POOL_BUFFER 0u  /* Flags: a buffer of the pool */
#define VORTAQ_CONT_END_CALL 2u     /* Flags: the end call */
#define VORTAQ_CONT_ADDED_BUFFER 4u /* Flags: a buffer added to the pool for this transfer */

/* Streams pipe 0x86 into a pool of BaseBufCount buffers of BufSize bytes (a multiple of 512,
 * not 0; 1784 otherwise) until ADC_BulkContinuousEnd, handing every filled buffer to pCallback
 * (null: the buffers are only recycled). The pool grows instead of making the board wait, without
 * a bound: while the callback lags, every transfer that finds no free buffer adds one of BufSize
 * bytes, and the end (or a close of the slot) delivers every one of them before it returns. The
 * pool does not shrink while the acquisition runs: a buffer once added stays in it (free once
 * delivered) until the end or a close of the slot gives the pool's memory back. The
 * board starts converting with the start command, by its block's start source. A transfer
 * failure ends the stream by itself: the end call comes, and ADC_BulkContinuousEnd then reports
 * the failure. 1359 when the threads cannot be started. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousCallbackStart(uint32_t DeviceIndex, uint32_t BufSize,
                                                                uint32_t BaseBufCount, uint32_t Context,
                                                                PContCallback pCallback);
/* As ADC_BulkContinuousCallbackStart, with counters 1 and 2 of block 0 running at *pHz (the rate
 * they give is written back; pHz direct) and the board started with their divisors. A rate of a
 * quarter of the root clock or more is clamped to RootClock / 4, as by CTR_StartOutputFreq.
 * 1359 for a null pHz or a rate the counters cannot give (0, negative, not a number, below
 * RootClock / 65535^2).
 * The board's block is left as it is: the counter paces the board only when the trigger byte
 * selects it, so set it first with ADC_ADMode: TriggerMode 1 (each edge of counter 2 one
 * conversion: *pHz is conversions a second) or 5 (each edge one scan of start .. end with its
 * oversampling: *pHz is scans a second). With trigger byte 0 the start still answers 0, but
 * nothing paces a board's conversions. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousCallbackStartClocked(uint32_t DeviceIndex, uint32_t BufSize,
                                                                       uint32_t BaseBufCount, uint32_t Context,
                                                                       PContCallback pCallback, double* pHz);
/* Ends a continuous or ring acquisition. The reading thread stops first: its read under way
 * completes (that buffer is kept) or is cancelled, and the board is told to stop; what the board
 * still holds then is not read. Then every buffer filled so far is delivered, however many wait
 * for a lagging callback (the call lasts as long as the callback takes for them), the end call
 * comes and both threads are joined. *pIOStatus (unless null; direct) receives the status of the
 * transfer failure that ended the stream, or 0. 38 when none runs. When another call is ending
 * it, this call returns once that end is over (the end call made, both threads joined) and
 * answers 38 after another End, 2 after a close or a reload of the slot (they leave the slot
 * without a board while they end it). Once such an end is over it answers by what the slot then
 * holds: 38 after an End, 2 after a close (no board), 38 after a reload that bound the board
 * there again. On a board that was removed meanwhile it still ends the acquisition and answers
 * 1617; 4 from the acquisition's own callback. After it returns the callback is not called any
 * more. On Linux, once the program's exit has reached the library's hook (see "threads"), no
 * further buffer is delivered and no end call made: an End under way returns 0 without them, and
 * an End made after the hook has ended the acquisition answers 38. When the acquisition's own
 * callback called exit, an End under way in another thread does not wait for that callback, which
 * never returns: it returns 0 as soon as the exit reaches the hook, without the end call. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousEnd(uint32_t DeviceIndex, uint32_t* pIOStatus);
/* The pool of a running acquisition: free buffers, buffers held by the two threads (0 to 2)
 * and filled buffers waiting for the callback; they add up to the pool size. 38 when none runs.
 * All three direct. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousDebug(uint32_t DeviceIndex, uint32_t* Blanks, uint32_t* Accessings,
                                                        uint32_t* GotDatas);

/* Ring acquisition: a continuous acquisition whose buffers are copied into a ring of
 * RingBufferSize bytes (rounded down to a multiple of 512, at least 4096), with pool buffers of
 * BlockSize x 512 bytes (0: about an eighth of the ring), smaller than the ring (1784
 * otherwise). The ring keeps no more than it holds: read it often enough. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_BulkContinuousRingStart(uint32_t DeviceIndex, uint32_t RingBufferSize,
                                                            uint32_t BlockSize);
/* Takes whole scans out of the ring in volts, by the caller's configuration block (the block of
 * the running acquisition: channel limits, oversampling, range codes; 87 for channels the board
 * lacks). *pScansToRead: scans wanted in, scans delivered out; pData receives scans x channels
 * values, scan after scan (docs/blocks.md). Timeout in seconds: 0 takes what is there; > 0
 * gathers scans until the wanted ones came or the time is up; < 0 takes all wanted scans at once
 * or none; an infinite time-out waits without limit; not a number: 87. 1460 (and *pScansToRead
 * 0) when no scan came in time, after the stream ended, or for an all-or-nothing request larger
 * than the ring. 50 when no ring acquisition runs. All three pointers direct (a null one: 1359). */
VORTAQ_API uint32_t VORTAQ_CALL ADC_ReadData(uint32_t DeviceIndex, uint8_t* pConfigBlock, uint32_t* pScansToRead,
                                             double* pData, double Timeout);
/* Writes the configuration block, loads a calibration table (CalFileName, unless null; a board
 * without calibration memory goes on), starts the ring acquisition and, when the block's
 * trigger byte selects counter-paced conversions (bit 0: trigger byte 1, each edge of counter 2
 * of block 0 one conversion, *pHz conversions a second; or 5, each edge one scan of start ..
 * end with its oversampling, *pHz scans a second), the conversion clock at *pHz with
 * CTR_StartOutputFreq (stopped first while the board is configured; the rate it gives is written
 * back, clamped as there; null: 87, before anything is done, else guarded). The block is
 * written as given: with bit 0 of the trigger byte clear no clock starts and pHz is not read,
 * and nothing paces a board's conversions. A rate of 0, a negative one or NaN leaves the clock
 * stopped (0 answered: the ring runs, and no edge starts a conversion). A clock that cannot
 * start (13 for a rate below RootClock / 65535^2) ends the ring again and answers the clock's
 * status. *pConfigSize as for ADC_SetConfig (read direct, written guarded); pConfigBlock null:
 * 87, else guarded. 1349 on a board without the configuration block. */
VORTAQ_API uint32_t VORTAQ_CALL ADC_FullStartRing(uint32_t DeviceIndex, uint8_t* pConfigBlock, uint32_t* pConfigSize,
                                                  const char* CalFileName, double* pHz, uint32_t RingBufferSize,
                                                  uint32_t BlockSize);

#ifdef __cplusplus
}
#endif

#endif /* VORTAQ_H */
