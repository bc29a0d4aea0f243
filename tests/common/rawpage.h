#pragma once

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include "tests/common/maskedframe.h"

// A WebSocket client written out by hand, for what a well-behaved client library never sends:
// frames of any length announced in their header, and messages streamed frame by frame without
// the whole message in memory. Frames carry the mask key 0, so the payload goes as it is.
class RawPage
{
public:
    enum Opcode : quint8 { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9 };

    // Connects, sends the opening handshake for the path with the given header lines (each
    // ending in \r\n) added, and waits for its answer; true when it was 101.
    bool open(quint16 port, const QByteArray &headers = QByteArray(), int timeoutMs = 5000,
              const QByteArray &path = "/")
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n" +
                     headers + "\r\n");
        if (!QTest::qWaitFor([this] { return readSome().contains("\r\n\r\n"); }, timeoutMs))
            return false;
        const int end = received.indexOf("\r\n\r\n") + 4;
        const bool upgraded = received.startsWith("HTTP/1.1 101");
        received.remove(0, end);
        return upgraded;
    }

    // The header of one client frame whose payload has the given length.
    static QByteArray frameHeader(Opcode opcode, bool final, quint64 length)
    {
        return maskedframe::head(quint8((final ? 0x80 : 0x00) | opcode), length) +
               QByteArray(4, '\0'); // mask key 0
    }

    void writeFrame(Opcode opcode, bool final, const QByteArray &payload)
    {
        socket.write(frameHeader(opcode, final, quint64(payload.size())) + payload);
    }

    // Sends one message of totalBytes in frames of frameBytes (one frame when frameBytes is
    // totalBytes), never more than a few frames ahead of what the kernel has taken, until all
    // is sent or the service has closed the connection. Returns the bytes of payload written.
    qint64 stream(Opcode opcode, qint64 totalBytes, qint64 frameBytes, int timeoutMs)
    {
        const QByteArray chunk(int(qMin<qint64>(frameBytes, 1 << 20)), 'x');
        qint64 sent = 0;
        qint64 frameLeft = 0; // payload still due in the current frame
        QElapsedTimer timer;
        timer.start();
        while (sent < totalBytes && socket.state() == QAbstractSocket::ConnectedState &&
               timer.elapsed() < timeoutMs) {
            // The event loop runs meanwhile, so a server in this process reads on.
            if (socket.bytesToWrite() > 4 * chunk.size()) {
                (void)QTest::qWaitFor(
                    [this, &chunk] { return socket.bytesToWrite() <= chunk.size(); }, 100);
                readSome();
                continue;
            }
            if (frameLeft == 0) {
                frameLeft = qMin(frameBytes, totalBytes - sent);
                socket.write(frameHeader(sent == 0 ? opcode : Continuation,
                                         sent + frameLeft == totalBytes, quint64(frameLeft)));
            }
            const qint64 part = qMin(qint64(chunk.size()), frameLeft);
            socket.write(chunk.constData(), part);
            sent += part;
            frameLeft -= part;
        }
        socket.flush();
        return sent;
    }

    // Waits until the service has closed the connection; true when it did within timeoutMs.
    bool waitForClosed(int timeoutMs)
    {
        return QTest::qWaitFor(
            [this] {
                readSome();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
    }

    // The close code of the close frame the service sent first, or -1 when none came (the
    // connection may be reset instead when the service closes while the client still writes).
    int closeCode() const
    {
        if (received.size() < 4 || quint8(received[0]) != 0x88)
            return -1;
        return qFromBigEndian<quint16>(received.constData() + 2);
    }

    // The reason in that close frame.
    QString closeReason() const
    {
        if (closeCode() < 0)
            return QString();
        return QString::fromUtf8(received.mid(4, (quint8(received[1]) & 0x7f) - 2));
    }

    QTcpSocket socket;
    QByteArray received; // what came after the handshake's answer

    // Adds what has arrived to received.
    const QByteArray &readSome()
    {
        received += socket.readAll();
        return received;
    }
};
