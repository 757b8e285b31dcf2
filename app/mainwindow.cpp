#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "imagingsdk.h"
#include "weblinks.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QUrl>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // A library that fails to start must not keep the window from opening: the
    // conversion of each file reports its own failure later.
    imaging::initialize();
    setAcceptDrops(true);
}

MainWindow::~MainWindow()
{
    imaging::terminate();
    delete ui;
}

void MainWindow::on_about_btn_pressed()
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(weblinks::contactPage), QUrl::TolerantMode));
}

void MainWindow::on_credits_btn_pressed()
{
    QApplication::aboutQt();
    QMessageBox::information(this, QStringLiteral("Canon Developer"),
                             QStringLiteral("This application uses Canon EOS SDK. It's offered as part of "
                                            "Canon Digital Imaging Developer Programme.<br><br>")
                                 + QString::fromUtf8(weblinks::developerProgrammePage),
                             QMessageBox::Ok, QMessageBox::NoButton);
    QMessageBox::information(this, QStringLiteral("Flaticon"),
                             QStringLiteral("Thanks to Flaticon for their free icons and images used in "
                                            "this free program.<br><br>")
                                 + QString::fromUtf8(weblinks::iconProviderPage),
                             QMessageBox::Ok, QMessageBox::NoButton);
}

void MainWindow::on_browse_out_btn_pressed()
{
}

void MainWindow::on_clear_all_btn_pressed()
{
}

void MainWindow::on_add_raw_btn_pressed()
{
}

void MainWindow::on_clear_selected_btn_pressed()
{
}

void MainWindow::on_start_btn_pressed()
{
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    Q_UNUSED(event);
}

void MainWindow::dropEvent(QDropEvent *event)
{
    Q_UNUSED(event);
}
