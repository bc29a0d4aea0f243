#include "web/protocol2page.h"

#include "capture/inkfeed.h"
#include "capture/padsession.h"
#include "pad/padconnection.h"
#include "pad/padfinding.h"
#include "web/penrecord.h"
#include "web/seal.h"

#include <QDebug>
#include <QDir>
#include <QUuid>

#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>

#include <chrono>

#include <unistd.h>

namespace {

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A new non-zero number for each page, so that entries a reader pushed for an earlier one are
// told apart.
uint32_t nextGeneration()
{
    static uint32_t last = 0;
    if (++last == 0)
        ++last;
    return last;
}

} // namespace

Protocol2Page::Protocol2Page(QWebSocket *s, PadSession &padSession, const QString &serviceVersion,
                             const DataSettings &settings, QObject *parent)
    : Protocol1Page(s, padSession, parent), version(serviceVersion), dataSettings(settings),
      feedGeneration(nextGeneration())
{
    InkFeed &feed = session.ink();
    InkEntry stale;
    while (feed.pop(stale)) {
    }
    session.attachFeed(feedGeneration);

    wake = new QSocketNotifier(feed.wakeFd(), QSocketNotifier::Read, this);
    connect(wake, &QSocketNotifier::activated, this, [this] {
        session.ink().takeWake();
        pump(false);
    });
    inkTimer = new QTimer(this);
    inkTimer->setSingleShot(true);
    inkTimer->setTimerType(Qt::PreciseTimer);
    connect(inkTimer, &QTimer::timeout, this, [this] { pump(false); });
    feed.arm();

    padAttached = session.padAttached();
    padTimer = new QTimer(this);
    padTimer->setInterval(kPadPollMs);
    connect(padTimer, &QTimer::timeout, this, &Protocol2Page::pollPad);
    padTimer->start();

    send(helloMessage({version, kPadVendorId, kPadProductId, padAttached}));
}

Protocol2Page::~Protocol2Page()
{
    leave();
}

void Protocol2Page::leave()
{
    session.detachFeed(feedGeneration);
    padTimer->stop();
    inkTimer->stop();
    wake->setEnabled(false);
}

void Protocol2Page::refuseBusy(QWebSocket *socket)
{
    socket->sendTextMessage(busyMessage());
    socket->close(QWebSocketProtocol::CloseCode(kBusyCloseCode), busyCloseReason());
}

void Protocol2Page::handleMessage(const QString &text)
{
    const Page2Message message = parsePage2Message(text);
    if (message.kind == Page2Message::NotProtocol2)
        Protocol1Page::handleMessage(text);
    else
        handlePage2Message(message);
}

void Protocol2Page::handlePage2Message(const Page2Message &message)
{
    switch (message.kind) {
    case Page2Message::Clear:
        if (!session.isOpen()) {
            // No canvas to clear: it is empty.
            pump(true);
            resetData();
            send(clearMessage());
            break;
        }
        // Answered once the reader has cleared it, so that every ink after the answer is on
        // the new canvas.
        ++clearsAsked;
        session.clearCanvas();
        break;
    case Page2Message::Bind:
        // For the signing that the next TavoStartSign begins, not the one going on: the strokes
        // of a signing are never bound to a document named after they began.
        pendingDocument = message.document;
        break;
    case Page2Message::Bad:
        send(badMessageError(message.typeName, message.problem));
        break;
    case Page2Message::Unknown:
        send(unknownMessageError(message.typeName));
        break;
    case Page2Message::NotProtocol2:
        break;
    }
}

void Protocol2Page::openFailed(const PadOpenResult &result)
{
    send(noPadMessage(padFailureReason(result.failure),
                      padFailureText(result, kPadVendorId, kPadProductId, userName(::getuid()))));
}

void Protocol2Page::signStarting()
{
    pump(true);
    signing = false;
    resetData();
    // A confirm of the start before whose image has not come yet is not this start's.
    haveSignData = false;
    signData.clear();
    startNs = steadyNs();
    startedAt = QDateTime::currentDateTimeUtc();
    signingDocument = pendingDocument;
    pendingDocument.clear();
    // Until the reader marks the new start, what it pushes belongs to the start before.
    signGeneration = 0;
}

void Protocol2Page::signStarted(uint32_t start)
{
    signGeneration = start;
}

void Protocol2Page::signStopping()
{
    pump(true);
    signing = false;
    signingDocument.clear();
    signGeneration = 0;
    resetData();
}

void Protocol2Page::beforeReply()
{
    pump(true);
}

void Protocol2Page::afterReply(PadEvent event)
{
    if (event == PadEvent::SignatureReady && haveSignData) {
        if (dataSettings.sealed())
            sendSealed();
        else
            send(signDataMessage(signData, signDropped));
    }
    if (event == PadEvent::SignatureReady || event == PadEvent::ConfirmedUnsigned) {
        haveSignData = false;
        signData.clear();
        signData.shrink_to_fit();
    }
}

void Protocol2Page::pump(bool force)
{
    InkFeed &feed = session.ink();
    for (;;) {
        InkEntry entry;
        while (feed.pop(entry))
            take(entry);
        if (!ink.empty()) {
            if (!force && sinceInk.isValid() &&
                sinceInk.nsecsElapsed() < qint64(kInkIntervalMs) * 1000000) {
                // Not armed: the timer pumps what comes meanwhile.
                if (!inkTimer->isActive())
                    inkTimer->start(int(kInkIntervalMs - sinceInk.nsecsElapsed() / 1000000));
                return;
            }
            sendInk();
        }
        inkTimer->stop();
        feed.arm();
        if (feed.empty())
            return;
    }
}

void Protocol2Page::take(const InkEntry &entry)
{
    if (!fed) {
        // Whatever a reader pushed before it turned the feed on for this page is another's.
        fed = entry.kind == InkEntry::Attached && uint32_t(entry.ns) == feedGeneration;
        return;
    }
    // The pen reports left out just before this entry were of the signing as it stood.
    if (signing)
        dataDropped += entry.lostBefore;
    switch (entry.kind) {
    case InkEntry::Attached:
        break;
    case InkEntry::Started:
        if (uint32_t(entry.ns) == signGeneration && signGeneration != 0) {
            signing = true;
            resetData();
        }
        break;
    case InkEntry::Pen: {
        if (!signing)
            break;
        const InkPoint point{entry.x, entry.y, entry.pressure, entry.ns - startNs};
        if (dataSettings.liveInk)
            ink.push_back(point);
        data.push_back(point);
        if (data.size() > kSignDataCap) {
            data.pop_front();
            ++dataDropped;
        }
        break;
    }
    case InkEntry::Cleared:
        if (signing)
            resetData();
        if (entry.reason == InkEntry::ByButton || entry.reason == InkEntry::ByPage) {
            sendInk();
            const int answers = entry.reason == InkEntry::ByPage ? clearsAsked : 1;
            if (entry.reason == InkEntry::ByPage)
                clearsAsked = 0;
            for (int i = 0; i < answers; ++i)
                send(clearMessage());
        }
        break;
    case InkEntry::Confirmed:
        if (signing) {
            signData.swap(data);
            signDropped = dataDropped;
            haveSignData = true;
            confirmedAt = QDateTime::currentDateTimeUtc();
            resetData();
        }
        break;
    }
}

void Protocol2Page::sendInk()
{
    if (ink.empty())
        return;
    send(inkMessage(ink));
    socket->flush();
    ink.clear();
    sinceInk.start();
}

void Protocol2Page::resetData()
{
    data.clear();
    dataDropped = 0;
}

void Protocol2Page::pollPad()
{
    const bool attached = session.padAttached();
    if (attached == padAttached)
        return;
    padAttached = attached;
    pump(true);
    send(padMessage(attached));
}

void Protocol2Page::setDataSettings(const DataSettings &settings)
{
    dataSettings = settings;
    // Ink handled and not sent yet goes no further once the live ink is off.
    if (!dataSettings.liveInk)
        ink.clear();
}

void Protocol2Page::sendSealed()
{
    if (dataSettings.held()) {
        qDebug().noquote() << "the pen data was not sealed, and not sent: the configuration file"
                           << dataSettings.holdReason;
        send(sealFailedError(QStringLiteral("the pen data was not sealed, so it was not sent: %1")
                                 .arg(sealHoldPageText(dataSettings))));
        return;
    }
    // The certificate's bytes as they were read with the configuration: no file is touched here.
    const SealCertificate certificate =
        QDir::isAbsolutePath(dataSettings.sealCertificate)
            ? inspectSealCertificateFile(dataSettings.certificate, dataSettings.sealCertificate,
                                         QDateTime::currentDateTimeUtc())
            : inspectSealCertificate(dataSettings.sealCertificate, QDateTime());
    QString why;
    if (!certificate.usable()) {
        why = certificate.problems.join(QStringLiteral("; "));
    } else {
        const PenRecordFacts facts{QUuid::createUuid().toString(QUuid::WithoutBraces),
                                   version,
                                   kPadVendorId,
                                   kPadProductId,
                                   session.padSerial(),
                                   signingDocument,
                                   startedAt,
                                   confirmedAt,
                                   session.lastImage()};
        QByteArray record = penRecordJson(facts, signData, signDropped);
        const SealOutcome seal = sealForCertificate(record, certificate.pem);
        record.fill('\0');
        if (seal.ok()) {
            send(sealedMessage(seal.bytes));
            return;
        }
        why = seal.error;
    }
    qDebug().noquote() << "the pen data was not sealed, and not sent:" << why;
    // Where the deployer keeps the certificate is the log's and --check's to say, not a page's.
    send(sealFailedError(QStringLiteral("the pen data was not sealed, so it was not sent: %1")
                             .arg(sealTextForPage(why, dataSettings.sealCertificate))));
}
