#pragma once

#include "capture/padevent.h"
#include "web/config.h"
#include "web/pageprotocol.h"

#include <QObject>
#include <QStringList>
#include <QVector>

class PadSession;
class PageListener;
class PageLog;
class QHostAddress;
class QTcpSocket;

// A close code and reason a page's connection can end with.
struct PageClose
{
    int code;
    const char *reason;
};
// The server's own: the service stops, its session went to the back, the page's origin is not
// allowed, one connection too many.
constexpr PageClose kCloseGoingAway{1001, "going away"};
constexpr PageClose kCloseSessionNotActive{1001, "session not active"};
constexpr PageClose kCloseOriginNotAllowed{1008, "origin not allowed"};
constexpr PageClose kCloseTooManyConnections{1013, "too many connections"};
// Every close code and reason a page can get from this service, its pages' protocols and Qt's
// bounds included (1009, whose reason is Qt's: listed empty). docs/protocol.md lists each.
QVector<PageClose> pageCloses();
class QTimer;
class QWebSocket;
class QWebSocketServer;

// The WebSocket server through which one page at a time drives the pad. It owns the pad session,
// and hands the active page (in the protocol it asked for) its messages and the pad events of
// its signing. When the active page goes, by whatever way, its signing ends before another page
// can become active. Lives on the main thread; every slot runs there.
class ChatServer : public QObject
{
    Q_OBJECT

public:
    // Starts listening at once, on 127.0.0.1 and ::1 only: the kernel refuses every other
    // host before the server sees it. Where ::1 does not exist (IPv6 off) it serves 127.0.0.1
    // and says so. An address it cannot listen on (the port is held by another program, or by
    // another user's padx42) is logged with the reason and tried again every
    // listenRetryInterval(), so the server takes over once the port is free.
    // With TakesPassedSockets it listens on nothing: the system's port keeper holds the port and
    // passes this user's connections in (takeConnection).
    enum PortMode { ListensItself, TakesPassedSockets };
    explicit ChatServer(quint16 port, QObject *parent = nullptr, PortMode mode = ListensItself);
    ~ChatServer() override;

    static constexpr int kListenRetryMs = 3000;
    void setListenRetryInterval(int ms);
    int listenRetryInterval() const;
    // True once every address it serves is listening.
    bool isListening() const;
    // Switches between listening itself and taking passed sockets; from listening, the servers
    // stop listening at once (pages connected already stay).
    void setPortMode(PortMode mode);
    PortMode portMode() const { return portModeNow; }
    // A connected TCP socket of a page, passed by the port keeper: it goes through the same
    // admission as one this server accepted (every bound, the peer and origin checks). Takes the
    // descriptor; closes it while not serving.
    void takeConnection(qintptr descriptor);

    // The web pages that may connect (see isOriginAllowed); the build's PADX42_ALLOWED_ORIGINS
    // until set. A page from another origin is closed right after the opening handshake with
    // close code 1008 and reason "origin not allowed". A connection without an Origin header
    // comes from a local program, not a web page, and is served either way. A new policy holds
    // for the pages that connect after it; a page connected already keeps its connection.
    void setOriginPolicy(const OriginPolicy &policy) { originPolicy = policy; }
    // What becomes of the pen data ([data] of the file): for protocol-2 pages, the active one
    // from its next report and confirm on.
    void setDataSettings(const DataSettings &settings);

    // What one connection may send at once, for every connection the server accepts (the
    // active page of either protocol; a refused page is not read, see RefusedHold): a frame and
    // a message of at most 2 MiB each.
    // The commands are a few dozen bytes; the bound keeps a hostile page from making the
    // service hold gigabytes (Qt's own limit is about 2 GiB, held as UTF-16). A connection
    // that sends more is closed with close code 1009 and a debug line; nothing else changes.
    static constexpr quint64 kMaxIncomingBytes = 2 * 1024 * 1024;
    // Connections held at once, the active page's and refused ones: each may hold a message up
    // to the bound above, so this bounds them all. One beyond is closed right after its
    // handshake with close code 1013 ("try again later") and reason "too many connections".
    static constexpr int kMaxConnections = 24;
    // What a connection may send before its opening handshake is answered. Qt takes some 800 KiB
    // for up to its handshake time-out (10 s), from any number of connections at once; a
    // browser's handshake is a few hundred bytes. A longer one is never answered.
    static constexpr qint64 kMaxHandshakeBytes = 64 * 1024;
    // What the service may hold unsent for one connection, beyond what the kernel holds: a peer
    // that goes on sending (pings, each answered by a pong, or commands with a reply) but reads
    // nothing would make it grow without end. A browser reads all it is sent; a connection
    // over this is dropped, with a debug line.
    static constexpr qint64 kMaxUnsentBytes = 8 * 1024 * 1024;

    // The pad session the pages drive.
    PadSession *padSession() const { return session; }

signals:
    void closed();
    // A box on the desktop for the signer (app/ shows it): a page of the first protocol came
    // while another was active, or the pad could not be opened for it.
    void boxWanted(DesktopBox box);
    // A page became the active page, speaking protocol; or none is (ActiveProtocol::None).
    void activePageChanged(ActiveProtocol protocol);

public slots:
    // A pad event of the active page's signing, from the pad session: the reply to the page.
    void on_reciveCmd(PadEvent event);
    // While not serving (this user's login session is not the one in front) the server does not
    // listen, and the pad and every page are closed (close code 1001, reason "session not
    // active"): the port and the pad are left to the session in front. Serving again, it listens
    // as at start.
    void setServing(bool serve);
    // The service is about to end: it stops listening, tells the pad to stop and closes it, and
    // closes every page (close code 1001, reason "going away"), each close frame handed to the
    // kernel before this returns.
    void shutDown();

private slots:
    void onNewConnection();
    void processTextMessage(QString message);
    void socketDisconnected();

private:
    // The active page is no longer active: its signing ends and what its protocol holds for it
    // goes, before any other page can become active.
    void endActivePage();
    // Stops listening, closes the pad and every connection with that close code and reason.
    void closeEverything(const PageClose &how);
    // Applies the bounds above to a socket just handed over, before any frame of it is read;
    // false when it is one connection too many and has been closed.
    bool admit(QWebSocket *socket);
    // Bounds what each connection of server reads while its handshake is pending, and what it
    // may leave unsent.
    void boundSockets(QWebSocketServer *server);
    // On a machine shared by several users every one of them reaches the loopback: a connection
    // from a program of another user than this service's (root's aside), or of a user that cannot
    // be found, is closed right after the handshake with close code 1008 and reason
    // kOtherUserCloseReason, before it can become the active client or put up a box. True when
    // it was refused.
    bool refuseOtherUser(QWebSocket *socket);
    // Called on start and by the retry timer: listens on each address not listening yet.
    void listenAll();
    bool listenOn(PageListener *listener, const QHostAddress &address, QString &reported);
    void closeListeners();
    // A page's TCP connection joins server's path, as if server had accepted it: a child of its
    // QTcpServer, announced by that one's newConnection (so that the watchers on it take it up),
    // then handed to server for the handshake.
    void joinServer(QWebSocketServer *server, QTcpSocket *socket);

    QWebSocket *client;
    PageProtocol *page = nullptr; // the active page's protocol; set while client is
    PadSession *session;
    QWebSocketServer *webSocketServer;  // 127.0.0.1
    QWebSocketServer *webSocketServer6; // ::1; null where this machine has no ::1
    // What listens on each address, for its server: the servers themselves never listen.
    PageListener *listener4;
    PageListener *listener6 = nullptr;
    QTimer *listenRetry;
    quint16 serverPort;
    QString reported4, reported6; // the last failure logged for each address
    bool serving = true;
    PortMode portModeNow = ListensItself;
    OriginPolicy originPolicy = builtInOriginPolicy();
    DataSettings dataSettings;
    int heldConnections = 0;    // admitted and not yet disconnected
    PageLog *pageLog = nullptr; // what pages' messages write to the log
};
