// SPDX-License-Identifier: GPL-3.0-or-later
// The metadata of real RAW files through convertRawFile, read back with exiftool and
// Exiv2: the maker's notes as the camera wrote them, values cross-checked with LibRaw,
// long texts kept whole, a thumbnail, and files that exiftool finds nothing wrong with.

#include "outputchecks.h"

#include "md5.h"
#include "rawconversion.h"
#include "rawmutator.h"
#include "testsamples.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <exiv2/exiv2.hpp>

#include <cmath>

namespace {

const QString powerShot0101 = QString::fromUtf8(testsamples::powerShotS40Crw0101);
const QString powerShot0117 = QString::fromUtf8(testsamples::powerShotS40Crw0117);

// exiftool's answer on standard output, or a null string when it failed.
QString exiftool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("exiftool"), arguments);
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0)
        return {};
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// "Name: value" lines (exiftool -s -s) as a map.
QMap<QString, QString> tagLines(const QString &text)
{
    QMap<QString, QString> tags;
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
        const int colon = line.indexOf(QLatin1String(": "));
        if (colon > 0)
            tags.insert(line.left(colon).trimmed(), line.mid(colon + 2));
    }
    return tags;
}

// The EXIF thumbnail of a file, decoded.
QImage exifThumbnail(const QString &path)
{
    try {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        const Exiv2::ExifThumbC thumbnail(image->exifData());
        const Exiv2::DataBuf jpeg = thumbnail.copy();
        if (QString::fromLatin1(thumbnail.mimeType()) != QLatin1String("image/jpeg"))
            return {};
        return QImage::fromData(jpeg.pData_, int(jpeg.size_), "JPEG");
    } catch (const Exiv2::AnyError &) {
        return {};
    }
}

bool writeFile(const QString &path, const std::vector<std::uint8_t> &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()))
        == qint64(bytes.size());
}

void putShort(std::vector<std::uint8_t> &bytes, std::size_t at, std::int16_t value)
{
    bytes[at] = std::uint8_t(std::uint16_t(value) & 0xFF);
    bytes[at + 1] = std::uint8_t(std::uint16_t(value) >> 8);
}

// The extended XMP of a JPEG file, its parts joined by their offsets, and the name (GUID)
// the parts give it; empty when there is none or the parts do not agree.
QByteArray extendedXmp(const QString &path, QByteArray *guid)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    const QByteArray signature("http://ns.adobe.com/xmp/extension/\0", 35);
    QByteArray whole;
    int at = 2;
    while (at + 4 <= bytes.size() && uchar(bytes[at]) == 0xFF && uchar(bytes[at + 1]) != 0xDA) {
        const int length = (uchar(bytes[at + 2]) << 8) | uchar(bytes[at + 3]);
        const QByteArray payload = bytes.mid(at + 4, length - 2);
        if (uchar(bytes[at + 1]) == 0xE1 && payload.startsWith(signature) && payload.size() > 75) {
            const QByteArray name = payload.mid(35, 32);
            auto number = [&](int offset) {
                return quint32(uchar(payload[offset])) << 24 | quint32(uchar(payload[offset + 1])) << 16
                    | quint32(uchar(payload[offset + 2])) << 8 | quint32(uchar(payload[offset + 3]));
            };
            const quint32 total = number(67), offset = number(71);
            if ((!guid->isEmpty() && *guid != name) || offset > total)
                return {};
            *guid = name;
            whole.resize(int(total));
            const QByteArray part = payload.mid(75);
            if (offset + quint32(part.size()) > total)
                return {};
            std::copy(part.begin(), part.end(), whole.begin() + offset);
        }
        at += 2 + length;
    }
    return whole;
}

// Maker's-note entries that describe the RAW file rather than the picture, which the
// output leaves out: the RAW thumbnail's area, offsets into the RAW file, and for CRW
// files the sensor's borders.
bool describesTheRawFile(const QString &tag)
{
    static const QSet<QString> tags = {"ThumbnailImageValidArea", "VRDOffset",
                                       "OriginalDecisionDataOffset"};
    return tags.contains(tag) || tag.startsWith(QLatin1String("Sensor"))
        || tag.startsWith(QLatin1String("BlackMask"));
}

} // namespace

class TestMetadata : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;

    // Converts into the test's folder; answers the output's path, empty on failure.
    QString convert(const QString &input, const QString &name, bool jpeg)
    {
        const QString output = m_folder.filePath(name + (jpeg ? ".jpg" : ".tif"));
        const imaging::Error result = convertRawFile(input, output, jpeg, 10);
        if (result != imaging::Error::Ok) {
            qWarning("%s: %s", qPrintable(input), imaging::errorText(result));
            return {};
        }
        return output;
    }

    void sampleRows()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<bool>("jpeg");
        const struct {
            const char *name;
            QString path;
        } samples[] = {
            {"EOS 30D CR2", inspection::eos30dRawPath()},
            {"EOS D30 CRW", inspection::d30RawPath()},
            {"PowerShot S40 CRW 0101", powerShot0101},
            {"PowerShot S40 CRW 0117", powerShot0117},
        };
        for (const auto &sample : samples)
            for (const bool jpeg : {true, false})
                QTest::addRow("%s to %s", sample.name, jpeg ? "JPEG" : "TIFF")
                        << sample.path << jpeg;
    }

    // The output of the row's sample (sampleRows), converted once for all the tests
    // that read it; empty when the conversion failed.
    QString sampleOutput()
    {
        QFETCH(QString, raw);
        QFETCH(bool, jpeg);
        const QString name = QFileInfo(raw).completeBaseName();
        const QString output = m_folder.filePath(name + (jpeg ? ".jpg" : ".tif"));
        return QFile::exists(output) ? output : convert(raw, name, jpeg);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(inspection::eos30dRawPath()), testsamples::eos30dMissing);
        QVERIFY2(QFile::exists(powerShot0101), qPrintable(powerShot0101));
        QVERIFY2(!exiftool({"-ver"}).isEmpty(),
                 "exiftool is missing: install Debian's libimage-exiftool-perl");
        QVERIFY(m_folder.isValid());
        imaging::initialize();
    }

    void cleanupTestCase() { imaging::terminate(); }

    void exiftoolFindsNothingWrong_data() { sampleRows(); }
    void exiftoolFindsNothingWrong()
    {
        const QString output = sampleOutput();
        QVERIFY(!output.isEmpty());
        const QString report = exiftool({"-validate", "-warning", "-a", "-s", "-s", output});
        QCOMPARE(report.trimmed(), QString("Validate: OK"));
    }

    void makerNotesReadAsInTheRawFile_data() { sampleRows(); }
    void makerNotesReadAsInTheRawFile()
    {
        QFETCH(QString, raw);
        const QString output = sampleOutput();
        QVERIFY(!output.isEmpty());
        const auto camera = tagLines(exiftool({"-n", "-a", "-s", "-s", "-Canon:all", raw}));
        const auto ours = tagLines(exiftool({"-n", "-a", "-s", "-s", "-Canon:all", output}));
        int compared = 0;
        for (auto tag = camera.cbegin(); tag != camera.cend(); ++tag) {
            if (describesTheRawFile(tag.key()))
                continue;
            QVERIFY2(ours.contains(tag.key()), qPrintable(tag.key()));
            QVERIFY2(ours.value(tag.key()) == tag.value(),
                     qPrintable(tag.key() + ": " + ours.value(tag.key()) + " against "
                                + tag.value()));
            ++compared;
        }
        QVERIFY2(compared >= 40, qPrintable(QString::number(compared)));
        // What only the CRW's own records hold reads the same too.
        if (raw.endsWith(QLatin1String(".CRW"))) {
            const auto records = tagLines(exiftool(
                    {"-n", "-s", "-s", "-CanonRaw:OwnerName", "-CanonRaw:SerialNumber",
                     "-CanonRaw:CanonFirmwareVersion", raw}));
            for (auto tag = records.cbegin(); tag != records.cend(); ++tag)
                QCOMPARE(ours.value(tag.key()), tag.value());
        }
    }

    void recordDescribesTheOutput_data() { sampleRows(); }
    void recordDescribesTheOutput()
    {
        QFETCH(QString, raw);
        const QString output = sampleOutput();
        QVERIFY(!output.isEmpty());
        const auto exif = inspection::exifFields(output);
        QCOMPARE(exif.value("Exif.Image.Software"), QString("Velloran 1.2.0.0"));
        QCOMPARE(exif.value("Exif.Image.Orientation"), QString("1"));
        // 2.3, which brought the lens model that most of them carry.
        QCOMPARE(exif.value("Exif.Photo.ExifVersion"), QString("48 50 51 48"));
        // A CRW names its owner in its own records only; the output calls that Artist.
        if (raw == inspection::d30RawPath())
            QCOMPARE(exif.value("Exif.Image.Artist"), QString("Marc-Andre Keune"));

        inspection::OutputImage picture;
        QVERIFY(inspection::readOutput(output, picture));
        const QImage thumbnail = exifThumbnail(output);
        QVERIFY(!thumbnail.isNull());
        QCOMPARE(std::max(thumbnail.width(), thumbnail.height()), 160);
        const double aspect = double(picture.pixels.width()) / picture.pixels.height();
        QVERIFY2(std::abs(double(thumbnail.width()) / thumbnail.height() - aspect) < 0.02,
                 qPrintable(QString("%1x%2").arg(thumbnail.width()).arg(thumbnail.height())));
        // The thumbnail shows the picture: the same mean levels, near enough.
        const auto big = inspection::channelMeans(picture.pixels);
        const auto small = inspection::channelMeans(thumbnail.convertToFormat(QImage::Format_RGB888));
        for (int c = 0; c < 3; ++c)
            QVERIFY2(std::abs(big[c] - small[c]) < 4,
                     qPrintable(QString("channel %1: %2 against %3").arg(c).arg(small[c]).arg(big[c])));
    }

    // Exiv2 reads a CRW's exposure from another record than the camera's software
    // does; where the two disagree, LibRaw's reading of the camera's record counts.
    void shotDataFollowsTheCamerasRecord_data()
    {
        QTest::addColumn<int>("targetShutter");   // TargetShutterSpeed, 32nds of a stop
        QTest::addColumn<int>("shutterValue");    // ShutterSpeedValue, which Exiv2 reads
        QTest::addColumn<double>("seconds");
        QTest::newRow("both records agree: the file's own value") << 245 << 244 << 1 / 203.0;
        QTest::newRow("8 s exposure where Exiv2 reads 1 s") << -96 << 0 << 8.0;
        QTest::newRow("1/1000 s where Exiv2 reads 1/125 s") << 319 << 224 << 1 / 1000.0;
    }
    void shotDataFollowsTheCamerasRecord()
    {
        QFETCH(int, targetShutter);
        QFETCH(int, shutterValue);
        QFETCH(double, seconds);
        std::vector<std::uint8_t> crw = robustness::readFile(inspection::d30RawPath().toStdString());
        std::size_t size = 0;
        const std::size_t shotInfo = robustness::ciffRecordOffset(crw, 0x102a, &size);
        QVERIFY(shotInfo > 0 && size >= 2 * 0x16);
        putShort(crw, shotInfo + 2 * 5, std::int16_t(targetShutter));
        putShort(crw, shotInfo + 2 * 0x15, std::int16_t(shutterValue));
        const QString raw = m_folder.filePath(QString("shot%1.CRW").arg(targetShutter));
        QVERIFY(writeFile(raw, crw));

        const QString output = convert(raw, QString("shot %1").arg(targetShutter), true);
        QVERIFY(!output.isEmpty());
        const double written =
                exiftool({"-n", "-s", "-s", "-s", "-ExifIFD:ExposureTime", output}).toDouble();
        QVERIFY2(std::abs(written / seconds - 1) < 0.03,
                 qPrintable(QString("%1 s against %2 s").arg(written).arg(seconds)));
    }

    // No text is cut: what does not fit the JPEG's EXIF segment stays whole in its XMP,
    // and XMP beyond one segment goes on as extended XMP.
    void longTextsAreKeptWhole_data()
    {
        QTest::addColumn<QString>("tag");       // written into the RAW file by exiftool
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("readBack");  // where exiftool finds it in the output
        QTest::addColumn<bool>("jpeg");
        for (const bool jpeg : {true, false}) {
            const char *format = jpeg ? "JPEG" : "TIFF";
            QTest::addRow("30 KB ImageDescription, %s", format)
                    << "IFD0:ImageDescription" << 30000 << "IFD0:ImageDescription" << jpeg;
            QTest::addRow("70 KB ImageDescription, %s", format)
                    << "IFD0:ImageDescription" << 70000 << "XMP-dc:Description" << jpeg;
            QTest::addRow("150 KB XMP description, %s", format)
                    << "XMP-dc:Description" << 150000 << "XMP-dc:Description" << jpeg;
        }
    }
    void longTextsAreKeptWhole()
    {
        QFETCH(QString, tag);
        QFETCH(int, length);
        QFETCH(QString, readBack);
        QFETCH(bool, jpeg);
        QString text;
        for (int i = 0; text.size() < length; ++i)
            text += QString("line %1 of a long caption, ").arg(i);
        text.truncate(length);
        const QString textFile = m_folder.filePath("caption.txt");
        QFile caption(textFile);
        QVERIFY(caption.open(QIODevice::WriteOnly));
        caption.write(text.toUtf8());
        caption.close();
        const QString raw = m_folder.filePath("captioned.CR2");
        QFile::remove(raw);
        QVERIFY(QFile::copy(inspection::eos30dRawPath(), raw));
        QFile::setPermissions(raw, QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(!exiftool({"-overwrite_original", "-m", QString("-%1<=%2").arg(tag, textFile), raw})
                         .isNull());

        const QString output = convert(raw, "captioned", jpeg);
        QVERIFY(!output.isEmpty());
        const QString found = exiftool({"-b", "-" + readBack, output});
        QCOMPARE(found.size(), text.size());
        QVERIFY(found == text);
        // Extended XMP is named by the MD5 of the extension, as the standard part says.
        QByteArray guid;
        const QByteArray extension = jpeg ? extendedXmp(output, &guid) : QByteArray();
        if (jpeg && length > 65000) {
            QVERIFY(!extension.isEmpty());
            QCOMPARE(guid, QCryptographicHash::hash(extension, QCryptographicHash::Md5).toHex().toUpper());
            QCOMPARE(exiftool({"-s", "-s", "-s", "-XMP-xmpNote:HasExtendedXMP", output}).trimmed(),
                     QString::fromLatin1(guid));
        }
        const QString report = exiftool({"-validate", "-warning", "-a", "-s", "-s", output});
        QCOMPARE(report.trimmed(), QString("Validate: OK"));
        // The maker's notes stay however long the texts are.
        QVERIFY(!exiftool({"-s", "-s", "-s", "-Canon:SerialNumber", output}).trimmed().isEmpty());
    }

    // What a photo manager or the camera may have added to the RAW file reaches the
    // output: IPTC, GPS, the time's fractions and offset, XMP.
    void recordsOfTheRawFileAreKept_data()
    {
        QTest::addColumn<QStringList>("written");   // exiftool assignments into the RAW file
        QTest::addColumn<QStringList>("expected");  // "Group:Tag=value" read back with -n
        QTest::addColumn<bool>("jpeg");
        QTest::addColumn<QString>("validation");
        const QString ok = "Validate: OK";
        for (const bool jpeg : {true, false}) {
            const char *format = jpeg ? "JPEG" : "TIFF";
            QTest::addRow("IPTC keywords and headline, %s", format)
                    << QStringList{"-IPTC:Keywords=alps", "-IPTC:Keywords=snow", "-IPTC:Headline=Summit"}
                    << QStringList{"IPTC:Keywords=alps, snow", "IPTC:Headline=Summit"} << jpeg << ok;
            QTest::addRow("GPS position, %s", format)
                    << QStringList{"-GPSLatitude=46.5", "-GPSLatitudeRef=N", "-GPSLongitude=8.25",
                                   "-GPSLongitudeRef=E"}
                    << QStringList{"GPS:GPSLatitude=46.5", "GPS:GPSLongitude=8.25"} << jpeg
                    // exiftool wants a TIFF's GPS record to say how the position was found,
                    // which the camera's record does not: nothing is made up for it.
                    << (jpeg ? ok
                             : "Validate: 1 Warning\nWarning: Missing required TIFF GPS tag 0x001b "
                               "GPSProcessingMethod");
            QTest::addRow("time offset and fractions of a second, EXIF 2.31, %s", format)
                    << QStringList{"-ExifIFD:OffsetTimeOriginal=+02:00", "-ExifIFD:SubSecTimeOriginal=42"}
                    << QStringList{"ExifIFD:OffsetTimeOriginal=+02:00", "ExifIFD:SubSecTimeOriginal=42",
                                   "ExifIFD:ExifVersion=0231"}
                    << jpeg << ok;
            if (jpeg) {
                // 1000 keywords of 64 bytes (the most that IPTC and exiftool take): more
                // IPTC than a JPEG segment holds.
                QStringList keywords, assignments;
                for (int i = 0; i < 1000; ++i) {
                    keywords << QString("keyword %1 ").arg(i, 4, 10, QChar('0')).leftJustified(64, 'x');
                    assignments << "-IPTC:Keywords=" + keywords.back();
                }
                QTest::addRow("IPTC beyond one segment, kept in the XMP, JPEG")
                        << assignments << QStringList{"XMP-dc:Subject=" + keywords.join(", ")}
                        << jpeg << ok;
            }
            QTest::addRow("XMP title and rating, %s", format)
                    << QStringList{"-XMP-dc:Title=Harbour", "-XMP-xmp:Rating=5"}
                    << QStringList{"XMP-dc:Title=Harbour", "XMP-xmp:Rating=5"} << jpeg << ok;
        }
    }
    void recordsOfTheRawFileAreKept()
    {
        QFETCH(QStringList, written);
        QFETCH(QStringList, expected);
        QFETCH(bool, jpeg);
        QFETCH(QString, validation);
        const QString raw = m_folder.filePath("recorded.CR2");
        QFile::remove(raw);
        QVERIFY(QFile::copy(inspection::eos30dRawPath(), raw));
        QFile::setPermissions(raw, QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(!exiftool(QStringList{"-overwrite_original"} + written + QStringList{raw}).isNull());

        const QString output = convert(raw, "recorded", jpeg);
        QVERIFY(!output.isEmpty());
        QStringList arguments{"-n", "-s", "-s", "-G1"};
        for (const QString &tag : expected)
            arguments << "-" + tag.section('=', 0, 0);
        const auto found = tagLines(exiftool(arguments << output));
        for (const QString &tag : expected) {
            const QString key = "[" + tag.section(':', 0, 0) + "] " + tag.section('=', 0, 0).section(':', 1);
            QVERIFY2(found.value(key) == tag.section('=', 1),
                     qPrintable(tag + " read as " + found.value(key)));
        }
        QCOMPARE(exiftool({"-validate", "-warning", "-a", "-s", "-s", output}).trimmed(),
                 validation);
    }

    // XMP sidecars beside the RAW file, as photo managers write them, merged into the
    // output's XMP and winning over the file's own; a damaged one is left out.
    void sidecarsJoinTheOutputsXmp_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QStringList>("sidecars");   // "SUFFIX=CONTENT": rating,keyword... or "damaged" or "link"
        QTest::addColumn<bool>("jpeg");
        QTest::addColumn<QString>("rating");       // XMP-xmp:Rating of the output, empty: none
        QTest::addColumn<QString>("keywords");     // XMP-dc:Subject
        QTest::addColumn<bool>("warned");
        const QString d30 = inspection::d30RawPath();
        QTest::newRow("NAME.xmp, as Lightroom names it")
                << d30 << QStringList{".xmp=4,flowers,garden"} << true << "4" << "flowers, garden" << false;
        QTest::newRow("NAME.CRW.xmp, as darktable names it, into a TIFF")
                << d30 << QStringList{".CRW.xmp=3,sea"} << false << "3" << "sea" << false;
        QTest::newRow("both: each property from the one of the whole name where it has it")
                << d30 << QStringList{".xmp=2,flowers", ".CRW.xmp=5"} << true << "5" << "flowers" << false;
        QTest::newRow("the sidecar wins over the RAW file's own XMP")
                << QString("own-xmp") << QStringList{".xmp=4,flowers,garden"} << true << "4"
                << "flowers, garden" << false;
        QTest::newRow("without a sidecar the RAW file's own XMP stays")
                << QString("own-xmp") << QStringList{} << true << "1" << "old keyword" << false;
        QTest::newRow("a damaged sidecar is left out, with a warning")
                << d30 << QStringList{".xmp=damaged"} << true << "" << "" << true;
        QTest::newRow("a damaged sidecar beside a good one: the good one counts")
                << d30 << QStringList{".xmp=4,flowers", ".CRW.xmp=damaged"} << false << "4" << "flowers" << true;
        QTest::newRow("a link in a sidecar's place is not followed")
                << d30 << QStringList{".xmp=link"} << true << "" << "" << false;
    }
    void sidecarsJoinTheOutputsXmp()
    {
        QFETCH(QString, raw);
        QFETCH(QStringList, sidecars);
        QFETCH(bool, jpeg);
        QFETCH(QString, rating);
        QFETCH(QString, keywords);
        QFETCH(bool, warned);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString input = folder.filePath("IMG_0001.CRW");
        if (raw == "own-xmp") {
            // A RAW file with XMP of its own: the 30D's CR2 with a rating and a keyword.
            const QString cr2 = folder.filePath("IMG_0001.CR2");
            QVERIFY(QFile::copy(inspection::eos30dRawPath(), cr2));
            QFile::setPermissions(cr2, QFile::ReadOwner | QFile::WriteOwner);
            QVERIFY(!exiftool({"-overwrite_original", "-XMP-xmp:Rating=1",
                               "-XMP-dc:Subject=old keyword", cr2}).isNull());
            QVERIFY(QFile::rename(cr2, input));
        } else {
            QVERIFY(QFile::copy(raw, input));
        }
        for (const QString &sidecar : sidecars) {
            const QString path = folder.filePath("IMG_0001" + sidecar.section('=', 0, 0));
            const QString content = sidecar.section('=', 1);
            if (content == "link") {
                const QString elsewhere = folder.filePath("elsewhere.xmp");
                QFile target(elsewhere);
                QVERIFY(target.open(QIODevice::WriteOnly));
                target.write("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                             "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='5'/>"
                             "</rdf:RDF></x:xmpmeta>");
                target.close();
                QVERIFY(QFile::link(elsewhere, path));
                continue;
            }
            QByteArray packet;
            if (content == "damaged") {
                packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Descr";
            } else {
                const QStringList values = content.split(',');
                packet = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
                         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                         "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
                         "xmlns:dc='http://purl.org/dc/elements/1.1/' xmp:Rating='"
                        + values.front().toUtf8() + "'>";
                if (values.size() > 1) {
                    packet += "<dc:subject><rdf:Bag>";
                    for (const QString &keyword : values.mid(1))
                        packet += "<rdf:li>" + keyword.toUtf8() + "</rdf:li>";
                    packet += "</rdf:Bag></dc:subject>";
                }
                packet += "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
            }
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(packet);
        }

        const QString output = folder.filePath(jpeg ? "IMG_0001.jpg" : "IMG_0001.tif");
        QCOMPARE(convertRawFile(input, output, jpeg, 10), imaging::Error::Ok);
        QCOMPARE(QString::fromUtf8(imaging::lastWarning()).isEmpty(), !warned);
        const auto xmp = tagLines(exiftool({"-s", "-s", "-XMP-xmp:Rating", "-XMP-dc:Subject", output}));
        QCOMPARE(xmp.value("Rating"), rating);
        QCOMPARE(xmp.value("Subject"), keywords);
        QCOMPARE(exiftool({"-validate", "-warning", "-a", "-s", "-s", output}).trimmed(),
                 QString("Validate: OK"));
    }

    // Extended XMP names its parts by the MD5 of the extension, in upper-case hex; Qt's
    // MD5 is the reference, over the lengths where the padding changes.
    void extendedXmpIsNamedByItsMd5_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("message digest") << QByteArray("message digest");
        QTest::newRow("55 bytes: the length still fits the first block") << QByteArray(55, 'x');
        QTest::newRow("56 bytes: the length needs a second block") << QByteArray(56, 'x');
        QTest::newRow("64 bytes: one whole block") << QByteArray(64, 'x');
        QTest::newRow("100 KB of XMP") << QByteArray("<rdf:li>keyword</rdf:li>").repeated(4200);
    }
    void extendedXmpIsNamedByItsMd5()
    {
        QFETCH(QByteArray, text);
        const std::string bytes(text.constData(), std::size_t(text.size()));
        QCOMPARE(QString::fromStdString(imaging::md5Hex(bytes)),
                 QString(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex().toUpper()));
    }
};

QTEST_GUILESS_MAIN(TestMetadata)
#include "tst_metadata.moc"
