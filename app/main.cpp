// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Set after the application object has read the command line, so that a style
    // named there with -style never wins.
    QApplication::setStyle("fusion");

    MainWindow window;
    window.show();
    return app.exec();
}
