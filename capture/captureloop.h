#pragma once

#include <QString>

#include <atomic>
#include <functional>

// Where the first save of the process put the signature image: the executable's directory
// followed by "/sign.png". Empty until then. Reader thread only.
extern QString g_strSignPath;

// Whether the last save of the canvas failed to write the image file. Set by the reader thread
// before it raises the confirm event; read on the main thread when the image is sent.
extern std::atomic<bool> bSaveFailed;

// How long one pass waits for the next report. Requests and the stop request are served between
// two waits, so this bounds how long they wait.
constexpr int kReadWaitMs = 5;

// The body of the reader thread: reads the open pad's reports and draws them, serves the request
// flags, acts on the clear, confirm and cancel buttons and raises pad events through `raise`
// (which must return at once), until the stop request is set. Runs on the calling thread and
// never waits for the main thread.
void runCaptureLoop(const std::function<void(int)> &raise);
