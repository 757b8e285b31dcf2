#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "recordingimaging.h"

#include <QApplication>
#include <QtTest>

class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void init() { fake::RecordingImaging::instance().reset(); }

    void imagingIsInitialisedOnceAndTerminatedOnce()
    {
        auto &imaging = fake::RecordingImaging::instance();
        {
            MainWindow window;
            QCOMPARE(imaging.calls().size(), std::size_t(1));
            QCOMPARE(imaging.calls().front().op, fake::Op::Initialize);
        }
        QCOMPARE(imaging.calls().size(), std::size_t(2));
        QCOMPARE(imaging.calls().back().op, fake::Op::Terminate);
    }
};

QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
