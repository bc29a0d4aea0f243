#pragma once

#include <QMetaType>

// What the reader thread tells the main thread about the pad's buttons. The values are the codes
// the pad events have always had.
enum class PadEvent {
    Confirmed = 0,         // the confirm button; the image of the signature follows
    SignatureReady = 1,    // the image of the signature drawn since the last reset
    ConfirmedUnsigned = 2, // after Confirmed, when nothing had been drawn (the pad was asked to
                           // sign again)
    Cancelled = 3,         // the cancel button
};
Q_DECLARE_METATYPE(PadEvent)

// "confirm", "signature", "unsigned confirm", "cancel": for the log.
const char *padEventName(PadEvent event);
