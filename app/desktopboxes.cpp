#include "app/desktopboxes.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPointer>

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
        qDebug() << "a box" << title << "is already open; no further one";
        return;
    }
    up = true;
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<DesktopBoxes>(this), box, title, text] {
            QMessageBox::warning(nullptr, title, text, QMessageBox::Ok, QMessageBox::NoButton);
            if (self)
                (box == DesktopBox::Refused ? self->refusedUp : self->openFailedUp) = false;
        },
        Qt::QueuedConnection);
}
