// SPDX-License-Identifier: GPL-3.0-or-later
// The registration of the camera's preview against the sensor's cells, on previews of
// known placement made from a real development: shifted, cropped, scaled, and of
// another shape than the sensor.

#include "previewfit.h"
#include "previewregistration.h"
#include "rawdecoder.h"

#include "testsamples.h"

#include <QBuffer>
#include <QImage>
#include <QtTest>

#include <cmath>

using namespace imaging;

namespace {

constexpr unsigned cellSize = 4;

// A part of the sensor: its cells and the developed pixels under them, in the frame
// that the registration's placement is given in.
struct Sensor {
    CameraCells cells;
    const std::uint16_t (*pixels)[4] = nullptr;
    unsigned stride = 0;   // developed pixels a row
    unsigned left = 0;     // of the part, in developed pixels
};

// The cells [x0, x0 + width) x [0, height) of all of them, as if the sensor were no larger.
CameraCells cellsWithin(const CameraCells &all, unsigned x0, unsigned width)
{
    CameraCells part;
    part.width = width;
    part.height = all.height;
    part.cellSize = all.cellSize;
    part.colours = all.colours;
    for (unsigned y = 0; y < all.height; ++y) {
        const std::size_t from = std::size_t(y) * all.width + x0;
        part.camera.insert(part.camera.end(), all.camera.begin() + long(from), all.camera.begin() + long(from + width));
        part.clipped.insert(part.clipped.end(), all.clipped.begin() + long(from),
                            all.clipped.begin() + long(from + width));
    }
    return part;
}

// What a camera would show of the developed pixels: preview pixel (u, v) is the mean
// over [left + scale u, left + scale (u + 1)) x [top + scale v, ...), sRGB-encoded,
// black outside the sensor, then stored as a JPEG and decoded as the camera's would be.
PreviewImage previewOf(const Sensor &sensor, unsigned width, unsigned height, double left,
                       double top, double scale)
{
    const unsigned sensorWidth = sensor.cells.width * sensor.cells.cellSize;
    const unsigned sensorHeight = sensor.cells.height * sensor.cells.cellSize;
    QImage image(int(width), int(height), QImage::Format_RGB888);
    for (unsigned v = 0; v < height; ++v) {
        uchar *line = image.scanLine(int(v));
        const long y0 = std::lround(top + scale * v), y1 = std::lround(top + scale * (v + 1));
        for (unsigned u = 0; u < width; ++u) {
            const long x0 = std::lround(left + scale * u), x1 = std::lround(left + scale * (u + 1));
            double sum[3] = {0, 0, 0};
            for (long y = std::max(0L, y0); y < std::min(long(sensorHeight), y1); ++y)
                for (long x = std::max(0L, x0); x < std::min(long(sensorWidth), x1); ++x) {
                    const std::uint16_t *p = sensor.pixels[std::size_t(y) * sensor.stride + sensor.left + std::size_t(x)];
                    for (int c = 0; c < 3; ++c)
                        sum[c] += p[c];
                }
            const double n = double((y1 - y0) * (x1 - x0)) * 65535.0;
            for (int c = 0; c < 3; ++c)
                line[u * 3 + c] = uchar(std::lround(255 * srgbEncode(sum[c] / n)));
        }
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    PreviewImage preview;
    decodePreview(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), width, preview);
    return preview;
}

// Sums of the cells' luma under the as-shot balance, root-encoded, for the search.
CellSums lumaSumsOf(const CameraCells &cells, const CameraColour &colour)
{
    CellSums sums(cells.width, cells.height);
    for (unsigned y = 0; y < cells.height; ++y)
        for (unsigned x = 0; x < cells.width; ++x) {
            const auto linear = developedColour(cells.camera[std::size_t(y) * cells.width + x], colour, colour.asShot);
            sums.at(x + 1, y + 1) = std::sqrt(luma(linear));
        }
    for (unsigned y = 1; y <= cells.height; ++y)
        sums.sumRow(y, cells.width);
    sums.accumulateRows(cells.width, cells.height);
    return sums;
}

} // namespace

class TestPreviewRegistration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void thePlacementIsFound_data();
    void thePlacementIsFound();

private:
    RawDecoder m_decoder;
    CameraCells m_cells;
    CameraColour m_colour;
    DevelopedImage m_image;
};

void TestPreviewRegistration::initTestCase()
{
    QCOMPARE(m_decoder.open(testsamples::d30Crw), Error::Ok);
    QCOMPARE(m_decoder.develop(), Error::Ok);
    QCOMPARE(m_decoder.cameraCells(cellSize, m_cells), Error::Ok);
    m_colour = m_decoder.cameraColour();
    m_image = m_decoder.image();
    QCOMPARE(m_image.width / cellSize, m_cells.width);
    QCOMPARE(m_image.height / cellSize, m_cells.height);
    // A 3:2 sensor, so that a 4:3 part of it can stand for a 4:3 one.
    QVERIFY(std::abs(double(m_cells.width) / m_cells.height - 1.5) < 0.02);
}

void TestPreviewRegistration::thePlacementIsFound_data()
{
    QTest::addColumn<bool>("fourThirdsSensor");
    QTest::addColumn<unsigned>("previewWidth");
    QTest::addColumn<unsigned>("previewHeight");
    QTest::addColumn<double>("coverage");   // of the sensor's width
    // From the centred placement, in sensor widths.
    QTest::addColumn<double>("shiftX");
    QTest::addColumn<double>("shiftY");

    QTest::newRow("a 3:2 preview of the whole 3:2 sensor") << false << 432u << 288u << 0.995 << 0.0 << 0.0;
    QTest::newRow("shifted right and down") << false << 432u << 288u << 0.95 << 0.022 << 0.012;
    QTest::newRow("shifted left and up") << false << 432u << 288u << 0.95 << -0.022 << -0.014;
    QTest::newRow("cropped to the middle 88 %") << false << 432u << 288u << 0.88 << 0.0 << 0.0;
    QTest::newRow("cropped and off centre") << false << 432u << 288u << 0.9 << -0.012 << 0.008;
    QTest::newRow("scaled by an odd factor") << false << 417u << 278u << 0.93 << 0.005 << -0.004;
    QTest::newRow("a 4:3 preview of a 3:2 sensor") << false << 384u << 288u << 0.885 << 0.0 << 0.0;
    QTest::newRow("a 4:3 preview of a 3:2 sensor, off centre") << false << 384u << 288u << 0.87 << 0.01 << 0.0;
    QTest::newRow("a 4:3 preview of the whole 4:3 sensor") << true << 384u << 288u << 1.0 << 0.0 << 0.0;
    QTest::newRow("a 3:2 preview of a 4:3 sensor") << true << 432u << 288u << 1.0 << 0.0 << 0.0;
    QTest::newRow("a 3:2 preview of a 4:3 sensor, lower") << true << 432u << 288u << 0.98 << 0.0 << 0.02;
}

void TestPreviewRegistration::thePlacementIsFound()
{
    QFETCH(bool, fourThirdsSensor);
    QFETCH(unsigned, previewWidth);
    QFETCH(unsigned, previewHeight);
    QFETCH(double, coverage);
    QFETCH(double, shiftX);
    QFETCH(double, shiftY);

    Sensor sensor;
    sensor.pixels = m_image.pixels;
    sensor.stride = m_image.width;
    if (fourThirdsSensor) {
        const unsigned width = m_cells.height * 4 / 3;
        const unsigned x0 = (m_cells.width - width) / 2;
        sensor.cells = cellsWithin(m_cells, x0, width);
        sensor.left = x0 * cellSize;
    } else {
        sensor.cells = m_cells;
    }
    const double width = double(sensor.cells.width) * cellSize;
    const double height = double(sensor.cells.height) * cellSize;
    const double scale = coverage * width / previewWidth;
    const double left = (width - scale * previewWidth) / 2 + shiftX * width;
    const double top = (height - scale * previewHeight) / 2 + shiftY * width;
    QVERIFY2(top >= 0 && top + scale * previewHeight <= height, "the row's preview must lie within the sensor");

    const PreviewImage preview = previewOf(sensor, previewWidth, previewHeight, left, top, scale);
    QCOMPARE(preview.width, previewWidth);
    const PreviewBlocks blocks = previewBlocks(preview, std::max(2u, preview.width / 96));
    const Registration found = registerPreview(blocks, preview, lumaSumsOf(sensor.cells, m_colour), sensor.cells);

    const QString where = QStringLiteral("found left %1 top %2 scale %3 (score %4), made %5 %6 %7")
                              .arg(found.left).arg(found.top).arg(found.scale, 0, 'f', 4).arg(found.score)
                              .arg(left).arg(top).arg(scale, 0, 'f', 4);
    // The centre within a cell or two, the width (about 2,000 pixels) within a few:
    // the search ends on a local best, a little off the true one.
    const double centreError = std::hypot(found.left + found.scale * previewWidth / 2 - (left + scale * previewWidth / 2),
                                          found.top + found.scale * previewHeight / 2 - (top + scale * previewHeight / 2));
    QVERIFY2(centreError <= 1.5 * cellSize, qPrintable(where));
    QVERIFY2(std::abs(found.scale - scale) * previewWidth <= 4 * cellSize, qPrintable(where));
    QVERIFY2(found.score > 0.98, qPrintable(where));
}

QTEST_GUILESS_MAIN(TestPreviewRegistration)
#include "tst_previewregistration.moc"
