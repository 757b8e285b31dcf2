// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMainWindow>

namespace Ui {
class MainWindow;
}

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QProgressDialog;
class RunRules;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    // setupUi connects these slots by name, built from the widget's object name and the signal, so
    // renaming a slot or a widget breaks the link with no compile error.
    void on_about_btn_pressed();
    void on_credits_btn_pressed();
    void on_browse_out_btn_pressed();
    void on_clear_all_btn_pressed();
    void on_add_raw_btn_pressed();
    void on_clear_selected_btn_pressed();
    void on_start_btn_pressed();

private:
    // The steps of a run.
    bool outputFolderUsable(QString *outputFolder);
    void convertQueue(QProgressDialog &progress, RunRules &rules);
    void convertQueuedFile(RunRules &rules, const QString &inputPath);
    // replace decides both whether an existing output may be overwritten and whether the log says
    // overwritten or created.
    void convertAndLog(RunRules &rules, const QString &inputPath, const QString &outputPath,
                       bool replace);
    void finishRun(QProgressDialog &progress);

    // Owned by the window: created in the constructor, deleted in the destructor.
    Ui::MainWindow *ui;
};
