/*
 * Puts up warning boxes, at most one of each kind at a time. show() picks the texts and the flag
 * of the kind, sets the flag and queues the box on the event loop. The queued call clears the flag
 * once the box is closed.
 */
#include "app/desktopboxes.h"

#include "web/pagelog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPointer>

DesktopBoxes::DesktopBoxes(QObject *parent) : QObject(parent), log(new PageLog(this)) {}

void DesktopBoxes::show(DesktopBox box)
{
    // The texts keep the translation context they have always had.
    const QString title = box == DesktopBox::Refused
                              ? QCoreApplication::translate("ChatServer", "重复连接！")
                              : QCoreApplication::translate("ChatServer", "提示");
    const QString text = box == DesktopBox::Refused
                             ? QCoreApplication::translate("ChatServer", "已有网页连接,请刷新网页！")
                             : QCoreApplication::translate("ChatServer", "设备打开失败！");
    bool &up = box == DesktopBox::Refused ? refusedUp : openFailedUp;
    if (up) {
        // Anyone can make this come again and again.
        log->repeatable(QStringLiteral("a box \"%1\" is already open; no further one").arg(title));
        return;
    }
    // Set now, not when the box opens, so a second call before the queued one runs is turned away
    // too.
    up = true;
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<DesktopBoxes>(this), box, title, text] {
            QMessageBox::warning(nullptr, title, text, QMessageBox::Ok, QMessageBox::NoButton);
            // This object may have been destroyed while the box was open.
            if (self)
                (box == DesktopBox::Refused ? self->refusedUp : self->openFailedUp) = false;
        },
        Qt::QueuedConnection);
}
