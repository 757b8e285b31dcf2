// SPDX-License-Identifier: GPL-3.0-or-later
// The sensor's cells against plain means of the same sites: whatever shortcut the cells
// take (one division for two, floats for doubles, a black per row of cells), each mean
// must be the very float of the plain one, so that the fit chooses what it always chose.

#include "sensorcells.h"

#include <QtTest>

#include <algorithm>
#include <random>
#include <vector>

using namespace imaging;

namespace {

struct Mosaic {
    std::vector<std::uint16_t> raw;
    SensorView view;
};

// A mosaic of random values, some cells dark below the black so that their means clamp
// at zero, and some sites at the white level so that their cells clip.
Mosaic mosaic(unsigned colours, unsigned cellSize, unsigned cellsWide, unsigned cellsHigh,
              unsigned blackPeriod, unsigned nominalWhite)
{
    Mosaic m;
    SensorView &view = m.view;
    view.left = 2;
    view.top = 4;
    view.width = cellSize * cellsWide + 1;   // a part cell at the right is left out
    view.height = cellSize * cellsHigh;
    view.pitch = view.left + view.width + 3;
    view.colours = colours;
    for (unsigned row = 0; row < 16; ++row)
        for (unsigned column = 0; column < 2; ++column) {
            const unsigned site = (row & 1) * 2 + column;
            // A four-colour sensor's pattern swaps its columns every other pair of rows.
            const unsigned swapped = colours == 4 && (row & 2) ? site ^ 1 : site;
            view.colour[row][column] = std::uint8_t(colours == 4 ? std::array<unsigned, 4>{0, 2, 3, 1}[swapped]
                                                                 : std::array<unsigned, 4>{0, 1, 3, 2}[site]);
            view.black[row][column] = 128 + 7 * ((row % blackPeriod) * 2 + column) % 23;
        }
    view.nominalWhite = nominalWhite;
    view.brightest = nominalWhite;
    const unsigned rows = view.top + view.height + 2;
    m.raw.assign(std::size_t(view.pitch) * rows, 0);
    std::mt19937 random(cellSize * 131 + colours);
    std::uniform_int_distribution<unsigned> level(0, std::min(65535u, 128 + nominalWhite + 40));
    std::uniform_int_distribution<unsigned> dark(0, 140);
    for (unsigned y = 0; y < rows; ++y)
        for (unsigned x = 0; x < view.pitch; ++x) {
            const bool darkCell = y < view.top + cellSize && x < view.left + 2 * cellSize;
            m.raw[std::size_t(y) * view.pitch + x] = std::uint16_t(darkCell ? dark(random) : level(random));
        }
    view.raw = m.raw.data();
    return m;
}

// The mean of each colour over the first rowsUsed rows of a cell (one period of the
// pattern), black taken off site by site, over the white level: as plainly as it goes.
CameraCells plainMeans(const SensorView &view, unsigned cellSize, unsigned rowsUsed)
{
    CameraCells cells;
    cells.width = view.width / cellSize;
    cells.height = view.height / cellSize;
    const unsigned white = whiteLevel(view);
    cells.camera.assign(std::size_t(cells.width) * cells.height, {0, 0, 0, 0});
    cells.clipped.assign(cells.camera.size(), 0);
    for (unsigned cy = 0; cy < cells.height; ++cy)
        for (unsigned cx = 0; cx < cells.width; ++cx) {
            double sum[4] = {0, 0, 0, 0};
            unsigned count[4] = {0, 0, 0, 0};
            bool clipped = false;
            for (unsigned dy = 0; dy < rowsUsed; ++dy)
                for (unsigned dx = 0; dx < cellSize; ++dx) {
                    const unsigned row = cy * cellSize + dy, column = cx * cellSize + dx;
                    unsigned colour = view.colour[row % 16][column % 2];
                    if (view.colours < 4 && colour == 3)
                        colour = 1;
                    const unsigned black = view.black[row % 16][column % 2];
                    const unsigned value = view.raw[std::size_t(row + view.top) * view.pitch + view.left + column];
                    sum[colour] += double(value) - double(black);
                    ++count[colour];
                    clipped = clipped || value >= std::min(65535u, black + white * 49 / 50);
                }
            const std::size_t i = std::size_t(cy) * cells.width + cx;
            for (int c = 0; c < 4; ++c)
                cells.camera[i][c] = count[c] ? float(std::max(0.0, sum[c] / count[c] / white)) : 0.f;
            cells.clipped[i] = clipped;
        }
    return cells;
}

} // namespace

class TestSensorCells : public QObject
{
    Q_OBJECT

private slots:
    void meansAreThoseOfThePlainSums_data()
    {
        QTest::addColumn<unsigned>("colours");
        QTest::addColumn<unsigned>("cellSize");
        QTest::addColumn<unsigned>("cellsWide");
        QTest::addColumn<unsigned>("blackPeriod");   // rows
        QTest::addColumn<unsigned>("nominalWhite");
        QTest::addColumn<unsigned>("rowsUsed");      // one period of the pattern, at most the cell

        QTest::newRow("cells of four on a Bayer sensor with a black for each site")
            << 3u << 4u << 40u << 2u << 3900u << 2u;
        QTest::newRow("a black that repeats every eight rows, in cells of four")
            << 3u << 4u << 40u << 8u << 3900u << 4u;
        QTest::newRow("a four-colour sensor, whose pattern repeats every four rows")
            << 4u << 4u << 40u << 2u << 1000u << 4u;
        QTest::newRow("cells of six, whose counts of a colour are no powers of two")
            << 3u << 6u << 30u << 2u << 3900u << 2u;
        QTest::newRow("cells of sixteen at a sixteen-bit white level")
            << 3u << 16u << 10u << 2u << 65000u << 2u;
        QTest::newRow("a black of sixteen rows in cells of 64: sums past 2^24")
            << 3u << 64u << 3u << 16u << 65000u << 64u;
        QTest::newRow("a black of sixteen rows in cells of 258: sums past 2^31")
            << 3u << 258u << 1u << 16u << 65000u << 258u;
    }

    void meansAreThoseOfThePlainSums()
    {
        QFETCH(unsigned, colours);
        QFETCH(unsigned, cellSize);
        QFETCH(unsigned, cellsWide);
        QFETCH(unsigned, blackPeriod);
        QFETCH(unsigned, nominalWhite);
        QFETCH(unsigned, rowsUsed);
        const Mosaic m = mosaic(colours, cellSize, cellsWide, 2, blackPeriod, nominalWhite);
        const CameraCells cells = cellMeans(m.view, cellSize);
        const CameraCells plain = plainMeans(m.view, cellSize, rowsUsed);
        QCOMPARE(cells.width, plain.width);
        QCOMPARE(cells.height, plain.height);
        QCOMPARE(cells.cellSize, cellSize);
        QCOMPARE(cells.colours, colours);
        unsigned clipped = 0, zero = 0;
        for (std::size_t i = 0; i < plain.camera.size(); ++i) {
            // IEEE arithmetic: the same operations give the same floats on every machine,
            // and the shortcuts must be the same operations in effect.
            for (int c = 0; c < 4; ++c) {
                if (cells.camera[i][c] != plain.camera[i][c])
                    QFAIL(qPrintable(QStringLiteral("cell %1, colour %2: %3 instead of %4")
                                         .arg(i).arg(c).arg(double(cells.camera[i][c]), 0, 'g', 9)
                                         .arg(double(plain.camera[i][c]), 0, 'g', 9)));
                zero += plain.camera[i][c] == 0.f && c < int(colours);
            }
            QCOMPARE(cells.clipped[i], plain.clipped[i]);
            clipped += plain.clipped[i];
        }
        // The mosaic holds what it is meant to: clipped cells, and means clamped at zero.
        QVERIFY(clipped > 0);
        QVERIFY(zero > 0);
    }

    // The brightest value above black, which sets the white level where LibRaw's
    // adjust_maximum would: the largest of each row's columns of one parity with that
    // parity's black taken off. A peak placed in the row's last, uneven columns, or in
    // the columns whose black is the higher, must be found as a plain scan finds it.
    void brightestValueIsThatOfThePlainScan_data()
    {
        QTest::addColumn<unsigned>("width");
        QTest::addColumn<unsigned>("peakColumn");
        QTest::addColumn<unsigned>("peakAboveOthers");
        QTest::newRow("a wide row whose peak is in an even column") << 3504u << 1000u << 900u;
        QTest::newRow("a peak in an odd column, whose black is the higher") << 3504u << 1001u << 20u;
        QTest::newRow("a peak in the last columns of an uneven row") << 37u << 35u << 20u;
        QTest::newRow("a row narrower than one step of the scan") << 7u << 5u << 20u;
        QTest::newRow("a single column") << 1u << 0u << 20u;
    }

    void brightestValueIsThatOfThePlainScan()
    {
        QFETCH(unsigned, width);
        QFETCH(unsigned, peakColumn);
        QFETCH(unsigned, peakAboveOthers);
        SensorView view;
        view.left = 3;
        view.top = 1;
        view.width = width;
        view.height = 40;
        view.pitch = view.left + width + 2;
        view.colours = 3;
        for (unsigned row = 0; row < 16; ++row) {
            view.black[row][0] = 100 + row;
            view.black[row][1] = 900 + row;   // the odd columns' is far higher
        }
        view.nominalWhite = 16383;
        std::vector<std::uint16_t> raw(std::size_t(view.pitch) * (view.top + view.height + 1));
        std::mt19937 random(width);
        std::uniform_int_distribution<unsigned> level(0, 3000);
        for (auto &value : raw)
            value = std::uint16_t(level(random));
        // Outside the view nothing counts, however bright.
        raw[0] = raw.back() = 65535;
        const unsigned peakRow = 23;
        const std::size_t peak = std::size_t(peakRow + view.top) * view.pitch + view.left + peakColumn;
        raw[peak] = std::uint16_t(view.black[peakRow & 15][peakColumn & 1] + 3000 + peakAboveOthers);
        view.raw = raw.data();

        unsigned plain = 0;
        for (unsigned row = 0; row < view.height; ++row)
            for (unsigned column = 0; column < width; ++column) {
                const unsigned value = raw[std::size_t(row + view.top) * view.pitch + view.left + column];
                const unsigned black = view.black[row & 15][column & 1];
                if (value > black)
                    plain = std::max(plain, value - black);
            }
        QCOMPARE(plain, 3000 + peakAboveOthers);
        QCOMPARE(brightestValue(view), plain);
    }
};

QTEST_GUILESS_MAIN(TestSensorCells)
#include "tst_sensorcells.moc"
