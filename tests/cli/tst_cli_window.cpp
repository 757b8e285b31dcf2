// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-cli against the window program: for the same files and settings the same
// output files byte for byte, and for the same dropped paths the same queue.

#include "clifixture.h"

#include "boxanswerer.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QtTest>

#include <algorithm>
#include <memory>

// Puts the same inputs through a real MainWindow and through the command line, then compares what
// came out. One test converts two files both ways and checks bytes and messages; the other sends a
// drop to the window and reads its list against the JSON records. A new window is built before
// every data row and destroyed after it, so no queue or log carries over. The window goes first,
// and its folder or list is read once the command line has finished or the drop has been
// delivered.
class TestCliWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sameBytesAsTheWindow_data();
    void sameBytesAsTheWindow();

    void sameQueueAsADrop();

private:
    // Looks a child up by type and object name. A name or type that does not match gives null,
    // which the callers dereference unchecked, so renaming a widget in the form means renaming it
    // here.
    template<typename T> T *widget(const char *name) { return m_window->findChild<T *>(name); }
    std::unique_ptr<MainWindow> m_window;
};

void TestCliWindow::init()
{
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestCliWindow::cleanup()
{
    m_window.reset();
    // Keeps the event loop turning until deferred deletions are done, so a dialog left behind
    // fails here and not in a later row.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestCliWindow::sameBytesAsTheWindow_data()
{
    QTest::addColumn<bool>("tif");
    QTest::addColumn<int>("quality");
    QTest::addColumn<QStringList>("options");

    // Passes no -q, so this row also pins the command line's own default to the slider value 10.
    QTest::newRow("JPEG at the default quality") << false << 10 << QStringList();
    QTest::newRow("JPEG at quality 3") << false << 3 << QStringList{"-q", "3"};
    QTest::newRow("TIFF") << true << 10 << QStringList{"-f", "tif"};
}

void TestCliWindow::sameBytesAsTheWindow()
{
    QFETCH(bool, tif);
    QFETCH(int, quality);
    QFETCH(QStringList, options);

    CliFixture fixture;
    QVERIFY(fixture.make("raw/IMG_5952.CR2", "cr2"));
    QVERIFY(fixture.make("raw/RAW_CANON_D30_SRGB.CRW", "crw"));
    QVERIFY(QDir(fixture.path()).mkpath("window"));
    const QStringList inputs{fixture.path("raw/IMG_5952.CR2"),
                             fixture.path("raw/RAW_CANON_D30_SRGB.CRW")};

    for (const QString &input : inputs)
        widget<QListWidget>("files_list")->addItem(input);
    widget<QLineEdit>("outdir_edit")->setText(fixture.path("window"));
    widget<QRadioButton>(tif ? "tif_radio" : "jpg_radio")->setChecked(true);
    widget<QSlider>("jpeg_quality_slider")->setValue(quality);
    {
        // The click blocks while the done box is open, so the answerer must exist before it.
        // Expecting exactly one box also proves that no file-exists question came up.
        BoxAnswerer answerer(m_window.get());
        QTest::mouseClick(widget<QPushButton>("start_btn"), Qt::LeftButton);
        QTRY_COMPARE(answerer.shownBoxes().size(), 1);
    }

    const CliFixture::Result result = fixture.run(options + QStringList{"-o", "out"} + inputs);
    QCOMPARE(result.exitCode, 0);

    const QString extension = tif ? ".tif" : ".jpg";
    QStringList windowLog = widget<QPlainTextEdit>("log_plain")->toPlainText().split('\n');
    QStringList cliLines = result.lines();
    // Two lines in total, with one expected line found per file below, leaves no room for extra
    // output; the order of the lines is not checked.
    QCOMPARE(cliLines.size(), 2);
    for (const QString &name : QStringList{"IMG_5952", "RAW_CANON_D30_SRGB"}) {
        QFile ours(fixture.path("out/" + name + extension));
        QFile window(fixture.path("window/" + name + extension));
        QVERIFY(ours.open(QIODevice::ReadOnly));
        QVERIFY(window.open(QIODevice::ReadOnly));
        const QByteArray bytes = ours.readAll();
        // Keeps two empty or stunted files from passing as equal.
        QVERIFY(bytes.size() > 100000);
        QVERIFY2(bytes == window.readAll(), qPrintable(name));
        // The same words as the window's log, with the other folder.
        QVERIFY(windowLog.contains(window.fileName() + " created."));
        QVERIFY(cliLines.contains(ours.fileName() + " created."));
    }
}

void TestCliWindow::sameQueueAsADrop()
{
    CliFixture fixture;
    // Files that are RAW by name only: each fails at once, and the JSON lines name the
    // queue in its order.
    for (const QString &name :
         QStringList{"raw/top.CR2", "raw/a/lower.crw", "raw/a/b/Mixed.Cr2", "raw/.hidden.CRW",
          "raw/.hiddenfolder/inside.CRW", "raw/a/notes.txt", "raw/a/x.CRW.bak",
          "raw/a/dir.CR2/inner.crw", "elsewhere/linked.CRW", "direct.Crw", "direct.jpg"})
        QVERIFY2(fixture.make(name, "text"), qPrintable(name));
    // A relative link target is resolved from the folder that holds the link, so from raw it leads
    // to elsewhere beside it.
    QVERIFY(QFile::link("../elsewhere", fixture.path("raw/link")));
    QVERIFY(QFile::link("../elsewhere/linked.CRW", fixture.path("raw/filelink.CRW")));
    const QStringList dropped{fixture.path("raw"), fixture.path("direct.Crw"),
                              fixture.path("direct.jpg"), fixture.path("nothing.CR2")};

    QMimeData mime;
    QList<QUrl> urls;
    for (const QString &path : dropped)
        urls << QUrl::fromLocalFile(path);
    mime.setUrls(urls);
    // sendEvent delivers straight to the window and returns when the event is handled, so the list
    // can be read right after the drop.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &enter);
    QDropEvent drop(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &drop);
    QStringList queue;
    auto *list = widget<QListWidget>("files_list");
    for (int row = 0; row < list->count(); ++row)
        queue << list->item(row)->text();
    // Stops two empty lists from counting as agreement.
    QVERIFY(queue.size() >= 5);

    const CliFixture::Result result = fixture.run(QStringList{"--json", "-o", "out"} + dropped);
    QCOMPARE(result.exitCode, 1);
    QStringList inputs;
    QStringList walked;
    for (const QString &line : result.lines()) {
        // A line that is not a JSON object yields empty strings, lands in the last branch and
        // makes the final comparison fail.
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString input = record["input"].toString();
        // A path that names nothing is no part of a drop, nor is a file the drop leaves
        // out; the command line reports both.
        if (record["status"].toString() == "missing") {
            QCOMPARE(input, fixture.path("nothing.CR2"));
        } else if (record["status"].toString() == "ignored") {
            QCOMPARE(input, fixture.path("direct.jpg"));
        } else {
            inputs << input;
            if (input.startsWith(fixture.path("raw/")))
                walked << input;
        }
    }
    // The same files; the command line takes a folder's files in byte order, where the
    // window keeps the order of the directory.
    QStringList sortedWalk = walked;
    // Comparing QStrings goes by UTF-16 units, which differs from byte order beyond 16 bits:
    // U+1F4F7 starts with unit D83D, below U+FF01, yet its first byte F0 is above EF.
    std::sort(sortedWalk.begin(), sortedWalk.end(),
              [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    QCOMPARE(walked, sortedWalk);
    // With the order settled, both lists are sorted so that only their members count, duplicates
    // included.
    inputs.sort();
    queue.sort();
    QCOMPARE(inputs, queue);
}

QTEST_MAIN(TestCliWindow)
#include "tst_cli_window.moc"
