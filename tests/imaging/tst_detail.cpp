// SPDX-License-Identifier: GPL-3.0-or-later
// The detail pass (chroma median, edge-limited sharpening) on made-up pictures: the same
// bytes whatever the number of cores, and flat colours left as they are.

#include "detail.h"

#include <QtTest>

#include <random>
#include <thread>

#include <sched.h>

using namespace imaging;

namespace {

// Noise over a colour gradient, with a hard vertical edge and a red square.
RenderedImage madeUpPicture(unsigned width, unsigned height)
{
    RenderedImage picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    std::mt19937 random(width * 7919u + height);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            std::uint8_t *p = picture.rgb.data() + (std::size_t(y) * width + x) * 3;
            int base[3] = {int(40 + 150 * x / width), int(60 + 120 * y / height), x < width / 2 ? 70 : 200};
            if (x > width / 4 && x < width / 3 && y > height / 4 && y < height / 3)
                base[0] = 230, base[1] = 30, base[2] = 20;
            for (int c = 0; c < 3; ++c)
                p[c] = std::uint8_t(std::clamp(base[c] + noise(random), 0, 255));
        }
    return picture;
}

RenderedImage uniformPicture(unsigned width, unsigned height, std::array<std::uint8_t, 3> colour)
{
    RenderedImage picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < picture.rgb.size(); ++i)
        picture.rgb[i] = colour[i % 3];
    return picture;
}

// The pass run from a thread allowed on one core only, so that it works in one band.
RenderedImage enhancedOnOneCore(RenderedImage picture, bool &pinned)
{
    std::thread worker([&] {
        cpu_set_t all, one;
        CPU_ZERO(&one);
        pinned = false;
        if (sched_getaffinity(0, sizeof all, &all) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        enhanceDetail(picture);
    });
    worker.join();
    return picture;
}

} // namespace

class DetailTest : public QObject
{
    Q_OBJECT

private slots:
    void oneCoreGivesTheSameBytesAsAll_data()
    {
        QTest::addColumn<unsigned>("width");
        QTest::addColumn<unsigned>("height");
        QTest::newRow("the smallest picture the pass works on") << 4u << 4u;
        QTest::newRow("odd width and odd height") << 37u << 23u;
        QTest::newRow("a narrow, tall picture") << 9u << 41u;
        QTest::newRow("a picture of many rows for every core") << 1001u << 257u;
    }
    void oneCoreGivesTheSameBytesAsAll()
    {
        QFETCH(unsigned, width);
        QFETCH(unsigned, height);
        cpu_set_t all;
        if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
            QSKIP("needs at least two cores");
        const RenderedImage original = madeUpPicture(width, height);
        RenderedImage onAll = original;
        enhanceDetail(onAll);
        bool pinned = false;
        const RenderedImage onOne = enhancedOnOneCore(original, pinned);
        QVERIFY(pinned);
        QVERIFY(onAll.rgb != original.rgb);   // the pass did something
        QVERIFY(onOne.rgb == onAll.rgb);
    }

    void aFlatColourStaysThatColour_data()
    {
        QTest::addColumn<unsigned>("width");
        QTest::addColumn<unsigned>("height");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::newRow("mid grey") << 64u << 48u << 128 << 128 << 128;
        QTest::newRow("white") << 33u << 17u << 255 << 255 << 255;
        QTest::newRow("a saturated red, odd size") << 35u << 21u << 255 << 0 << 0;
        QTest::newRow("a dark blue") << 40u << 40u << 10 << 20 << 90;
        QTest::newRow("a warm wood brown") << 101u << 7u << 159 << 110 << 70;
    }
    void aFlatColourStaysThatColour()
    {
        QFETCH(unsigned, width);
        QFETCH(unsigned, height);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        const std::array<std::uint8_t, 3> colour = {std::uint8_t(red), std::uint8_t(green),
                                                    std::uint8_t(blue)};
        RenderedImage picture = uniformPicture(width, height, colour);
        enhanceDetail(picture);
        int worst = 0;
        for (std::size_t i = 0; i < picture.rgb.size(); ++i)
            worst = std::max(worst, std::abs(int(picture.rgb[i]) - int(colour[i % 3])));
        QVERIFY2(worst <= 1, qPrintable(QStringLiteral("a channel moved by %1").arg(worst)));
    }
};

QTEST_GUILESS_MAIN(DetailTest)
#include "tst_detail.moc"
