// SPDX-License-Identifier: GPL-3.0-or-later
#include "artwork.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <QtMath>

#include <functional>
#include <limits>

namespace artwork {
namespace {

// All pictograms are drawn on a 512 x 512 design grid and share one palette.
constexpr qreal grid = 512;

const QColor blue(0x2f, 0x80, 0xed);
const QColor paleBlue(0xbf, 0xe3, 0xff);
const QColor teal(0x2b, 0xb3, 0xc0);
const QColor green(0x27, 0xae, 0x60);
const QColor darkGreen(0x1e, 0x84, 0x49);
const QColor yellow(0xf2, 0xc9, 0x4c);
const QColor orange(0xf2, 0x99, 0x4a);
const QColor red(0xeb, 0x57, 0x57);
const QColor pink(0xf7, 0x8f, 0xb3);
const QColor purple(0x9b, 0x51, 0xe0);
const QColor slate(0x2c, 0x3e, 0x50);
const QColor brown(0x8d, 0x5b, 0x3f);
const QColor skin(0xf6, 0xc8, 0xa4);
const QColor white(0xff, 0xff, 0xff);

using Drawing = std::function<void(QPainter &)>;

// Scales the 512-unit grid to the requested size on a transparent canvas. It paints premultiplied,
// as QPainter blends, and answers straight alpha, the form paletteImage reads.
QImage render(int size, const Drawing &draw)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pen widths scale along with the shapes: at 64 pixels the factor is 0.125, so a 12-unit
    // outline becomes 1.5 pixels wide.
    painter.scale(size / grid, size / grid);
    // A new painter starts with a black pen; drawAdd, for one, sets only a brush and relies on
    // this.
    painter.setPen(Qt::NoPen);
    draw(painter);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QPen roundPen(const QColor &colour, qreal width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Leaves the pen off and its own colour in the brush, so callers set what they need next. The
// radius of 240 keeps a margin of 16 units.
void disc(QPainter &p, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(256, 256), 240, 240);
}

void plusSign(QPainter &p, qreal length, qreal thickness)
{
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    // Half the thickness as corner radius makes the bar ends semicircles. With 280 and 76 the
    // level bar covers x = 116 to 396 and y = 218 to 294.
    const qreal r = thickness / 2;
    p.drawRoundedRect(QRectF(256 - length / 2, 256 - r, length, thickness), r, r);
    p.drawRoundedRect(QRectF(256 - r, 256 - length / 2, thickness, length), r, r);
}

void drawInfo(QPainter &p)
{
    disc(p, blue);
    p.setBrush(white);
    p.drawEllipse(QPointF(256, 138), 42, 42);
    p.drawRoundedRect(QRectF(218, 210, 76, 196), 24, 24);
}

void drawTick(QPainter &p)
{
    disc(p, green);
    p.setPen(roundPen(white, 64));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(146, 266), QPointF(222, 342), QPointF(370, 180)}));
}

void drawPlayButton(QPainter &p)
{
    disc(p, red);
    // The pen has the colour of the fill, so its round joins soften the triangle's corners and
    // widen it by 20 units all round.
    p.setPen(roundPen(white, 40));
    p.setBrush(white);
    p.drawPolygon(QPolygonF({QPointF(206, 160), QPointF(206, 352), QPointF(362, 256)}));
}

void drawPlus(QPainter &p)
{
    disc(p, green);
    plusSign(p, 280, 76);
}

void drawAdd(QPainter &p)
{
    p.setBrush(blue);
    p.drawRoundedRect(QRectF(24, 24, 464, 464), 96, 96);
    plusSign(p, 280, 76);
}

void drawControls(QPainter &p)
{
    const qreal columns[] = {120, 256, 392};
    const qreal knobs[] = {330, 170, 280};
    const QColor colours[] = {blue, orange, green};
    for (int i = 0; i < 3; ++i) {
        p.setPen(roundPen(slate, 40));
        p.drawLine(QPointF(columns[i], 52), QPointF(columns[i], 460));
        p.setPen(QPen(white, 16));
        p.setBrush(colours[i]);
        p.drawEllipse(QPointF(columns[i], knobs[i]), 64, 64);
    }
}

void drawMagnifyingGlass(QPainter &p)
{
    const QPointF centre(208, 208);
    // The orange stroke is narrower, which leaves a slate border of 6 units, and starts further
    // out, which leaves a slate neck. The lens comes last and hides the handle's inner end.
    p.setPen(roundPen(slate, 84));
    p.drawLine(QPointF(330, 330), QPointF(450, 450));
    p.setPen(roundPen(orange, 72));
    p.drawLine(QPointF(370, 370), QPointF(450, 450));
    p.setPen(QPen(slate, 56));
    p.setBrush(paleBlue);
    p.drawEllipse(centre, 150, 150);
    // A short highlight on the lens keeps it reading as glass, not as a ring.
    p.setPen(roundPen(white, 30));
    p.setBrush(Qt::NoBrush);
    // Arc angles are in sixteenths of a degree, counterclockwise from three o'clock: this one
    // starts at 100 degrees and sweeps 70, along the upper left of the lens.
    p.drawArc(QRectF(centre.x() - 88, centre.y() - 88, 176, 176), 100 * 16, 70 * 16);
}

void drawBroom(QPainter &p)
{
    // Points pass through these calls from the last to the first: the grid's centre moves to the
    // origin, is shrunk and turned there, and lands at (272, 248). Without the shift the broom
    // would swing around the grid's corner.
    p.translate(272, 248);
    p.rotate(35);
    p.scale(0.94, 0.94);
    p.translate(-256, -256);
    p.setPen(roundPen(brown, 52));
    p.drawLine(QPointF(256, 0), QPointF(256, 250));
    QPainterPath bristles;
    bristles.moveTo(186, 282);
    bristles.lineTo(326, 282);
    bristles.lineTo(404, 470);
    bristles.quadTo(256, 504, 108, 470);
    bristles.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(yellow);
    p.drawPath(bristles);
    p.setPen(roundPen(orange, 20));
    p.drawLine(QPointF(230, 330), QPointF(204, 456));
    p.drawLine(QPointF(282, 330), QPointF(308, 456));
    p.setPen(Qt::NoPen);
    // Drawn last so that the band, from y = 234 to 302, covers the handle's end and the bristles'
    // top edge.
    p.setBrush(red);
    p.drawRoundedRect(QRectF(172, 234, 168, 68), 26, 26);
}

void drawEraser(QPainter &p)
{
    p.setPen(roundPen(slate, 28));
    p.drawLine(QPointF(56, 456), QPointF(456, 456));
    p.translate(256, 236);
    p.rotate(-38);
    p.setPen(Qt::NoPen);
    // The block is centred on the origin, so the rotation turns it about its own middle.
    const QRectF body(-190, -92, 380, 184);
    p.setBrush(red);
    p.drawRoundedRect(body, 40, 40);
    // The sleeve covers the back two thirds of the block; the bare rubber tip does the erasing.
    QPainterPath sleeve;
    sleeve.addRoundedRect(body, 40, 40);
    QPainterPath back;
    // Larger than the body on three sides, so the intersection keeps the rounded corners there and
    // cuts straight only at x = -60. That puts 250 of the body's 380 units under the sleeve.
    back.addRect(QRectF(-60, -100, 260, 200));
    p.setBrush(blue);
    p.drawPath(sleeve.intersected(back));
}

void drawBoy(QPainter &p)
{
    // Shoulders and shirt.
    QPainterPath body;
    body.addRoundedRect(QRectF(72, 326, 368, 300), 170, 170);
    QPainterPath frame;
    frame.addRect(QRectF(0, 0, grid, 488));
    p.setBrush(blue);
    p.drawPath(body.intersected(frame));
    p.setBrush(skin);
    p.drawRect(QRectF(222, 280, 68, 64));
    p.drawEllipse(QPointF(256, 196), 112, 124);
    // Hair: a cap over the top of the head with a short fringe.
    QPainterPath hair;
    hair.moveTo(140, 210);
    hair.cubicTo(128, 90, 196, 58, 262, 60);
    hair.cubicTo(338, 62, 392, 110, 372, 214);
    hair.cubicTo(352, 160, 318, 142, 290, 148);
    hair.cubicTo(250, 156, 196, 130, 176, 140);
    hair.cubicTo(156, 156, 148, 180, 140, 210);
    hair.closeSubpath();
    p.setBrush(brown);
    p.drawPath(hair);
    p.setBrush(slate);
    p.drawEllipse(QPointF(216, 214), 14, 16);
    p.drawEllipse(QPointF(296, 214), 14, 16);
    p.setPen(roundPen(slate, 12));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(222, 222, 68, 50), 200 * 16, 140 * 16);
}

// Neighbouring petals have their centres 0.9 petal apart and a radius of 0.62, so they overlap
// into a closed ring. The bloom reaches 1.52 petal from its centre, about 122 units for a petal of
// 80.
void flower(QPainter &p, const QPointF &centre, qreal petal, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    for (int i = 0; i < 6; ++i) {
        const qreal a = qDegreesToRadians(60.0 * i - 90);
        p.drawEllipse(centre + QPointF(qCos(a), qSin(a)) * petal * 0.9, petal * 0.62, petal * 0.62);
    }
    p.setBrush(yellow);
    p.drawEllipse(centre, petal * 0.62, petal * 0.62);
}

void drawFlowers(QPainter &p)
{
    const QPointF root(256, 486);
    p.setPen(roundPen(green, 24));
    // Without this the path would be filled too, since a fill closes each open curve with a
    // straight line back to its start.
    p.setBrush(Qt::NoBrush);
    QPainterPath stems;
    stems.moveTo(root);
    stems.quadTo(250, 300, 256, 150);
    stems.moveTo(root);
    stems.quadTo(210, 340, 118, 262);
    stems.moveTo(root);
    stems.quadTo(300, 350, 396, 270);
    p.drawPath(stems);
    p.setPen(Qt::NoPen);
    p.setBrush(darkGreen);
    p.save();
    p.translate(214, 400);
    p.rotate(-40);
    p.drawEllipse(QPointF(-36, 0), 48, 22);
    p.restore();
    p.save();
    p.translate(300, 404);
    p.rotate(40);
    p.drawEllipse(QPointF(36, 0), 48, 22);
    p.restore();
    flower(p, QPointF(112, 256), 64, purple);
    flower(p, QPointF(400, 264), 64, orange);
    flower(p, QPointF(256, 142), 80, pink);
}

// A camera aperture: six coloured blades around a bright opening, each blade the wedge
// between the extensions of two neighbouring edges of the hexagonal opening.
// One filled shape of the application icon on the design grid; an outlined one has a
// slate outline 12 units wide with mitred corners.
struct IconShape {
    QPainterPath path;
    QColor fill;
    bool outlined;
};

// The application icon's shapes, the lowest first: the PNG sizes and the SVG file are
// drawn from the same geometry.
QVector<IconShape> applicationIconShapes()
{
    const QPointF centre(256, 256);
    QVector<IconShape> shapes;
    QPainterPath body;
    body.addEllipse(centre, 248, 248);
    shapes.append({body, slate, false});

    const qreal opening = 78;
    QPolygonF hexagon;
    for (int k = 0; k < 6; ++k) {
        // Corner 0 is at the top, (256, 178), and the numbers run clockwise on the screen, because
        // y grows downwards.
        const qreal a = qDegreesToRadians(60.0 * k - 90);
        hexagon << centre + QPointF(qCos(a), qSin(a)) * opening;
    }
    QPainterPath lens;
    lens.addEllipse(centre, 206, 206);
    const QColor blades[] = {blue, teal, green, yellow, orange, red};
    for (int k = 0; k < 6; ++k) {
        // Blade k has its tip at corner k + 1. One side prolongs edge k beyond that corner; the
        // other runs along edge k + 1 and past its end, so the six wedges surround the opening
        // without gaps. For k = 5 the remainder wraps round to corners 0 and 1.
        const QPointF apex = hexagon[(k + 1) % 6];
        const QPointF along = hexagon[(k + 1) % 6] - hexagon[k];
        const QPointF next = hexagon[(k + 2) % 6] - hexagon[(k + 1) % 6];
        // The sides of a regular hexagon are as long as its radius, 78, so this factor stretches
        // an edge to 2000 units. The wedge then ends far outside the lens, whose circle alone
        // shapes the outer rim.
        const qreal far = 2000 / opening;
        QPainterPath wedge;
        wedge.moveTo(apex);
        wedge.lineTo(apex + along * far);
        wedge.lineTo(apex + (along + next) * far);
        wedge.lineTo(apex + next * far);
        wedge.closeSubpath();
        shapes.append({wedge.intersected(lens), blades[k], true});
    }
    QPainterPath opening6;
    opening6.addPolygon(hexagon);
    // Closing joins the last corner to the first, so the outline is mitred there as well. The
    // opening comes last, over the blades' inner outlines.
    opening6.closeSubpath();
    shapes.append({opening6, QColor(0xff, 0xf8, 0xe1), true});
    return shapes;
}

constexpr qreal iconOutline = 12;

void drawApplicationIcon(QPainter &p)
{
    for (const IconShape &shape : applicationIconShapes()) {
        if (shape.outlined)
            p.setPen(QPen(slate, iconOutline, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        else
            p.setPen(Qt::NoPen);
        p.setBrush(shape.fill);
        p.drawPath(shape.path);
    }
}

// Each move after the first closes the subpath before it, and the end closes the last one. An open
// triangle gives "M0.00 0.00L10.00 0.00L10.00 10.00Z". The decimal sign is a point whatever the
// locale.
QByteArray svgPathData(const QPainterPath &path)
{
    const auto number = [](qreal value) { return QByteArray::number(value, 'f', 2); };
    QByteArray data;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement: data += i == 0 ? "M" : "ZM"; break;
        case QPainterPath::LineToElement: data += "L"; break;
        case QPainterPath::CurveToElement: data += "C"; break;
        // QPainterPath keeps a cubic curve as one curve element and two data elements, so C is
        // written once and the other two points follow it after spaces.
        case QPainterPath::CurveToDataElement: data += " "; break;
        }
        data += number(e.x) + " " + number(e.y);
    }
    return data + "Z";
}

QByteArray pngFile(QImage image)
{
    // The resolution is written into the file; left alone it follows the process (a GUI
    // application takes the screen's), which would make the files differ between runs.
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(2835);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.write(image);
    return bytes;
}

// Reduces an antialiased drawing to a palette: transparent, every base colour at 32
// levels of coverage, and opaque blends between base colours for the edges where two of
// them meet. Each pixel takes the nearest entry in premultiplied RGBA.
QImage paletteImage(const QImage &drawing, const QVector<QColor> &base)
{
    // Entry 0 is transparency. For n base colours the table holds 1 + 32n + 7n(n - 1)/2 entries:
    // 72 for two and 118 for three.
    QVector<QRgb> table{qRgba(0, 0, 0, 0)};
    for (const QColor &c : base) {
        for (int level = 1; level <= 32; ++level) {
            // Level 32 would give 256, so it is capped at 255, the opaque base colour.
            table << qRgba(c.red(), c.green(), c.blue(), qMin(255, level * 8));
        }
    }
    for (int i = 0; i < base.size(); ++i) {
        for (int j = i + 1; j < base.size(); ++j) {
            // Steps 0 and 8 are left out, since they are the base colours themselves. Blue (red
            // 47) and white (red 255) give a red of 151 at step 4.
            for (int step = 1; step < 8; ++step) {
                const auto mix = [&](int a, int b) { return (a * (8 - step) + b * step) / 8; };
                table << qRgb(mix(base[i].red(), base[j].red()), mix(base[i].green(), base[j].green()),
                              mix(base[i].blue(), base[j].blue()));
            }
        }
    }
    // The index is one byte per pixel. Five base colours still fit with 231 entries; six would
    // need 298.
    Q_ASSERT(table.size() <= 256);

    QVector<QRgb> premultiplied;
    for (QRgb entry : table) {
        // Kept in the table's order, so an index found here is valid there. Premultiplying shrinks
        // colour differences between nearly transparent pixels, where they hardly show.
        premultiplied << qPremultiply(entry);
    }
    QImage result(drawing.size(), QImage::Format_Indexed8);
    result.setColorTable(table);
    for (int y = 0; y < drawing.height(); ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(drawing.constScanLine(y));
        uchar *out = result.scanLine(y);
        for (int x = 0; x < drawing.width(); ++x) {
            const QRgb px = qPremultiply(in[x]);
            int best = 0;
            int bestDistance = std::numeric_limits<int>::max();
            for (int i = 0; i < premultiplied.size(); ++i) {
                const QRgb e = premultiplied[i];
                const int dr = qRed(px) - qRed(e), dg = qGreen(px) - qGreen(e);
                const int db = qBlue(px) - qBlue(e), da = qAlpha(px) - qAlpha(e);
                const int distance = dr * dr + dg * dg + db * db + 2 * da * da;
                // Only a smaller distance replaces the choice, so a tie goes to the earlier entry.
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = i;
                }
            }
            out[x] = uchar(best);
        }
    }
    return result;
}

void putLe16(QByteArray &bytes, quint16 value)
{
    char b[2];
    qToLittleEndian(value, b);
    bytes.append(b, 2);
}

void putLe32(QByteArray &bytes, quint32 value)
{
    char b[4];
    qToLittleEndian(value, b);
    bytes.append(b, 4);
}

} // namespace

QImage applicationIcon(int size)
{
    return render(size, drawApplicationIcon);
}

QByteArray applicationIconSvg()
{
    QByteArray svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\" "
                     "viewBox=\"0 0 512 512\">\n";
    const QByteArray outline = " stroke=\"" + slate.name().toLatin1() + "\" stroke-width=\""
            + QByteArray::number(iconOutline) + "\" stroke-linejoin=\"miter\"";
    for (const IconShape &shape : applicationIconShapes()) {
        // Even-odd is also QPainterPath's default fill rule, so the SVG and PNG forms fill the
        // same areas.
        svg += "  <path fill=\"" + shape.fill.name().toLatin1() + "\" fill-rule=\"evenodd\""
                + (shape.outlined ? outline : QByteArray()) + " d=\"" + svgPathData(shape.path)
                + "\"/>\n";
    }
    return svg + "</svg>\n";
}

QByteArray bitmapIcoFile(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width(), h = image.height();
    Q_ASSERT(w <= 256 && h <= 256);
    // The AND mask is one bit per pixel, each row padded to four bytes.
    const int maskStride = ((w + 31) / 32) * 4;
    // For 64 x 64 pixels: mask rows of 8 bytes, 16384 bytes of colour, 512 of mask and 16936 with
    // the header. A width of 100 needs 13 bytes a mask row and is padded to 16.
    const quint32 colourBytes = quint32(w * h * 4);
    const quint32 maskBytes = quint32(maskStride * h);
    const quint32 imageBytes = 40 + colourBytes + maskBytes;

    QByteArray ico;
    putLe16(ico, 0); // reserved
    putLe16(ico, 1); // type: icon
    putLe16(ico, 1); // one image
    // One byte cannot hold 256, so the format writes that size as 0.
    ico.append(char(w == 256 ? 0 : w));
    ico.append(char(h == 256 ? 0 : h));
    ico.append(char(0)); // no colour table
    ico.append(char(0));
    putLe16(ico, 1);  // planes
    putLe16(ico, 32); // bits per pixel
    putLe32(ico, imageBytes);
    // The offset of the image data: the 6-byte header and one 16-byte directory entry come before
    // it.
    putLe32(ico, 6 + 16);

    // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
    putLe32(ico, 40);
    putLe32(ico, quint32(w));
    putLe32(ico, quint32(h * 2));
    putLe16(ico, 1);
    putLe16(ico, 32);
    putLe32(ico, 0); // BI_RGB
    putLe32(ico, colourBytes + maskBytes);
    putLe32(ico, 0);
    putLe32(ico, 0);
    putLe32(ico, 0);
    putLe32(ico, 0);

    // Bitmap rows run bottom-up, pixels as B, G, R, A.
    for (int y = h - 1; y >= 0; --y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            ico.append(char(qBlue(row[x])));
            ico.append(char(qGreen(row[x])));
            ico.append(char(qRed(row[x])));
            ico.append(char(qAlpha(row[x])));
        }
    }
    // The mask marks fully transparent pixels, for readers that ignore the alpha channel.
    for (int y = h - 1; y >= 0; --y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        QByteArray bits(maskStride, '\0');
        for (int x = 0; x < w; ++x) {
            if (qAlpha(row[x]) == 0) {
                // The leftmost pixel takes the highest bit: x = 10 sets 0x20 in byte 1.
                bits[x / 8] = char(bits[x / 8] | (0x80 >> (x % 8)));
            }
        }
        ico.append(bits);
    }
    return ico;
}

QVector<ArtworkFile> artworkFiles()
{
    const auto picture = [](const Drawing &draw) { return pngFile(render(int(grid), draw)); };
    // For drawings made of a few flat colours. The base list has to name each colour the drawing
    // uses, because a missing one would be replaced by the nearest entry.
    const auto palette = [](const Drawing &draw, const QVector<QColor> &base) {
        return pngFile(paletteImage(render(int(grid), draw), base));
    };
    // The icon is drawn anew at each size instead of being scaled down from one image, so its
    // edges are antialiased for that size.
    const auto icon = [](int size) { return pngFile(applicationIcon(size)); };

    return {
        {QStringLiteral("velloran.ico"), bitmapIcoFile(applicationIcon(64))},
        {QStringLiteral("velloran32.png"), icon(32)},
        {QStringLiteral("velloran100.png"), icon(100)},
        {QStringLiteral("velloran512.png"), icon(512)},
        {QStringLiteral("boy.png"), picture(drawBoy)},
        {QStringLiteral("flowers.png"), picture(drawFlowers)},
        {QStringLiteral("info.png"), picture(drawInfo)},
        {QStringLiteral("add.png"), palette(drawAdd, {blue, white})},
        {QStringLiteral("plus.png"), palette(drawPlus, {green, white})},
        {QStringLiteral("broom.png"), picture(drawBroom)},
        {QStringLiteral("eraser.png"), palette(drawEraser, {red, blue, slate})},
        {QStringLiteral("controls.png"), picture(drawControls)},
        {QStringLiteral("magnifying-glass.png"), picture(drawMagnifyingGlass)},
        {QStringLiteral("tick.png"), picture(drawTick)},
        {QStringLiteral("play-button.png"), picture(drawPlayButton)},
        {QStringLiteral("desktop/icons/velloran16.png"), icon(16)},
        {QStringLiteral("desktop/icons/velloran24.png"), icon(24)},
        {QStringLiteral("desktop/icons/velloran48.png"), icon(48)},
        {QStringLiteral("desktop/icons/velloran64.png"), icon(64)},
        {QStringLiteral("desktop/icons/velloran128.png"), icon(128)},
        {QStringLiteral("desktop/icons/velloran256.png"), icon(256)},
        {QStringLiteral("desktop/icons/velloran.svg"), applicationIconSvg()},
    };
}

} // namespace artwork
