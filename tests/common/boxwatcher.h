#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

// Watches for modal message boxes, as a person at the desktop would see them: records each box's
// title and text once and presses its Ok button.
//
// A box runs its own event loop, so a test function that waits while a box is up does not go on
// until the box has closed. Whatever must happen while a box is up therefore runs in a step given
// to whileOpen(): it is called from the box's loop on every poll, and the boxes are closed once it
// returns true.
class BoxWatcher : public QObject
{
public:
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
        if (openBoxes().isEmpty())
            return;
        if (pending) {
            if (!pending())
                return;
            pending = nullptr;
        }
        closeAll();
        recorded.removeAll(nullptr);
    }

    QTimer timer;
    std::function<bool()> pending;
    QList<QPointer<QMessageBox>> recorded;
    QStringList boxes;
};
