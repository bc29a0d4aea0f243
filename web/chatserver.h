#pragma once

#include <QList>
#include <QObject>

class QWebSocket;
class QWebSocketServer;

// The WebSocket server through which one page at a time drives the pad. Lives on the main
// thread; every slot runs there.
class ChatServer : public QObject
{
    Q_OBJECT

public:
    // Starts listening on every address at once; reports nothing if it cannot.
    explicit ChatServer(quint16 port, QObject *parent = nullptr);
    ~ChatServer() override;

    using ReaderEntry = void *(*)(void *);
    // The body of the reader thread started after the pad has been opened.
    void setReaderEntry(ReaderEntry entry) { readerEntry = entry; }

signals:
    void closed();

public slots:
    // A pad event from the reader thread, delivered here queued: the reply to the page.
    void on_reciveCmd(int);

private slots:
    void onNewConnection();
    void processTextMessage(QString message);
    void socketDisconnected();

private:
    // Shows a modal warning box with an Ok button. Its nested event loop may deliver a socket's
    // disconnect; sockets let go meanwhile are deleted only once the outermost box has closed,
    // since one of them may still be inside its own message notification below the box.
    void warn(const QString &title, const QString &text);
    void release(QWebSocket *socket);
    void closeClient();

    QWebSocket *client;
    QWebSocketServer *webSocketServer;
    bool connected = false;
    ReaderEntry readerEntry = nullptr;
    int openBoxes = 0;
    QList<QWebSocket *> releasedDuringBox;
};
