// SPDX-License-Identifier: GPL-3.0-or-later
// The picture rendered band by band as the development goes against the whole-image
// development rendered afterwards, and the band renderer's placing of each band in the
// picture, cut to the camera's area and turned by every flip code a camera writes.

#include "previewfit.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "testsamples.h"
#include "tonecurve.h"

#include <QFileInfo>
#include <QVector>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using imaging::Error;
using imaging::RawDecoder;

namespace {

// Two developments of one raw sample are compared as pictures, and the band renderer is checked on
// its own with made-up pixels. renderSample takes a file by either route and flattens the result
// to plain ints, so that psnr and largestDifference serve both bit depths. For the placing test,
// numberedImage and scatteringTable make the input, renderInBands drives the renderer, from
// several threads for the large picture, and sourceOf says which pixel each output place must
// show. Further tests hold hue correction in runs against single pixels, and check that sensor
// data already given back is refused.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<int> values;   // three a pixel, 8 or 16 bits
};

Picture valuesOf(const imaging::RenderedImage &image)
{
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    // Whichever vector is filled tells the depth; the 16-bit one is taken when the 8-bit one is
    // empty.
    if (!image.rgb.empty())
        picture.values.assign(image.rgb.begin(), image.rgb.end());
    else
        picture.values.assign(image.rgb16.begin(), image.rgb16.end());
    return picture;
}

// The signal-to-noise ratio in decibels: ten times the logarithm of peak squared over the mean
// squared error. The loop runs over a's values and indexes b alike, so b must be at least as long.
double psnr(const Picture &a, const Picture &b, double peak)
{
    double error = 0;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const double d = double(a.values[i]) - b.values[i];
        error += d * d;
    }
    // Equal pictures have no error to divide by, and infinity passes any lower limit.
    if (error == 0)
        return std::numeric_limits<double>::infinity();
    return 10 * std::log10(peak * peak * double(a.values.size()) / error);
}

// The largest single error, which an average such as psnr can hide: one badly wrong pixel among
// millions hardly moves the decibels.
int largestDifference(const Picture &a, const Picture &b)
{
    int largest = 0;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        largest = std::max(largest, std::abs(a.values[i] - b.values[i]));
    return largest;
}

// The sample as the pipeline renders it: the fit to its preview, the development of its
// sensor in bands rendered at once, the file's bytes given back first, or the whole
// development rendered afterwards.
bool renderSample(const char *path, bool deep, bool banded, Picture &result,
                  bool *wholeImageHeld = nullptr)
{
    RawDecoder decoder;
    if (decoder.open(path) != Error::Ok || decoder.unpack() != Error::Ok)
        return false;
    const imaging::RenderingFit fit = imaging::chooseRendering(decoder);
    auto table = std::make_unique<imaging::ToneTable>();
    // Both tables are built from the same curve, though each call uses one of them, the one for
    // its depth.
    auto deepTable = std::make_unique<imaging::DeepToneTable>();
    imaging::buildToneTable(fit.curve, *table);
    imaging::buildToneTable(fit.curve, *deepTable);
    const imaging::WhiteBalance balance = imaging::developmentBalance(fit);
    imaging::RenderedImage picture;
    if (banded) {
        // As the pipeline does: the file's bytes go before the development, which must
        // not need them.
        if (!decoder.releaseFileBytes() || !decoder.fileBytes().empty())
            return false;
        // This fills picture directly, with no renderImage call after it, while the other branch
        // needs develop to succeed before decoder.image() can be rendered.
        const Error error = deep
            ? decoder.developRendered(fit.matrix, balance, *deepTable, picture, fit.hue)
            : decoder.developRendered(fit.matrix, balance, *table, picture, fit.hue);
        if (error != Error::Ok)
            return false;
    } else {
        if (decoder.develop(fit.matrix, balance) != Error::Ok)
            return false;
        picture = deep ? imaging::renderImage(decoder.image(), *deepTable, fit.hue)
                       : imaging::renderImage(decoder.image(), *table, fit.hue);
    }
    // Tells whether the decoder still holds a whole developed image, which the banded route is
    // expected to do without.
    if (wholeImageHeld)
        *wholeImageHeld = decoder.image().pixels != nullptr;
    result = valuesOf(picture);
    return true;
}

// A developed image whose every value tells where it came from.
std::vector<std::uint16_t> numberedImage(unsigned width, unsigned height)
{
    // Four values a pixel, each wrapped to 16 bits. Row 1, column 2, channel 1 holds 1009 + 62 +
    // 20011, which is 21082.
    std::vector<std::uint16_t> values(std::size_t(width) * height * 4);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned c = 0; c < 4; ++c)
                values[(std::size_t(y) * width + x) * 4 + c] =
                    std::uint16_t(y * 1009 + x * 31 + c * 20011);
    return values;
}

// A table under which neighbouring values come out far apart, so that a pixel taken
// from a place next to the right one shows.
template <typename Table>
void scatteringTable(Table &table, unsigned bits)
{
    // A multiplication by a large odd number, of which some middle bits are kept. With a 64-bit
    // size_t and 8 bits kept, the entries 0, 1 and 2 come out as 0, 243 and 230.
    for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = typename Table::value_type((v * 2654435761u >> 7) & ((1u << bits) - 1));
}

// Where LibRaw's flip codes put the camera area's pixels: for each output pixel, the
// area's (row, column) it shows.
void sourceOf(int flip, unsigned areaWidth, unsigned areaHeight, unsigned row, unsigned column,
              unsigned &sourceRow, unsigned &sourceColumn)
{
    switch (flip) {
    case 3:   // turned half round
        // In an area 31 wide and 22 high, output (0, 0) shows row 21, column 30, the opposite
        // corner.
        sourceRow = areaHeight - 1 - row;
        sourceColumn = areaWidth - 1 - column;
        break;
    case 5:   // turned a quarter to the left: the area's last column is the top row
        // In the same 31 by 22 area, output (0, 0) shows row 0, column 30, the top right corner.
        // The output is 22 wide and 31 high.
        sourceRow = column;
        sourceColumn = areaWidth - 1 - row;
        break;
    case 6:   // turned a quarter to the right: the area's first column is the top row
        // Here output (0, 0) shows row 21, column 0, the bottom left corner, and output (0, 21)
        // shows the area's top left.
        sourceRow = areaHeight - 1 - column;
        sourceColumn = row;
        break;
    // Any other code counts as upright, so a mirroring flip must not be added to the test data
    // without a case of its own here.
    default:
        sourceRow = row;
        sourceColumn = column;
    }
}

// Larger than the camera area on every side: 3 columns to its left and 7 to its right, 5 rows
// above it and 6 below. A renderer that forgot to cut would put margin pixels into the picture.
constexpr unsigned developedWidth = 41, developedHeight = 33;
const imaging::PixelArea cameraArea{3, 5, 31, 22};   // rows 5 to 26

// A picture of several huge pages, whose whole huge pages the threads
// rendering its bands bring in between them.
constexpr unsigned largeWidth = 1203, largeHeight = 1301;
// Rows 5 to 1294. At 8 bits the picture takes 1197 x 1290 x 3 = 4632390 bytes, a little more than
// two huge pages of 2 MiB, and twice as much at 16 bits.
const imaging::PixelArea largeArea{3, 5, 1197, 1290};

struct Layout {
    unsigned width, height;
    imaging::PixelArea area;
};

// Cuts the developed image at edges and renders each band once, shared out among the given number
// of threads. The edges must rise from 0 to the image's height; each pair of neighbours is one
// band, its end not included.
template <typename Table>
void renderInBands(const Layout &layout, const std::vector<std::uint16_t> &developed,
                   const QVector<unsigned> &edges, int flip, const Table &table,
                   const imaging::HueCorrection &hue, imaging::RenderedImage &picture,
                   unsigned threads)
{
    // The picture comes in without a size and nothing here gives it one: that is left to the
    // renderer, a single one that all the threads share.
    const imaging::BandRenderer renderer(layout.area, flip, table, picture, hue);
    const auto *pixels = reinterpret_cast<const std::uint16_t(*)[4]>(developed.data());
    // From the last band to the first: the bands come from the threads in any order.
    std::atomic<int> next{int(edges.size()) - 2};
    auto renderBands = [&] {
        // The atomic decrement hands each index to exactly one thread. The counter goes on below
        // zero, once for each thread that finds no band left, so it has to be signed.
        for (int i = next--; i >= 0; i = next--) {
            imaging::DevelopedRows rows;
            rows.first = edges[i];
            rows.end = edges[i + 1];
            // Points at the band's own first row, not at the top of the image.
            rows.pixels = pixels + std::size_t(rows.first) * layout.width;
            // Counted in pixels of four values, not in bytes; it is the developed width, margins
            // included, not the width of the camera area.
            rows.pitch = layout.width;
            renderer.render(rows);
        }
    };
    std::vector<std::thread> helpers;
    // Starts at one because the calling thread renders bands too; with one thread there are no
    // helpers at all.
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(renderBands);
    renderBands();
    // The renderer, the counter and the lambda live on this stack frame, so every helper must be
    // done before it returns.
    for (std::thread &helper : helpers)
        helper.join();
}

// A correction that turns every hue a little, so that each channel's value depends on
// all three of its pixel's.
imaging::HueCorrection turningCorrection()
{
    imaging::HueCorrection hue;
    hue.weights[0] = {0.05, -0.02, -0.03, 0.04, -0.01, 0.02, -0.03};
    hue.weights[1] = {-0.03, 0.04, -0.01, -0.02, 0.03, 0.01, 0.02};
    hue.weights[2] = {0.02, 0.01, -0.03, 0.03, -0.02, -0.04, 0.01};
    return hue;
}

} // namespace

class TestBandedRendering : public QObject
{
    Q_OBJECT

private slots:
    void eachRunOfPixelsIsCorrectedAsEachPixelAlone_data()
    {
        QTest::addColumn<unsigned>("count");
        QTest::addColumn<int>("step");
        QTest::addColumn<double>("strength");
        QTest::newRow("a single pixel") << 1u << 1 << 1.0;
        QTest::newRow("seven pixels, fewer than a vector's") << 7u << 1 << 1.0;
        QTest::newRow("nine pixels, one past a vector's") << 9u << 1 << 1.0;
        QTest::newRow("a whole run") << unsigned(imaging::correctionRun) << 1 << 1.0;
        QTest::newRow("a run one short of whole") << unsigned(imaging::correctionRun) - 1 << 1 << 1.0;
        // At strength 40 the weight 0.05 becomes 2, enough to push values past both ends of the
        // 16-bit range.
        QTest::newRow("a whole run clipped at both ends by a strong correction")
            << unsigned(imaging::correctionRun) << 1 << 40.0;
        // With a step of 13, the 61 pixels are read from a block of 793, one from each row, as a
        // column is when the picture is turned.
        QTest::newRow("a column read down rows of 13 pixels") << 61u << 13 << 1.0;
        QTest::newRow("a column clipped at both ends by a strong correction") << 61u << 13 << 40.0;
    }

    void eachRunOfPixelsIsCorrectedAsEachPixelAlone()
    {
        QFETCH(unsigned, count);
        QFETCH(int, step);
        QFETCH(double, strength);
        imaging::HueCorrection hue = turningCorrection();
        // Every weight is scaled alike, so a strength of 1 leaves the correction as it is.
        for (auto &channel : hue.weights)
            for (double &weight : channel)
                weight *= strength;
        const imaging::HueWeights weights = imaging::hueWeights(hue);
        // Greys, the six corners of the hue hexagon at full and at low values, and
        // scattered colours.
        std::vector<std::uint16_t> pixels(std::size_t(count) * unsigned(step) * 4);
        // A fixed seed, so that a pixel reported as wrong is the same one on the next run.
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // The unsigned arithmetic wraps at 32 bits, as this kind of generator needs.
            seed = seed * 1664525u + 1013904223u;
            // The choice comes from bits 24 and 25 and the value from bits 8 to 23, so the two
            // share no bits. About a quarter each are 0, 65535, at most 255, and anything; three
            // such channels side by side give greys and pure colours often.
            const unsigned pick = (seed >> 24) % 4;
            pixels[i] = pick == 0 ? 0 : pick == 1 ? 65535 : pick == 2 ? (seed >> 8) & 0xFF
                                                                      : (seed >> 8) & 0xFFFF;
        }
        const auto *in = reinterpret_cast<const std::uint16_t(*)[4]>(pixels.data());
        std::vector<std::uint16_t> red(count), green(count), blue(count);
        imaging::correctPixels(weights, in, step, count, red.data(), green.data(), blue.data());
        for (unsigned i = 0; i < count; ++i) {
            // The run's pixel i lies i * step pixels into the input, while the three outputs are
            // packed without gaps.
            const std::uint16_t *pixel = in[std::size_t(i) * unsigned(step)];
            std::uint16_t expected[3];
            imaging::correctPixel(weights, pixel[0], pixel[1], pixel[2], expected[0], expected[1],
                                  expected[2]);
            const std::uint16_t got[3] = {red[i], green[i], blue[i]};
            for (unsigned c = 0; c < 3; ++c)
                if (got[c] != expected[c])
                    QFAIL(qPrintable(QString("pixel %1 (%2, %3, %4) channel %5: %6, not %7")
                                         .arg(i).arg(pixel[0]).arg(pixel[1]).arg(pixel[2])
                                         .arg(c).arg(got[c]).arg(expected[c])));
        }
    }

    void theBandedPictureIsTheWholeDevelopmentsPicture_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<bool>("deep");
        const struct {
            const char *path;
            const char *name;
        } samples[] = {
            {testsamples::eos30dCr2, "the 30D CR2"},
            {testsamples::d30Crw, "the D30 CRW"},
            {testsamples::powerShotS40Crw0101, "the first S40 CRW"},
            {testsamples::powerShotS40Crw0117, "the second S40 CRW"},
        };
        for (const auto &sample : samples) {
            QTest::addRow("%s at 8 bits", sample.name) << QString(sample.path) << false;
            QTest::addRow("%s at 16 bits", sample.name) << QString(sample.path) << true;
        }
    }

    void theBandedPictureIsTheWholeDevelopmentsPicture()
    {
        QFETCH(QString, sample);
        QFETCH(bool, deep);
        // The samples may not be there; such a row is skipped, not failed.
        if (!QFileInfo::exists(sample))
            QSKIP(testsamples::eos30dMissing);
        const QByteArray path = sample.toUtf8();
        Picture banded, whole;
        // Starts as true, so the check below passes only if the banded run reports that no whole
        // image is held.
        bool wholeImageHeld = true;
        // Only this run reports on the held image: the other calls develop, which does leave one
        // in the decoder.
        QVERIFY(renderSample(path.constData(), deep, true, banded, &wholeImageHeld));
        QVERIFY(renderSample(path.constData(), deep, false, whole));
        // All four are plain Bayer sensors, which are never developed whole.
        QVERIFY(!wholeImageHeld);
        QCOMPARE(banded.width, whole.width);
        QCOMPARE(banded.height, whole.height);
        // Checked before the comparisons below, which walk through both pictures by the same
        // index.
        QCOMPARE(banded.values.size(), std::size_t(whole.width) * whole.height * 3);
        // At 8 bits, a picture off by one level everywhere gives 48.1 dB and fails; with half the
        // values off by one it gives 51.1 dB and passes.
        const double agreement = psnr(banded, whole, deep ? 65535.0 : 255.0);
        QVERIFY2(agreement > 50.0, qPrintable(QString("%1 dB").arg(agreement)));
        // 257 is one 8-bit level on the 16-bit scale, as 255 x 257 is 65535, so both depths are
        // allowed the same error.
        QVERIFY2(largestDifference(banded, whole) <= (deep ? 257 : 1),
                 qPrintable(QString("%1 levels").arg(largestDifference(banded, whole))));
    }

    // The sensor data's pages go back to the system as the bands are developed: a
    // second development would find zeros where the picture was.
    void nothingIsDevelopedAgainFromSensorDataGivenBack()
    {
        RawDecoder decoder;
        // unpack is not called in this test: developRendered here, and develop after the second
        // open, are expected to manage on an opened file alone.
        QCOMPARE(decoder.open(testsamples::d30Crw), Error::Ok);
        auto table = std::make_unique<imaging::ToneTable>();
        imaging::buildToneTable(imaging::standardToneCurve(), *table);
        imaging::RenderedImage picture;
        QCOMPARE(decoder.developRendered(imaging::identityColourMatrix(), imaging::WhiteBalance(),
                                         *table, picture),
                 Error::Ok);
        QVERIFY(!picture.rgb.empty());
        imaging::RenderedImage again;
        // The refusal must be an error and leave the picture empty; a black picture returned with
        // Ok would look like a success.
        QCOMPARE(decoder.developRendered(imaging::identityColourMatrix(), imaging::WhiteBalance(),
                                         *table, again),
                 Error::BadArgument);
        QVERIFY(again.rgb.empty());
        // The other calls that read the sensor data must refuse as well, not only the one that
        // gave it back.
        QCOMPARE(decoder.develop(), Error::BadArgument);
        imaging::CameraCells cells;
        QCOMPARE(decoder.cameraCells(16, cells), Error::BadArgument);
        // Opened afresh, the file develops again.
        QCOMPARE(decoder.open(testsamples::d30Crw), Error::Ok);
        QCOMPARE(decoder.develop(), Error::Ok);
        QVERIFY(decoder.image().pixels != nullptr);
    }

    void everyBandLandsWhereTheFlipPutsIt_data()
    {
        QTest::addColumn<int>("flip");
        QTest::addColumn<QVector<unsigned>>("edges");
        QTest::addColumn<bool>("deep");
        QTest::addColumn<bool>("corrected");
        QTest::addColumn<bool>("large");
        const struct {
            int flip;
            const char *name;
        } flips[] = {
            {0, "upright"},
            {3, "turned half round (flip 3)"},
            {5, "turned left (flip 5)"},
            {6, "turned right (flip 6)"},
        };
        // The area covers rows 5 to 26. In the first layout the bands 0 to 4 and 27 to 32 hold no
        // camera row at all. In the second the first band holds just row 5 and the last begins on
        // row 26. In the third the middle band reaches one row past the area on both sides.
        const struct {
            QVector<unsigned> edges;
            const char *name;
        } layouts[] = {
            {{0, 5, 12, 27, 33}, "bands ending at the camera area's top and starting at its end"},
            {{0, 6, 26, 33}, "bands ending a row inside the camera area's edges"},
            {{0, 4, 28, 33}, "bands ending a row outside the camera area's edges"},
            {{0, 33}, "one band for the whole image"},
        };
        // Each of the four flips meets each of the four layouts, at 8 bits and without correction.
        for (const auto &flip : flips)
            for (const auto &layout : layouts)
                QTest::addRow("%s, %s", flip.name, layout.name)
                    << flip.flip << layout.edges << false << false << false;
        QVector<unsigned> rowByRow;
        // The end is included, as the edges number one more than the rows: 34 edges for 33 bands.
        for (unsigned row = 0; row <= developedHeight; ++row)
            rowByRow << row;
        QTest::newRow("turned right (flip 6), bands of one row") << 6 << rowByRow << false << false << false;
        QTest::newRow("turned left (flip 5) at 16 bits, bands ending at the camera area's edges")
            << 5 << QVector<unsigned>{0, 5, 27, 33} << true << false << false;
        QTest::newRow("turned half round (flip 3) at 16 bits, bands of one row")
            << 3 << rowByRow << true << false << false;
        // Bands of 64 rows as the development makes them, on four threads, over a picture
        // of several huge pages; the last band short.
        QVector<unsigned> developmentBands;
        // The loop stops at 1280, and the height added after it closes a last band of 21 rows, of
        // which 15 lie in the camera area.
        for (unsigned row = 0; row < largeHeight; row += 64)
            developmentBands << row;
        developmentBands << largeHeight;
        for (const auto &flip : flips) {
            QTest::addRow("a picture of huge pages %s, on four threads", flip.name)
                << flip.flip << developmentBands << false << false << true;
            QTest::addRow("a picture of huge pages %s at 16 bits, on four threads", flip.name)
                << flip.flip << developmentBands << true << false << true;
        }
        // The first band holds one row of the area, row 5, and the last band starts on row 1294,
        // the area's last.
        QTest::newRow("a picture of huge pages upright, bands ending a row inside its edges")
            << 0 << QVector<unsigned>{0, 6, 700, 1294, largeHeight} << false << false << true;
        QTest::newRow("upright and corrected by hue, bands ending a row inside the edges")
            << 0 << QVector<unsigned>{0, 6, 26, 33} << false << true << false;
        QTest::newRow("turned right (flip 6) and corrected by hue, bands of one row")
            << 6 << rowByRow << false << true << false;
        QTest::newRow("turned left (flip 5) at 16 bits and corrected by hue, one band")
            << 5 << QVector<unsigned>{0, 33} << true << true << false;
        QTest::newRow("a picture of huge pages turned right (flip 6) and corrected by hue, on four threads")
            << 6 << developmentBands << false << true << true;
        QTest::newRow("a picture of huge pages upright and corrected by hue at 16 bits, on four threads")
            << 0 << developmentBands << true << true << true;
    }

    void everyBandLandsWhereTheFlipPutsIt()
    {
        QFETCH(int, flip);
        QFETCH(QVector<unsigned>, edges);
        QFETCH(bool, deep);
        QFETCH(bool, corrected);
        QFETCH(bool, large);
        const imaging::HueCorrection hue =
            corrected ? turningCorrection() : imaging::HueCorrection();
        // Used only for the expected values; the renderer is given the correction itself and works
        // out its own weights.
        const imaging::HueWeights weights = imaging::hueWeights(hue);
        const Layout layout = large ? Layout{largeWidth, largeHeight, largeArea}
                                    : Layout{developedWidth, developedHeight, cameraArea};
        const imaging::PixelArea &area = layout.area;
        const std::vector<std::uint16_t> developed = numberedImage(layout.width, layout.height);
        auto table = std::make_unique<imaging::ToneTable>();
        auto deepTable = std::make_unique<imaging::DeepToneTable>();
        scatteringTable(*table, 8);
        scatteringTable(*deepTable, 16);
        imaging::RenderedImage picture;
        // Only the large picture is rendered on several threads, whatever the row's name says or
        // leaves out.
        const unsigned threads = large ? 4 : 1;
        if (deep)
            renderInBands(layout, developed, edges, flip, *deepTable, hue, picture, threads);
        else
            renderInBands(layout, developed, edges, flip, *table, hue, picture, threads);

        const bool turned = flip == 5 || flip == 6;
        // A quarter turn swaps the sides. The sizes are checked before the loop below indexes the
        // picture by them.
        QCOMPARE(picture.width, turned ? area.height : area.width);
        QCOMPARE(picture.height, turned ? area.width : area.height);
        QCOMPARE(deep ? picture.rgb16.size() : picture.rgb.size(),
                 std::size_t(picture.width) * picture.height * 3);
        for (unsigned row = 0; row < picture.height; ++row)
            for (unsigned column = 0; column < picture.width; ++column) {
                unsigned sourceRow = 0, sourceColumn = 0;
                sourceOf(flip, area.width, area.height, row, column, sourceRow, sourceColumn);
                // The area's offset is added after the flip is undone. Upright, output (0, 0) of
                // the small picture comes from row 5, column 3, so from value (5 x 41 + 3) x 4 =
                // 832.
                const std::size_t source =
                    (std::size_t(area.top + sourceRow) * layout.width + area.left + sourceColumn) * 4;
                const std::size_t at = (std::size_t(row) * picture.width + column) * 3;
                // A copy, since the correction writes its result over the values it was given. The
                // fourth value of the pixel is not used.
                std::uint16_t linear[3] = {developed[source], developed[source + 1],
                                           developed[source + 2]};
                if (corrected)
                    imaging::correctPixel(weights, linear[0], linear[1], linear[2], linear[0],
                                          linear[1], linear[2]);
                for (unsigned c = 0; c < 3; ++c) {
                    // The tone table is looked up with the corrected value: the hue is corrected
                    // on linear values, before the tone curve.
                    const int expected = deep ? (*deepTable)[linear[c]] : (*table)[linear[c]];
                    const int got = deep ? picture.rgb16[at + c] : picture.rgb[at + c];
                    if (got != expected)
                        QFAIL(qPrintable(QString("output (%1, %2) channel %3: %4, not %5")
                                             .arg(row).arg(column).arg(c).arg(got).arg(expected)));
                }
            }
    }
};

QTEST_GUILESS_MAIN(TestBandedRendering)
#include "tst_bandedrendering.moc"
