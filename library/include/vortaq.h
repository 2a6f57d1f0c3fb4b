/* VORTAQ: host library for the USB data-acquisition and digital/analog I/O boards.
 *
 * A flat C interface. Every function names a board by a device index and returns a status:
 * 0 for success, otherwise a Windows error number with the meaning listed below. Buffers
 * belong to the caller; the library keeps no caller pointer past a call unless a stream or
 * ring is defined to own it.
 *
 * Each function is also exported as _Name (same entry) and, for Visual Basic and other
 * stdcall callers, as VBName (a stdcall forwarder; identical results).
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

/* 0..31 name a slot of the device table; these two select a bound board. */
#define VORTAQ_FIRST_DEVICE_INDEX 0xFFFFFFFEu /* the lowest bound slot */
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
#define VORTAQ_ERROR_OPERATION_ABORTED 995u     /* a bulk acquisition was aborted */
#define VORTAQ_ERROR_NOACCESS 998u              /* a caller's buffer cannot be read or written */
#define VORTAQ_ERROR_NO_DATA_DETECTED 1104u     /* no pulse width measured since the last read */
#define VORTAQ_ERROR_BAD_TOKEN_TYPE 1349u       /* the board lacks the feature */
#define VORTAQ_ERROR_INTERNAL_ERROR 1359u       /* an unexpected fault inside the function */
#define VORTAQ_ERROR_INVALID_INDEX 1413u        /* a device index out of range */
#define VORTAQ_ERROR_TIMEOUT 1460u              /* a wait or trigger ran out of time */
#define VORTAQ_ERROR_DEVICE_REMOVED 1617u       /* the board is gone; the slot is marked removed */
#define VORTAQ_ERROR_INVALID_USER_BUFFER 1784u  /* a buffer or ring size the acquisition cannot use */

/* ---- device table -------------------------------------------------------------------- */

/* Unbinds a slot and closes its handles. 6 for a slot that never held a board; 0 for a
 * removed slot, which becomes empty. Close a slot's streams and acquisitions first. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_CloseDevice(uint32_t DeviceIndex);

/* ---- raw transport ------------------------------------------------------------------- */

/* Vendor control read: *pDataSize bytes wanted (at most 65535), returns the bytes received
 * (possibly fewer). */
VORTAQ_API uint32_t VORTAQ_CALL GenericVendorRead(uint32_t DeviceIndex, uint8_t Request,
                                                  uint16_t Value, uint16_t Index,
                                                  uint32_t* pDataSize, void* pData);
/* Vendor control write of DataSize bytes (at most 65535). */
VORTAQ_API uint32_t VORTAQ_CALL GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request,
                                                   uint16_t Value, uint16_t Index,
                                                   uint32_t DataSize, void* pData);
/* Bulk transfers on a pipe (endpoint address in the low 8 bits of PipeID). */
VORTAQ_API uint32_t VORTAQ_CALL QEX_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID,
                                                  void* pData, uint32_t DataSize,
                                                  uint32_t* pBytesRead);
VORTAQ_API uint32_t VORTAQ_CALL QEX_GenericBulkOut(uint32_t DeviceIndex, uint32_t PipeID,
                                                   void* pData, uint32_t DataSize,
                                                   uint32_t* pBytesWritten);

/* ---- device list ---------------------------------------------------------------------- */

/* ---- board memories ------------------------------------------------------------------- */

/* ---- firmware download ---------------------------------------------------------------- */

/* ---- digital I/O ---------------------------------------------------------------------- */

/* Blocks: outputs DIOBytes bytes, directions (DIOConfigBits+7)/8 bytes, tristates
 * (Tristates+7)/8 bytes; line i is bit i%8 of byte i/8. The host keeps an image of the outputs:
 * every output write changes it and sends it whole. All answer 1349 on a board without the
 * feature, before any argument check. */

/* Directions, outputs and the tristate flag (sign-extended into wValue). 87: a null pointer. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Configure(uint32_t DeviceIndex, uint8_t bTristate, void* pOutMask,
                                              void* pData);
/* Directions, outputs and the tristate bits. 87: a null pointer. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigureEx(uint32_t DeviceIndex, void* pOutMask, void* pData,
                                                void* pTristateMask);
/* Reads back the direction and tristate blocks. 87: a null pointer; 38: a short reply (the
 * blocks are left as they were, as on any failure). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigurationQuery(uint32_t DeviceIndex, void* pOutMask,
                                                       void* pTristateMask);
/* Changes only the bits under each change mask; any pointer may be null (values alone: all bits
 * change; neither: directions and outputs unchanged, tristates cleared). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigureMasked(uint32_t DeviceIndex, void* pOutMask,
                                                    void* pOutMaskMask, void* pData, void* pDataMask,
                                                    void* pTristates, void* pTristatesMask);
/* Sets (bValue non-zero) or clears one output line. 487: a bit outside the board. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Write1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t bValue);
/* Writes one output byte. 487: a byte outside the board. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Write8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t Value);
/* Writes all output bytes. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_WriteAll(uint32_t DeviceIndex, void* pData);
/* Reads one line: *pBit = 0 or 1. 487: a bit outside the board; 38: a short reply. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Read1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t* pBit);
/* Reads one byte of lines. 487: a byte outside the board; 38: a short reply. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_Read8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t* pByte);
/* Reads all bytes of lines. 998: the buffer cannot be written; 38: a short reply. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_ReadAll(uint32_t DeviceIndex, void* pData);
/* Writes an SPI register (Address, Reg). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_SPI_Write(uint32_t DeviceIndex, uint8_t Address, uint8_t Reg,
                                              uint8_t Value);
/* Reads an SPI register. 38: a short reply. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_SPI_Read(uint32_t DeviceIndex, uint8_t Address, uint8_t Reg,
                                             uint8_t* pValue);
/* Writes all digital outputs (pDIOData) and all immediate analog outputs (pDACData, one 16-bit
 * count each) in one request. 1349 also on a board without immediate analog outputs or whose
 * analog output runs over the digital stream. */
VORTAQ_API uint32_t VORTAQ_CALL DACDIO_WriteAll(uint32_t DeviceIndex, uint16_t* pDACData, void* pDIOData);

/* ---- digital streaming, stream clock and FIFO control --------------------------------- */

/* Opens the digital stream for reading (bIsRead non-zero) or writing. 4: already open. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamOpen(uint32_t DeviceIndex, uint32_t bIsRead);
/* Closes the digital stream (nothing is sent). 2: not open. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamClose(uint32_t DeviceIndex);
/* Moves a frame of 16-bit points over the open stream in chunks of the streaming block size;
 * *pBytesTransferred gets the bytes moved (0 first). 2: not open; 87: no points, or more than
 * 0x7FFFFFFF (a byte count the 32-bit count cannot hold); 38: a chunk before the last came back
 * short. A short last chunk answers 0 with fewer bytes counted: call again with the rest. */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamFrame(uint32_t DeviceIndex, uint32_t FramePoints,
                                                uint16_t* pFrameData, uint32_t* pBytesTransferred);
/* Sets the stream's read and write clocks (Hz, up to 40 MHz; 0 stops a clock) and writes back the
 * frequencies made. 87: a negative or not finite frequency (nothing written back or sent). */
VORTAQ_API uint32_t VORTAQ_CALL DIO_StreamSetClocks(uint32_t DeviceIndex, double* pReadClockHz,
                                                    double* pWriteClockHz);
/* Clears the board's FIFO; Method 0, 1, 5 or 86 (87 for any other). */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_ClearFIFO(uint32_t DeviceIndex, uint32_t Method);
/* Reads the board's 32-bit stream status word. 38: a short reply. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_GetStreamStatus(uint32_t DeviceIndex, uint32_t* pStatus);
/* Sets the chunk size of long bulk transfers (points on the digital stream, bytes for bulk
 * analog reads), rounded up to whole 512-byte packets; 0x7C00 again after the next open.
 * 87: 0 or above 0x1F00000. */
VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_SetStreamingBlockSize(uint32_t DeviceIndex, uint32_t BlockSize);

/* ---- counter/timers ------------------------------------------------------------------- */

/* ---- pulse-width measurement ---------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* VORTAQ_H */
