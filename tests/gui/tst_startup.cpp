// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the program's own entry with "-style windows" on its command line, inspects the
// running window from inside the event loop, closes it, and checks what the entry
// returns. One entry run per process, since it builds the application object.
//
// Run with the argument "control", it only builds an application object from the same
// command line and checks that this Qt does pick the Windows style from it, so that
// the main run proves something.

#define main velloranMain
#include "main.cpp"
#undef main

#include "recordingimaging.h"

#include <QCommonStyle>
#include <QTimer>
#include <QtTest>

#include <cstdio>

namespace {

QString styleClass(const QStyle *style)
{
    return style ? QString::fromLatin1(style->metaObject()->className()) : QStringLiteral("none");
}

MainWindow *theWindow()
{
    MainWindow *window = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *candidate = qobject_cast<MainWindow *>(widget))
            window = candidate;
    return window;
}

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void theCommandLineStyleWasTakenByTheToolkit()
    {
        QCOMPARE(QCoreApplication::arguments().size(), 1);
    }

    void everyWidgetIsDrawnInFusion()
    {
        QCOMPARE(styleClass(QApplication::style()), QStringLiteral("QFusionStyle"));
        MainWindow *window = theWindow();
        QVERIFY(window);
        QCOMPARE(styleClass(window->style()), QStringLiteral("QFusionStyle"));
        for (QWidget *widget : window->findChildren<QWidget *>())
            QVERIFY2(widget->style() == QApplication::style(), qPrintable(widget->objectName()));
    }

    void oneWindowIsShownAtItsFormSize()
    {
        QCOMPARE(QApplication::topLevelWidgets().size(), 1);
        MainWindow *window = theWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowState(), Qt::WindowNoState);
        QCOMPARE(window->size(), QSize(714, 474));
        QVERIFY(!window->parent());
        QVERIFY(QApplication::quitOnLastWindowClosed());
    }

    void imagingWasInitialisedOnceBeforeTheWindowShowed()
    {
        const auto &calls = fake::RecordingImaging::instance().calls();
        QCOMPARE(calls.size(), std::size_t(1));
        QCOMPARE(calls.front().op, fake::Op::Initialize);
    }
};

bool controlRun = false;

// Runs while the entry builds the application object; the probe itself runs once the
// event loop has started.
void probeApplication()
{
    if (controlRun)
        return;
    QTimer::singleShot(0, qApp, [] {
        TestStartup test;
        const int failures = QTest::qExec(&test, QStringList{QCoreApplication::applicationFilePath()});
        MainWindow *window = theWindow();
        if (failures != 0 || !window) {
            std::fprintf(stderr, "FAIL: the running program is not as expected\n");
            QCoreApplication::exit(99);
            return;
        }
        window->close();
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probeApplication)

int main(int argc, char *argv[])
{
    char style[] = "-style";
    char windows[] = "windows";
    char *arguments[] = {argv[0], style, windows, nullptr};
    int argumentCount = 3;

    if (argc == 2 && qstrcmp(argv[1], "control") == 0) {
        controlRun = true;
        QApplication app(argumentCount, arguments);
        const QString style = styleClass(QApplication::style());
        std::printf("%s: -style windows alone gives %s\n", style == "QWindowsStyle" ? "PASS" : "FAIL",
                    qPrintable(style));
        return style == "QWindowsStyle" ? 0 : 1;
    }

    fake::RecordingImaging::instance().reset();
    bool windowGoneAtTerminate = false;
    fake::RecordingImaging::instance().afterCall = [&](const fake::Call &call) {
        if (call.op == fake::Op::Terminate)
            windowGoneAtTerminate = theWindow() == nullptr || !theWindow()->isVisible();
    };

    const int exitCode = velloranMain(argumentCount, arguments);

    int failures = 0;
    auto check = [&failures](bool ok, const char *what) {
        std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
        failures += ok ? 0 : 1;
    };
    const auto &calls = fake::RecordingImaging::instance().calls();
    check(exitCode == 0, "closing the window ends the entry with exit code 0");
    check(calls.size() == 2 && calls[0].op == fake::Op::Initialize && calls[1].op == fake::Op::Terminate,
          "imaging is initialised once and terminated once");
    check(windowGoneAtTerminate, "imaging is terminated after the window has disappeared");
    check(QApplication::instance() == nullptr, "the application object is gone when the entry returns");
    return failures == 0 ? 0 : 1;
}

#include "tst_startup.moc"
