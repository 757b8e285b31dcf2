// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion run end to end, through the imaging library itself: real CR2 and
// CRW files, a damaged file and a vanished file in one queue.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "boxanswerer.h"
#include "rawconversion.h"
#include "testfiles.h"
#include "testsamples.h"

#include <QApplication>
#include <QImageReader>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Drives the main window through a conversion run with real camera files, once for JPEG and once
// for TIFF output. Each row starts from a fresh temporary folder with raw and out subfolders and a
// newly shown window. The test queues four paths, sets the output folder and format through the
// window's own widgets and clicks the start button. It then checks the log, the box that was
// shown, the folder's contents and the decoded images. Widgets are looked up by object name, so
// renaming one in the form breaks the lookups here.
class TestConversionRunReal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void realQueueIsConverted_data();
    void realQueueIsConverted();

private:
    template<typename T> T *widget(const char *name) { return m_window->findChild<T *>(name); }
    QString rawDir() const { return m_dir->path() + "/raw"; }
    QString outDir() const { return m_dir->path() + "/out"; }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainWindow> m_window;
};

void TestConversionRunReal::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkpath("raw"));
    QVERIFY(QDir(m_dir->path()).mkpath("out"));
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestConversionRunReal::cleanup()
{
    // The window goes before the folder, so nothing in it can still be using the files when the
    // directory is deleted. The retrying check then gives any remaining top-level widget time to
    // disappear, so that none leaks into the next row.
    m_window.reset();
    m_dir.reset();
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestConversionRunReal::realQueueIsConverted_data()
{
    QTest::addColumn<bool>("tif");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QByteArray>("format");

    QTest::newRow("to JPEG") << false << ".jpg" << QByteArray("jpeg");
    QTest::newRow("to TIFF") << true << ".tif" << QByteArray("tiff");
}

void TestConversionRunReal::realQueueIsConverted()
{
    QFETCH(bool, tif);
    QFETCH(QString, extension);
    QFETCH(QByteArray, format);

    const QString cr2 = rawDir() + "/IMG_5952.CR2";
    const QString crw = rawDir() + "/RAW_CANON_D30_SRGB.CRW";
    const QString damaged = rawDir() + "/damaged.CR2";
    const QString vanished = rawDir() + "/vanished.CRW";
    QVERIFY2(QFile::copy(testsamples::eos30dCr2, cr2), testsamples::eos30dMissing);
    QVERIFY2(QFile::copy(testsamples::d30Crw, crw), testsamples::d30Crw);
    // The first megabyte of a CR2: recognised, then broken off while unpacking.
    const QByteArray cr2Bytes = testsupport::readFile(cr2);
    // The shift binds tighter than the comparison, so this asks for more than 1048576 bytes. With
    // fewer, the copy cut to that length would be the whole file and not damaged at all.
    QVERIFY(cr2Bytes.size() > 1 << 20);
    QVERIFY(testsupport::writeFile(damaged, cr2Bytes.left(1 << 20)));
    QVERIFY(QFile::copy(testsamples::d30Crw, vanished));

    auto *queue = widget<QListWidget>("files_list");
    for (const QString &path : {cr2, damaged, vanished, crw})
        queue->addItem(path);
    // Removed after it was queued, so the path stands in the list and the run itself has to notice
    // the loss.
    QVERIFY(QFile::remove(vanished));
    widget<QLineEdit>("outdir_edit")->setText(outDir());
    // The JPEG row clicks no radio button and so relies on the format a new window starts with.
    if (tif)
        widget<QRadioButton>("tif_radio")->setChecked(true);

    widget<QTabWidget>("tabWidget")->setCurrentIndex(3);
    // Must exist before the click: the log is compared right after it without waiting, so the run
    // and its closing box have to be over when mouseClick() returns.
    BoxAnswerer answerer(m_window.get());
    QTest::mouseClick(widget<QPushButton>("start_btn"), Qt::LeftButton);

    const QString reason = conversionErrorText(imaging::Error::InputTruncated);
    // The lines follow the queue order, which places both bad files between the good ones: the
    // last file is converted only if neither failure stops the run.
    QCOMPARE(widget<QPlainTextEdit>("log_plain")->toPlainText(),
             outDir() + "/IMG_5952" + extension + " created.\n"
             + damaged + " failed: " + reason + ".\n"
             + vanished + " not exists.\n"
             + outDir() + "/RAW_CANON_D30_SRGB" + extension + " created.\n"
             + "Conversion finished.\n\n");
    QCOMPARE(answerer.shownBoxes().size(), 1);
    QCOMPARE(answerer.shownBoxes()[0].title, QString("Done"));

    // Exactly the two good files, complete: nothing of the damaged one, no temporary.
    QCOMPARE(QDir(outDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden,
                                      QDir::Name),
             QStringList({"IMG_5952" + extension, "RAW_CANON_D30_SRGB" + extension}));

    struct Expected {
        QString name;
        int longSide, shortSide;   // LibRaw's developed size, a little above the EXIF size
    };
    for (const Expected &expected : {Expected{"IMG_5952", 3522, 2348},
                                     Expected{"RAW_CANON_D30_SRGB", 2176, 1448}}) {
        QImageReader reader(outDir() + "/" + expected.name + extension);
        QCOMPARE(reader.format(), format);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // Comparing long and short sides makes the check independent of orientation. With the
        // tolerance of 32, a long side of 3522 accepts 3490 to 3554.
        const int longSide = qMax(image.width(), image.height());
        const int shortSide = qMin(image.width(), image.height());
        QVERIFY2(qAbs(longSide - expected.longSide) <= 32 && qAbs(shortSide - expected.shortSide) <= 32,
                 qPrintable(QString("%1: %2 x %3").arg(expected.name).arg(image.width()).arg(image.height())));
        // A developed photograph, not a blank or black page.
        const QImage small = image.scaled(64, 64).convertToFormat(QImage::Format_Grayscale8);
        // Both start at the opposite extreme, so the first pixel sets them. A page of one single
        // grey gives a difference of 0 and fails.
        int darkest = 255, brightest = 0;
        for (int y = 0; y < small.height(); ++y)
            for (int x = 0; x < small.width(); ++x) {
                darkest = qMin(darkest, qGray(small.pixel(x, y)));
                brightest = qMax(brightest, qGray(small.pixel(x, y)));
            }
        QVERIFY2(brightest - darkest > 40, qPrintable(expected.name));
    }
}

QTEST_MAIN(TestConversionRunReal)
#include "tst_conversionrun_real.moc"
