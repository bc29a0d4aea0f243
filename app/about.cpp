/*
 * Sets the dialog up from its form and owns the form object.
 */
#include "app/about.h"

#include "ui_about.h"

#include <QApplication>

About::About(QWidget *parent) : QDialog(parent), ui(new Ui::About)
{
    ui->setupUi(this);
    QApplication::setQuitOnLastWindowClosed(false);
}

About::~About()
{
    delete ui;
}
