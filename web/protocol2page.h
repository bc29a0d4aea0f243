#pragma once

#include "web/dataconfig.h"
#include "web/protocol1page.h"
#include "web/protocol2.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <deque>
#include <vector>

struct InkEntry;
class QSocketNotifier;
class QTimer;
class QWebSocket;

// The active page when it speaks protocol 2: the first protocol, and what only protocol 2 sends
// and answers. The server creates it when such a page becomes the active page and deletes it
// when the page stops being active. Main thread.
//
// While it lives, the reader hands it every pen report and canvas clear of its signing through
// the session's ink feed (capture/inkfeed.h); it sends the ink in batches (at most one PadxInk
// every kInkIntervalMs, the first report of a pause at once), keeps the signature's data for
// PadxSignData, and tells the page when the pad comes and goes.
//
// With a seal certificate in its data settings the pen data of a confirm goes sealed for it
// (PadxSealed: web/seal.h, the record of web/penrecord.h) and never in the clear; without the
// live ink the page gets no PadxInk. A PadxBind names the document that the record of each
// confirm of the next signing is bound to.
class Protocol2Page : public Protocol1Page
{
    Q_OBJECT

public:
    static constexpr int kInkIntervalMs = 8;
    // An hour of reports at the pad's 200 reports a second; past it the oldest are left out of
    // the data.
    static constexpr size_t kSignDataCap = 3600 * 200;
    static constexpr int kPadPollMs = 500;

    // Sends PadxHello at once.
    Protocol2Page(QWebSocket *socket, PadSession &session, const QString &version,
                  const DataSettings &data = DataSettings(), QObject *parent = nullptr);
    ~Protocol2Page() override;

    // A protocol-2 page that came while another page was active: PadxBusy, then close 4001.
    static void refuseBusy(QWebSocket *socket);

    // Protocol 2's own messages; every other text as the first protocol reads it.
    void handleMessage(const QString &message) override;
    void leave() override;
    // Holds from the next report and the next confirm on; with the live ink off, ink not sent
    // yet is dropped.
    void setDataSettings(const DataSettings &settings);

protected:
    // The pad could not be opened: PadxError, with the reason the open found, instead of a box.
    void openFailed(const PadOpenResult &result) override;
    void signStarting() override;
    void signStarted(uint32_t start) override;
    // Each TavoStartSign begins the signing's data and image anew.
    bool restartsOnStart() const override { return true; }
    void signStopping() override;
    // The ink handled before a reply goes first, the signature's data right after the image.
    void beforeReply() override;
    void afterReply(PadEvent event) override;

private:
    void handlePage2Message(const Page2Message &message);
    void pump(bool force);
    void take(const InkEntry &entry);
    void sendInk();
    void resetData();
    void pollPad();
    // The confirm's pen data, sealed; or why it could not be, and nothing of the data.
    void sendSealed();
    QString version;
    DataSettings dataSettings;
    QString pendingDocument; // bound by the page for the next signing
    QString signingDocument; // the signing's
    QDateTime startedAt, confirmedAt;
    QSocketNotifier *wake;
    QTimer *inkTimer;
    QTimer *padTimer;
    QElapsedTimer sinceInk;
    uint32_t feedGeneration;
    uint32_t signGeneration = 0; // the start of the page's signing; 0 while none
    bool fed = false;            // the reader has turned the feed on for this page
    bool signing = false;        // the reader has started this page's signing
    int64_t startNs = 0;         // steady clock at the TavoStartSign
    int clearsAsked = 0;
    bool padAttached;
    std::vector<InkPoint> ink; // handled, not sent yet
    std::deque<InkPoint> data; // since the last clear
    quint64 dataDropped = 0;
    std::deque<InkPoint> signData; // the data at the last confirm, until its image reply
    quint64 signDropped = 0;
    bool haveSignData = false;
};
