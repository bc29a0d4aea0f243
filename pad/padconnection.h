#pragma once

#include <atomic>
#include <pthread.h>

#include <hidapi/hidapi.h>

// The pad connection: the time during which the signature pad is open. One per process, shared
// by the main thread (open, commands, close) and the reader thread (reads, the sign command and
// the request flags). There is no lock: every flag is an atomic used by single loads and stores.

// The open pad; valid from a successful TavoOpenDevice until TavoCloseDevice. Written only on the
// main thread, before the reader thread starts.
extern hid_device *handle;

extern std::atomic<bool> bClear;       // request to the reader: clear the canvas
extern std::atomic<bool> bSave;        // request to the reader: save the canvas
extern std::atomic<bool> bClose;       // request to the reader: the close command reached the pad
extern std::atomic<int> Register;      // stop request: 1 = the reader must stop
extern std::atomic<bool> Unsign_flage; // true = nothing drawn since the canvas was last reset
// True once a read of the open pad has failed: the pad was unplugged (or hidapi's transfers
// stopped), and this pad connection will never read again. Cleared by TavoOpenDevice.
extern std::atomic<bool> bPadGone;

// Opens the pad: the first enumerated entry with the build's vendor and product id on HID
// interface 1, non-blocking. 0 = open, -1 = not. Clears the request flags and the stop request
// whatever the outcome. Main thread.
int TavoOpenDevice();

// Sends the command report for cmd (1 sign, 2 resign, 3 complete, 4 close) as a feature report
// and, once the pad has taken it, sets the request flags that the command implies. Other codes
// send nothing and return 0. -1 when the pad did not take the report. Either thread; blocks up to
// the transfer's 1000 ms time-out.
int TavoSetCmdToDevice(int cmd);

// Records the reader thread of the pad connection that is open, so that TavoCloseDevice can wait
// for it. Main thread, after a successful TavoOpenDevice.
void TavoAttachReader(pthread_t reader);

// Sets the stop request, waits until the attached reader thread (if any) has returned, then
// closes the pad and the HID library. Always 0. Main thread.
int TavoCloseDevice();

// The pad's USB ids, constants of the build.
extern const unsigned short kPadVendorId;
extern const unsigned short kPadProductId;
