#pragma once

// The log lines that are kept word for word, blanks and all: peers' and administrators' scripts
// read them in the service's output ("Chatserver listening on port 12349", " web  login", "OK"
// at each confirm, ...), so a change of one is a change of what those scripts see. Each part of
// the service writes its own from here (this library is below all of them); what follows a
// line's text, a port or a path, is qDebug()'s, one blank after the text. Other log lines are
// free to change.
namespace keptline {
// hid_init failed (openPad).
constexpr char initFailed[] = "Init failed";
// No pad with the two ids and interface 1, or it could not be opened (openPad): two blanks.
constexpr char openFailed[] = "Open  failed";
// The result of opening the pad for a page's first message, followed by 0 or -1 (PadSession).
constexpr char openResult[] = "ret =";
// After "ret = -1" (PadSession).
constexpr char pageOpenFailed[] = "open failed";
// The signer confirmed, before the image is saved (the reader thread).
constexpr char confirmed[] = "OK";
// The server listens, followed by its port (ChatServer).
constexpr char listening[] = "Chatserver listening on port";
// A page became the active one (ChatServer): one blank before web, two after it.
constexpr char pageLogin[] = " web  login";
// The active page asked to close (Protocol1Page).
constexpr char closeSocket[] = "TavoCloseSocket";
// Before the signature image is sent, followed by the image file's path, quoted (Protocol1Page).
constexpr char imagePath[] = "Path=";
} // namespace keptline
