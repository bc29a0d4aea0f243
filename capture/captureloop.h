#pragma once

#include "capture/capturesession.h"

#include <QByteArray>
#include <QString>

class SignatureCanvas;

// The reader's save: ends the painter, encodes the canvas as PNG once and writes exactly those
// bytes to the signature image file at path (filled first, when empty, with the executable's
// directory followed by "/sign.png"). Returns the bytes written: what the page is sent. Empty
// when the file could not be written, so that a page never gets a signature other than the one
// the file holds. The caller begins the painter again. Reader thread.
QByteArray saveCanvas(SignatureCanvas &canvas, QString &path);

// Writes bytes as the whole content of the file at path, so that nobody ever reads a half-written
// file: into a new file beside it, then renamed over it. The file has mode kImageFileMode
// (0600, this user only) whatever the umask and the old file's mode. Where no new file may be
// created in that directory but the file itself may be written, it is written in place instead,
// if it is this user's own (another user's file cannot be closed to its owner). False when the
// file could not be written, or is there and may not be written; whatever was there before then
// stays as it was. Does not wait for the disk.
constexpr unsigned kImageFileMode = 0600;
bool writeImageFile(const QString &path, const QByteArray &bytes);

// How long one pass waits for the next report. A report wakes the wait at once, so reading stays
// as fast as the pad sends. The request flags are served as soon as a wait returns, before the
// report that ended it, so a longer wait changes when they are served but never their order with
// the reports. With nothing to do the wait doubles from the shortest to the longest; a report or a
// request shortens it again. The longest wait bounds how long a request and the stop request
// wait, and with it how often an idle reader wakes.
constexpr int kReadWaitMinMs = 5;
constexpr int kReadWaitMaxMs = 50;
constexpr int nextReadWait(int waitMs, bool active)
{
    return active ? kReadWaitMinMs : (waitMs * 2 < kReadWaitMaxMs ? waitMs * 2 : kReadWaitMaxMs);
}

// Reads and drops the reports hidapi has queued, without waiting: at a boundary (a start or a
// page's clear; capturesession.h) every report that reached the host before it. hidapi
// queues some 30 at most, so after kDrainMax reads what still comes arrived during the drain,
// and the drain stops even while the pad floods. Returns how many it dropped.
constexpr int kDrainMax = 128;
int drainReports(hid_device *handle);

// The body of the reader thread: reads the open pad's reports and draws them, serves the requests,
// acts on the clear, confirm and cancel buttons and raises pad events through the hooks, until
// the stop request is set. Sets bPadGone once a read fails. Runs on the calling thread and never
// waits for the main thread; handle and requests outlive it.
void runCaptureLoop(hid_device *handle, PadRequests &requests, CaptureSession::Hooks hooks);
