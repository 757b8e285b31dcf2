// SPDX-License-Identifier: GPL-3.0-or-later
// How the decoder takes in the file: mapped where the kernel can map it, read where it
// cannot, refused where it is no regular file, and its pages given back when the
// decoder is done with them.

#include "filebytes.h"
#include "rawdecoder.h"
#include "testfiles.h"
#include "testsamples.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using imaging::Error;
using imaging::RawDecoder;

// QTest columns and QFETCH carry values in QVariant, so Error has to be known to Qt's meta-type
// system. The macro specialises a Qt template and therefore stands at global scope, ahead of the
// unnamed namespace.
Q_DECLARE_METATYPE(Error)

namespace {

// Whether this process maps the file now, as /proc/self/maps names it.
bool mappedNow(const QString &path)
{
    // The kernel lists the resolved path, so links in the given one are followed first. The file
    // must exist, as canonicalFilePath() gives an empty string for a missing one.
    const std::string name = QFileInfo(path).canonicalFilePath().toStdString();
    std::ifstream maps("/proc/self/maps");
    // The path ends its line, after a space. Asking for that space keeps /a/b from matching a line
    // that ends in /x/a/b, and the strict size test keeps the index of the character before the
    // name from going below zero.
    for (std::string line; std::getline(maps, line);)
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0
            && line[line.size() - name.size() - 1] == ' ')
            return true;
    return false;
}

// A regular file with a size that the kernel will not map: a sysfs attribute.
QString unmappableFile()
{
    // The first candidate that is a regular file of nonzero size is taken. With none, the null
    // string makes the test that uses it skip its row.
    for (const char *path : {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
                             "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat status;
        if (::stat(path, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
            return QString::fromUtf8(path);
    }
    return QString();
}

// The result is a deep copy, so it stays valid after the view's mapping or buffer is released.
QByteArray bytesOf(imaging::ByteView view)
{
    return QByteArray(reinterpret_cast<const char *>(view.data), int(view.size));
}

const struct {
    const char *path;
    const char *name;
} samples[] = {
    {testsamples::eos30dCr2, "the 30D CR2"},
    {testsamples::d30Crw, "the D30 CRW"},
    {testsamples::powerShotS40Crw0101, "the first S40 CRW"},
    {testsamples::powerShotS40Crw0117, "the second S40 CRW"},
};

} // namespace

// Two levels are tested: RawDecoder, opened by descriptor or by path, and FileBytes on its own.
// What the classes report is checked against the kernel's own list of mappings.
class TestFileInput : public QObject
{
    Q_OBJECT

private slots:
    void onlyARegularFileIsRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Error>("error");
        QTest::newRow("a folder is unreadable") << "folder" << Error::InputUnreadable;
        QTest::newRow("a pipe is unreadable") << "pipe" << Error::InputUnreadable;
        QTest::newRow("a device that maps without end is unreadable") << "zeros"
                                                                       << Error::InputUnreadable;
        QTest::newRow("an empty file is no RAW image") << "empty" << Error::NotRawImage;
    }

    void onlyARegularFileIsRead()
    {
        QFETCH(QString, kind);
        QFETCH(Error, error);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // -1 stands for "not opened". Only the pipe row sets writer, so the other rows have no
        // second descriptor to close.
        int fd = -1, writer = -1;
        if (kind == "folder") {
            fd = ::open(QFile::encodeName(folder.path()).constData(), O_RDONLY | O_DIRECTORY);
        } else if (kind == "pipe") {
            // The write end stays open until the decoder has answered: an empty pipe with a writer
            // has no end of file, so a decoder that tried to read it would wait instead of getting
            // zero bytes.
            int ends[2];
            QCOMPARE(::pipe(ends), 0);
            fd = ends[0];
            writer = ends[1];
        } else if (kind == "zeros") {
            fd = ::open("/dev/zero", O_RDONLY);
        } else {
            const QString path = folder.filePath("IMG_0001.CR2");
            QVERIFY(testsupport::writeFile(path, QByteArray("")));
            fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        }
        QVERIFY(fd >= 0);
        RawDecoder decoder;
        // The descriptor remains the caller's. It is closed before the comparisons because a
        // failed QCOMPARE returns from the function at once and would leak it.
        const Error opened = decoder.open(fd);
        ::close(fd);
        if (writer >= 0)
            ::close(writer);
        QCOMPARE(opened, error);
        QVERIFY(decoder.fileBytes().empty());
    }

    void theBytesAreTheFilesMappedOrNot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("mapped");
        for (const auto &sample : samples)
            QTest::addRow("%s is mapped", sample.name) << QString(sample.path) << true;
        QTest::newRow("a file the kernel cannot map is read") << unmappableFile() << false;
    }

    void theBytesAreTheFilesMappedOrNot()
    {
        QFETCH(QString, path);
        QFETCH(bool, mapped);
        // This test comes before the one for existence: an empty path does not exist either, and
        // would be skipped with the message about the missing sample.
        if (path.isEmpty())
            QSKIP("no sysfs attribute to read here");
        if (!QFileInfo::exists(path))
            QSKIP(testsamples::eos30dMissing);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        imaging::FileBytes bytes;
        const Error loaded = bytes.load(fd);
        ::close(fd);
        QCOMPARE(loaded, Error::Ok);
        QCOMPARE(bytes.mapped(), mapped);
        // An ordinary read is the reference. It must not be empty, or two empty arrays would
        // compare as equal.
        const QByteArray read = testsupport::readFile(path);
        QVERIFY(!read.isEmpty());
        // A sysfs attribute claims a page and holds a line: the copy is what was there.
        QCOMPARE(bytesOf(bytes.bytes()), read);
        // mapped() is the object's own word; this asks the kernel. After release() neither kind of
        // file may be mapped, so the last check needs no case for the row that was read.
        QCOMPARE(mappedNow(path), mapped);
        bytes.release();
        QVERIFY(bytes.bytes().empty());
        QVERIFY(!mappedNow(path));
    }

    void theMappingGoesWithTheBytes_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<QString>("end");
        // The "end" column picks the branch by which the test lets go of the file.
        for (const auto &sample : samples)
            QTest::addRow("%s, its bytes released after unpacking", sample.name)
                << QString(sample.path) << "released";
        QTest::newRow("the 30D CR2, closed") << QString(testsamples::eos30dCr2) << "closed";
        QTest::newRow("the 30D CR2, the decoder gone") << QString(testsamples::eos30dCr2)
                                                       << "destroyed";
        QTest::newRow("the 30D CR2, opened again on a D30 CRW")
            << QString(testsamples::eos30dCr2) << "reopened";
    }

    void theMappingGoesWithTheBytes()
    {
        QFETCH(QString, sample);
        QFETCH(QString, end);
        if (!QFileInfo::exists(sample))
            QSKIP(testsamples::eos30dMissing);
        // Held by pointer so that the "destroyed" row can end the decoder's life while the test
        // goes on to look at the mappings.
        auto decoder = std::make_unique<RawDecoder>();
        QCOMPARE(decoder->open(sample.toStdString()), Error::Ok);
        // The descriptor is closed by now; the mapping alone holds the file.
        QVERIFY(mappedNow(sample));
        QVERIFY(!decoder->fileBytes().empty());
        if (end == "released") {
            // Unpacking leaves the file mapped; the mapping goes only with releaseFileBytes().
            QCOMPARE(decoder->unpack(), Error::Ok);
            QVERIFY(mappedNow(sample));
            QVERIFY(decoder->releaseFileBytes());
            QVERIFY(decoder->fileBytes().empty());
        } else if (end == "closed") {
            decoder->close();
        } else if (end == "destroyed") {
            decoder.reset();
        } else {
            // No close() comes between: opening a second file has to drop the first one's mapping
            // by itself.
            QCOMPARE(decoder->open(std::string(testsamples::d30Crw)), Error::Ok);
            QVERIFY(mappedNow(QString(testsamples::d30Crw)));
        }
        // Each branch ends here, with the first sample no longer mapped.
        QVERIFY(!mappedNow(sample));
    }
};

QTEST_GUILESS_MAIN(TestFileInput)
#include "tst_fileinput.moc"
