// Arbitrary sequences of input reports and request flags through the reader's report handling:
// report decoding, the button search, the mapping and the drawing. No device and no file: the
// hooks stand in for the pad and for saving.
//
// Input: records of [length][control][length bytes of report]. Bits 0-2 of control set the
// clear, save and close requests before the pass; bit 3 adds 256 to the length (a read gives at
// most 256 bytes, the whole buffer); bit 7 makes the pass a failed read.

#include "capture/capturesession.h"
#include "pad/padconnection.h"

#include <cstdlib>
#include <cstring>

namespace {

int lastEvent = -1;
PadRequests requests;

// Confirm raises 0 and then 1 or 2, cancel raises 3: nothing else may come out.
void raise(PadEvent event, uint32_t, const QByteArray &)
{
    const int code = int(event);
    const bool follows = lastEvent == 0;
    if ((code == 1 || code == 2) != follows || code < 0 || code > 3)
        std::abort();
    lastEvent = code;
}

// One session for the whole run, as one reader thread serves a whole pad connection: a canvas
// per input would cost more than the reports themselves.
CaptureSession &session()
{
    // Within a signing, where the reports draw and the buttons act.
    requests.signing.store(1);
    static CaptureSession s(requests, {raise,
                                       [](SignatureCanvas &canvas) {
                                           // As a save does: the painter ends; the caller
                                           // begins it again.
                                           canvas.end();
                                           return QByteArray();
                                       },
                                       [](uint32_t) {},
                                       nullptr,
                                       {},
                                       {}});
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CaptureSession &session = ::session();
    lastEvent = -1;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = data[at] + ((data[at + 1] & 8) ? 256 : 0);
        const uint8_t control = data[at + 1];
        at += 2;
        const size_t available = std::min(length, size - at);
        requests.bClear.store(control & 1);
        requests.bSave.store(control & 2);
        requests.bClose.store(control & 4);
        session.serveRequests();
        std::memcpy(session.buffer(), data + at, std::min<size_t>(available, kReadLength));
        const size_t read = std::min<size_t>(available, kReadLength);
        session.handleRead(control & 0x80 ? -1 : int(read));
        at += available;
    }
    const QImage &image = session.canvas().image();
    if (image.width() != 800 || image.height() != 420 || !image.hasAlphaChannel())
        std::abort();
    return 0;
}
