#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "imagingsdk.h"

#include <QDragEnterEvent>
#include <QDropEvent>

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
}

void MainWindow::on_credits_btn_pressed()
{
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
