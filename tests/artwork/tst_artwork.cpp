// SPDX-License-Identifier: GPL-3.0-or-later
// The committed image files look as the artwork tool draws them, and have the kinds and
// pixel sizes that the form and the Windows resources expect. QPainter's results differ
// by a rounding step between processors, so the pictures are compared by their pixels;
// the byte-for-byte comparison is the artwork target's (resources/artwork).

#include "artwork.h"
#include "testfiles.h"
#include "testimages.h"

#include <algorithm>
#include <cstdlib>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>
#include <QtTest>

using testsupport::readFile;

namespace {

// What a rounding step of another processor may change in one channel.
constexpr int drawingTolerance = 2;

// The chunk types of a PNG file in order, or an empty list when it is not one.
QStringList pngChunks(const QByteArray &png)
{
    QStringList chunks;
    if (!png.startsWith("\x89PNG\r\n\x1a\n")) {
        return chunks;
    }
    int p = 8;
    while (p + 8 <= png.size()) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + p);
        chunks << QString::fromLatin1(png.mid(p + 4, 4));
        p += 12 + int(length);
    }
    return chunks;
}

} // namespace

class ArtworkTest : public QObject
{
    Q_OBJECT

private slots:
    void committedFilesLookAsTheToolDrawsThem_data();
    void committedFilesLookAsTheToolDrawsThem();
    void collectionPngsHaveTheirKindAndSize_data();
    void collectionPngsHaveTheirKindAndSize();
    void collectionIconIsOneBitmapImage();
    void scalableIconLooksLikeThePictures_data();
    void scalableIconLooksLikeThePictures();
};

void ArtworkTest::committedFilesLookAsTheToolDrawsThem_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("drawn");
    for (const artwork::ArtworkFile &file : artwork::artworkFiles()) {
        QTest::newRow(qPrintable(file.path + QStringLiteral(" looks as the tool draws it"))) << file.path << file.bytes;
    }
}

void ArtworkTest::committedFilesLookAsTheToolDrawsThem()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, drawn);
    const QByteArray committed = readFile(QStringLiteral(VELLORAN_SOURCE "/resources/") + path);
    QVERIFY2(!committed.isEmpty(), qPrintable(path + QStringLiteral(" is missing")));
    const QImage committedImage = QImage::fromData(committed);
    const QImage drawnImage = QImage::fromData(drawn);
    QVERIFY2(!committedImage.isNull(), qPrintable(path + QStringLiteral(" does not decode")));
    QVERIFY(!drawnImage.isNull());
    QCOMPARE(committedImage.size(), drawnImage.size());
    QCOMPARE(committedImage.format(), drawnImage.format());
    const int difference = testsupport::largestChannelDifference(committedImage, drawnImage);
    QVERIFY2(difference <= drawingTolerance,
             qPrintable(path + QStringLiteral(" differs from its drawing by %1/255: run `cmake --build <build> --target artwork`")
                                   .arg(difference)));
    if (!path.contains(QLatin1Char('/'))) {
        QCOMPARE(readFile(QStringLiteral(":/") + path), committed);
    }
}

void ArtworkTest::collectionPngsHaveTheirKindAndSize_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("palette");
    const auto row = [](const char *name, int size, bool palette) {
        QTest::newRow(qPrintable(QStringLiteral("%1 is a %2 x %2 %3 PNG")
                                     .arg(QLatin1String(name))
                                     .arg(size)
                                     .arg(palette ? QStringLiteral("palette") : QStringLiteral("RGBA"))))
            << QStringLiteral(":/%1").arg(QLatin1String(name)) << size << palette;
    };
    row("velloran32.png", 32, false);
    row("velloran100.png", 100, false);
    row("velloran512.png", 512, false);
    row("boy.png", 512, false);
    row("flowers.png", 512, false);
    row("info.png", 512, false);
    row("add.png", 512, true);
    row("plus.png", 512, true);
    row("broom.png", 512, false);
    row("eraser.png", 512, true);
    row("controls.png", 512, false);
    row("magnifying-glass.png", 512, false);
    row("tick.png", 512, false);
    row("play-button.png", 512, false);
}

void ArtworkTest::collectionPngsHaveTheirKindAndSize()
{
    QFETCH(QString, path);
    QFETCH(int, size);
    QFETCH(bool, palette);
    const QByteArray png = readFile(path);
    const QStringList chunks = pngChunks(png);
    QVERIFY2(!chunks.isEmpty() && chunks.first() == QLatin1String("IHDR"), "not a PNG file");
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), quint32(size));
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), quint32(size));
    QCOMPARE(int(png[24]), 8);                  // bit depth
    QCOMPARE(int(png[25]), palette ? 3 : 6);    // colour type: palette, or RGB with alpha
    QCOMPARE(chunks.contains(QLatin1String("tRNS")), palette);

    const QImage image(path);
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
    // A pictogram stands on a transparent ground and is drawn in its middle.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(qAlpha(argb.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(argb.pixel(size / 2, size / 2)), 255);
}

void ArtworkTest::collectionIconIsOneBitmapImage()
{
    const QByteArray ico = readFile(QStringLiteral(":/velloran.ico"));
    QVERIFY(ico.size() > 22);
    const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(ico.constData() + at); };
    const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(ico.constData() + at); };
    QCOMPARE(u16(0), quint16(0));
    QCOMPARE(u16(2), quint16(1)); // an icon
    QCOMPARE(u16(4), quint16(1)); // one image
    QCOMPARE(quint8(ico[6]), quint8(64));
    QCOMPARE(quint8(ico[7]), quint8(64));
    QCOMPARE(u16(12), quint16(32));
    const int offset = int(u32(18));
    const int length = int(u32(14));
    QCOMPARE(offset + length, ico.size());
    // A BITMAPINFOHEADER, not a PNG stream: 64 wide, 128 high (colour and mask rows), 32 bits.
    QCOMPARE(u32(offset), 40u);
    QCOMPARE(u32(offset + 4), 64u);
    QCOMPARE(u32(offset + 8), 128u);
    QCOMPARE(u16(offset + 14), quint16(32));
    QCOMPARE(length, 40 + 64 * 64 * 4 + 64 * 8);

    // Qt's ICO plug-in, which shows it in the introduction text, reads it with its alpha.
    const QImage image(QStringLiteral(":/velloran.ico"));
    QCOMPARE(image.size(), QSize(64, 64));
    QVERIFY(image.hasAlphaChannel());
    QVERIFY(testsupport::largestChannelDifference(image, artwork::applicationIcon(64)) <= drawingTolerance);
}

void ArtworkTest::scalableIconLooksLikeThePictures_data()
{
    QTest::addColumn<int>("size");
    for (const int size : {16, 48, 256})
        QTest::newRow(qPrintable(QStringLiteral("drawn at %1 pixels").arg(size))) << size;
}

// The SVG file is made from the shapes that the PNG sizes are drawn from; rendered by
// another engine it shows the same picture, apart from the antialiasing of its edges.
void ArtworkTest::scalableIconLooksLikeThePictures()
{
    QFETCH(int, size);
    QByteArray svg = readFile(QStringLiteral(VELLORAN_SOURCE "/resources/desktop/icons/velloran.svg"));
    QVERIFY2(svg.startsWith("<?xml") && svg.contains("<svg "), "velloran.svg is missing");
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    QVERIFY2(reader.canRead(), "Qt cannot read SVG files: install the Debian package libqt5svg5");
    reader.setScaledSize(QSize(size, size));
    const QImage rendered = reader.read().convertToFormat(QImage::Format_ARGB32);
    const QImage drawn = artwork::applicationIcon(size);
    QCOMPARE(rendered.size(), drawn.size());
    int differing = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb a = rendered.pixel(x, y), b = drawn.pixel(x, y);
            const int difference = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                             std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            differing += difference > 48 ? 1 : 0;
        }
    }
    // Edges are a few percent of the pixels at the smallest size.
    QVERIFY2(differing <= size * size / 20,
             qPrintable(QStringLiteral("%1 of %2 pixels differ").arg(differing).arg(size * size)));
}

QTEST_GUILESS_MAIN(ArtworkTest)
#include "tst_artwork.moc"
