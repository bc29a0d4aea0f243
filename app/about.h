#pragma once

#include <QDialog>

namespace Ui {
class About;
}

// The About dialog: a fixed 400 x 100 window with a read-only text browser that shows the
// placeholder "PADX42 SERVER". Creating it turns off quit-on-last-window-closed, so that closing
// it (or any window) never ends the tray program.
class About : public QDialog
{
    Q_OBJECT

public:
    explicit About(QWidget *parent = nullptr);
    ~About() override;

private:
    Ui::About *ui;
};
