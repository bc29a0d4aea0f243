#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>

// Watches for modal message boxes, as a person at the desktop would see them: records each box's
// title and text once and presses its Ok button.
//
// A box runs its own event loop, so a test function that waits while a box is up does not go on
// until the box has closed. Whatever must happen while a box is up therefore runs in a step given
// to whileOpen(): it is called from the box's loop on every poll, and the boxes are closed once it
// returns true. A step that has not returned true after kStepLimitMs fails the test function and
// the boxes are closed all the same, so that a fault fails within seconds instead of holding the
// test in a box's loop until its time-out.
class BoxWatcher : public QObject
{
public:
    static constexpr int kStepLimitMs = 10000;

    explicit BoxWatcher(QObject *parent = nullptr) : QObject(parent)
    {
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start(5);
    }

    void whileOpen(std::function<bool()> step) { pending = std::move(step); }

    // Presses Ok on every box that is open now.
    void closeAll()
    {
        for (QMessageBox *box : openBoxes()) {
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        }
    }

    QList<QMessageBox *> openBoxes() const
    {
        QList<QMessageBox *> open;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                open.append(box);
        return open;
    }

    // "title|text" of every box seen so far, in the order they appeared.
    QStringList seen() const { return boxes; }
    void clear() { boxes.clear(); }

private:
    void poll()
    {
        for (QMessageBox *box : openBoxes()) {
            if (!recorded.contains(box)) {
                recorded.append(box);
                boxes.append(box->windowTitle() + QLatin1Char('|') + box->text());
                // Ok is the only button, and no other is the default.
                if (box->buttons().size() != 1 || !box->button(QMessageBox::Ok))
                    boxes.append(QStringLiteral("unexpected buttons"));
            }
        }
        if (openBoxes().isEmpty()) {
            stepTimer.invalidate();
            return;
        }
        if (pending) {
            if (!stepTimer.isValid())
                stepTimer.start();
            const bool done = pending();
            if (!done && stepTimer.elapsed() < kStepLimitMs)
                return;
            pending = nullptr;
            if (!done)
                QTest::qFail("a box stayed open: the step given to whileOpen() did not finish "
                             "within 10 s; the boxes are closed",
                             __FILE__, __LINE__);
        }
        closeAll();
        recorded.removeAll(nullptr);
    }

    QTimer timer;
    QElapsedTimer stepTimer;
    std::function<bool()> pending;
    QList<QPointer<QMessageBox>> recorded;
    QStringList boxes;
};
