// SPDX-License-Identifier: GPL-3.0-or-later
// Builds a Windows stub executable with the program's resource script (MinGW-w64 cross
// tools, configured through resources/CMakeLists.txt as a Windows build is) and reads its
// resources back from the PE file.

#include "testfiles.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtEndian>
#include <QtTest>

namespace {

// Builds a small Windows executable with CMake and checks the resources embedded in it by parsing
// the PE bytes directly. initTestCase runs both build steps and has readResources flatten the
// resource tree into m_resources. The tests then look records up by type through resource(), while
// version() parses the version block into a tree of VersionNode. Both parsers read through Bytes,
// whose failure flag is checked once after a whole walk. The tests only read what initTestCase
// stored, so they do not depend on one another's order.
struct PeResource {
    QString type;     // a number, or a name in quotes
    QString name;     // likewise
    quint16 language; // the leaf's ID
    QByteArray data;
};

// Bounds-checked little-endian reads; a read past the end yields 0 and clears ok.
class Bytes
{
public:
    explicit Bytes(const QByteArray &data) : m_data(data) {}
    bool ok() const { return m_ok; }
    int size() const { return m_data.size(); }
    // Offsets and lengths are 64-bit, so adding two 32-bit values from the file cannot wrap around
    // and pass the check. The flag stays cleared after the first failure, which lets callers do
    // many reads and test ok() at the end.
    bool has(qint64 offset, qint64 length)
    {
        if (offset < 0 || length < 0 || offset + length > m_data.size()) {
            m_ok = false;
            return false;
        }
        return true;
    }
    quint16 u16(qint64 offset) { return has(offset, 2) ? qFromLittleEndian<quint16>(m_data.constData() + offset) : 0; }
    quint32 u32(qint64 offset) { return has(offset, 4) ? qFromLittleEndian<quint32>(m_data.constData() + offset) : 0; }
    QByteArray mid(qint64 offset, qint64 length) { return has(offset, length) ? m_data.mid(int(offset), int(length)) : QByteArray(); }

private:
    QByteArray m_data;
    bool m_ok = true;
};

// The resource tree of a PE32+ file: type, name and language directories, then the data.
QVector<PeResource> readResources(const QByteArray &file, QString *error)
{
    Bytes pe(file);
    // The DOS header holds the offset of the PE header at 0x3c. A file too short for it yields 0
    // here and then fails the signature check.
    const quint32 header = pe.u32(0x3c);
    if (pe.mid(header, 4) != QByteArray("PE\0\0", 4)) {
        *error = QStringLiteral("no PE signature");
        return {};
    }
    // The COFF header follows the 4-byte signature: the section count is 2 bytes into it, the
    // optional header's size 16. It is 20 bytes long, so the optional header starts at 4 + 20 =
    // 24.
    const quint16 sectionCount = pe.u16(header + 6);
    const quint16 optionalSize = pe.u16(header + 20);
    const qint64 optional = header + 24;
    if (pe.u16(optional) != 0x20b) {
        *error = QStringLiteral("not a PE32+ image");
        return {};
    }
    // In a PE32+ optional header the data directories begin at 112, 8 bytes apiece; index 2 is the
    // resource table. PE32 places them elsewhere, hence the magic check above.
    const quint32 resourceRva = pe.u32(optional + 112 + 2 * 8);

    // Maps an address in the loaded image to an offset in the file.
    const qint64 sections = optional + optionalSize;
    const auto fileOffset = [&](quint32 rva) -> qint64 {
        for (int i = 0; i < sectionCount; ++i) {
            const qint64 s = sections + 40 * i;
            // A section header takes 40 bytes. With address 0x5000, rawSize 0x400 and raw 0x1200,
            // the address 0x5010 maps to 0x1200 + 0x10 = 0x1210. An address outside the stored
            // part of the sections gives -1.
            const quint32 address = pe.u32(s + 12), rawSize = pe.u32(s + 16), raw = pe.u32(s + 20);
            if (rva >= address && rva < address + rawSize) {
                return raw + (rva - address);
            }
        }
        return -1;
    };
    const qint64 root = fileOffset(resourceRva);
    if (resourceRva == 0 || root < 0) {
        *error = QStringLiteral("no resource section");
        return {};
    }

    // The target keeps its high bit, which marks a subdirectory; callers mask it off before
    // descending. Offsets in the tree count from root, not from the start of the file.
    struct Entry {
        QString id;
        quint32 target;
    };
    const auto entries = [&](quint32 directory) {
        QVector<Entry> result;
        const qint64 d = root + directory;
        // Named and numbered entries are counted separately but stored in one run after the
        // 16-byte directory header. Checking ok() in the loop ends it early when a damaged count
        // leads past the end.
        const int count = pe.u16(d + 12) + pe.u16(d + 14);
        for (int i = 0; i < count && pe.ok(); ++i) {
            const quint32 name = pe.u32(d + 16 + 8 * i);
            const quint32 target = pe.u32(d + 16 + 8 * i + 4);
            QString id;
            // A set high bit means the other 31 bits locate a string: a 16-bit character count,
            // then that many UTF-16 units with no terminator. IDI_ICON1 has count 9, so 18 bytes
            // are read. The quotes keep a resource named "16" distinct from the number 16.
            if (name & 0x80000000u) {
                const qint64 s = root + (name & 0x7fffffffu);
                const QByteArray utf16 = pe.mid(s + 2, 2 * pe.u16(s));
                id = QLatin1Char('"') + QString::fromUtf16(reinterpret_cast<const ushort *>(utf16.constData()), utf16.size() / 2)
                     + QLatin1Char('"');
            } else {
                id = QString::number(name);
            }
            result.append({id, target});
        }
        return result;
    };

    QVector<PeResource> resources;
    // The three levels are fixed by the format, so the nesting replaces recursion. Records come
    // out in directory order, which the test of the exact resource list relies on.
    for (const Entry &type : entries(0)) {
        for (const Entry &name : entries(type.target & 0x7fffffffu)) {
            for (const Entry &language : entries(name.target & 0x7fffffffu)) {
                // A language entry points to a data record, not a directory, so its target is used
                // unmasked. That record stores an image address, which needs fileOffset, and then
                // the size. An unmapped address becomes -1, which mid() rejects and so clears
                // ok().
                const qint64 leaf = root + language.target;
                const qint64 data = fileOffset(pe.u32(leaf));
                resources.append({type.id, name.id, quint16(language.id.toUInt()), pe.mid(data, pe.u32(leaf + 4))});
            }
        }
    }
    if (!pe.ok()) {
        *error = QStringLiteral("resource tree runs past the end of the file");
        return {};
    }
    return resources;
}

// One node of a VS_VERSIONINFO tree: key, value and children, each aligned to four bytes.
struct VersionNode {
    QString key;
    quint16 type = 0; // 1: the value is text
    QByteArray value;
    QVector<VersionNode> children;

    // The pointer refers into this node's own children, so the tree must outlive it; null when no
    // child has that key.
    const VersionNode *child(const QString &name) const
    {
        for (const VersionNode &c : children) {
            if (c.key == name) {
                return &c;
            }
        }
        return nullptr;
    }
    // Cuts at the first NUL, since the stored length may include the terminator; without one the
    // whole value is text.
    QString text() const
    {
        QString s = QString::fromUtf16(reinterpret_cast<const ushort *>(value.constData()), value.size() / 2);
        return s.left(s.indexOf(QChar(0)) < 0 ? s.size() : s.indexOf(QChar(0)));
    }
};

// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
qint64 aligned(qint64 offset)
{
    return (offset + 3) & ~qint64(3);
}

// Reads a node and, by recursion, its children. Offsets count from the start of the block, so
// alignment is right only when bytes begins there. A truncated block yields a partial node, and
// the caller must check bytes.ok().
VersionNode readVersionNode(Bytes &bytes, qint64 offset)
{
    VersionNode node;
    const quint16 length = bytes.u16(offset);
    const quint16 valueLength = bytes.u16(offset + 2);
    node.type = bytes.u16(offset + 4);
    qint64 p = offset + 6;
    while (bytes.ok() && bytes.u16(p) != 0) {
        node.key.append(QChar(bytes.u16(p)));
        p += 2;
    }
    // Steps over the key's terminator, then the padding. For VS_VERSION_INFO, 15 characters, the
    // key ends at 6 + 30 = 36, the terminator at 38, and the value starts at 40.
    p = aligned(p + 2);
    // Text values are measured in UTF-16 units, binary ones in bytes: "Velloran" with its
    // terminator has length 9 and takes 18 bytes.
    const qint64 valueBytes = node.type == 1 ? 2 * valueLength : valueLength;
    node.value = bytes.mid(p, valueBytes);
    p = aligned(p + valueBytes);
    const qint64 end = offset + length;
    while (bytes.ok() && length > 0 && p < end) {
        const quint16 childLength = bytes.u16(p);
        // A zero length would leave p where it is and the loop would not end.
        if (childLength == 0) {
            break;
        }
        node.children.append(readVersionNode(bytes, p));
        // A child's length leaves out the padding after it, so the next child is found by
        // aligning.
        p = aligned(p + childLength);
    }
    return node;
}

} // namespace

class WindowsResourcesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void isAWindowsGuiProgram();
    void holdsExactlyTheThreeResourcesInEnglish();
    void fixedVersionFields_data();
    void fixedVersionFields();
    void stringTableHasTheSevenKeysInOrder();
    void translationIsEnglishUnicode();
    void iconGroupHoldsTheImageOfTheCollectionIcon();
    void iconGroupReadsBackAsTheCollectionIcon();
    void manifestAsksForNoElevationAndCommonControls();

private:
    const PeResource *resource(const QString &type) const;
    VersionNode version() const;

    // Holds the build tree and is removed with the test object; m_executable points inside it, and
    // later tests still open that file.
    QTemporaryDir m_dir;
    QString m_executable;
    QVector<PeResource> m_resources;
};

// Qt Test runs this before the other slots and skips them if it fails, so they can count on
// m_executable and m_resources being filled.
void WindowsResourcesTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString build = m_dir.filePath(QStringLiteral("stub"));
    // Returns an empty array on success. The appended text keeps a failure from looking like
    // success when cmake prints nothing, for example because it could not start. Each step gets
    // five minutes.
    const auto run = [](const QStringList &arguments) {
        QProcess cmake;
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(CMAKE_COMMAND_PATH), arguments);
        const bool finished = cmake.waitForFinished(300000);
        const QByteArray output = cmake.readAll();
        return finished && cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0 ? QByteArray()
                                                                                                   : output + "\ncmake failed";
    };
    QByteArray failure = run({QStringLiteral("-S"), QStringLiteral(STUB_SOURCE_DIR), QStringLiteral("-B"), build,
                              QStringLiteral("-DCMAKE_TOOLCHAIN_FILE=" STUB_SOURCE_DIR "/mingw-w64-x86_64.cmake"),
                              QStringLiteral("-DVELLORAN_SOURCE_DIR=" VELLORAN_SOURCE), QStringLiteral("-DVELLORAN_VERSION=" VELLORAN_VERSION),
                              QStringLiteral("-DVELLORAN_CONTACT_URL=" CONTACT_URL)});
    QVERIFY2(failure.isEmpty(), failure.constData());
    failure = run({QStringLiteral("--build"), build});
    QVERIFY2(failure.isEmpty(), failure.constData());

    m_executable = build + QStringLiteral("/velloran.exe");
    const QByteArray exe = testsupport::readFile(m_executable);
    QVERIFY2(!exe.isEmpty(), qPrintable(m_executable));
    QString error;
    m_resources = readResources(exe, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Finds the first record of the type, or null. The pointer refers into m_resources, which must not
// change while it is in use.
const PeResource *WindowsResourcesTest::resource(const QString &type) const
{
    for (const PeResource &r : m_resources) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// Returns an empty node both when the block is absent and when it is cut short, so the callers'
// key or child checks fail instead of reading partial data.
VersionNode WindowsResourcesTest::version() const
{
    const PeResource *block = resource(QStringLiteral("16"));
    if (!block) {
        return {};
    }
    Bytes bytes(block->data);
    VersionNode root = readVersionNode(bytes, 0);
    return bytes.ok() ? root : VersionNode();
}

void WindowsResourcesTest::isAWindowsGuiProgram()
{
    // WIN32_EXECUTABLE: no console window opens beside the program's window.
    Bytes pe(testsupport::readFile(m_executable));
    const quint32 header = pe.u32(0x3c);
    // The subsystem field lies 68 bytes into the optional header, which starts at header + 24.
    QCOMPARE(pe.u16(header + 24 + 68), quint16(2)); // IMAGE_SUBSYSTEM_WINDOWS_GUI
}

void WindowsResourcesTest::holdsExactlyTheThreeResourcesInEnglish()
{
    QStringList found;
    for (const PeResource &r : m_resources) {
        // The language is written as four hex digits: 1033 becomes 0409. Comparing the whole list
        // also catches extra and duplicate resources.
        found << QStringLiteral("%1 %2 %3").arg(r.type, r.name).arg(r.language, 4, 16, QLatin1Char('0'));
    }
    // 3: the icon image, 14: the icon group, 16: the version block, 24: the manifest.
    const QStringList expected{
        QStringLiteral("3 1 0409"),
        QStringLiteral("14 \"IDI_ICON1\" 0409"),
        QStringLiteral("16 1 0409"),
        QStringLiteral("24 1 0409"),
    };
    QCOMPARE(found, expected);
}

void WindowsResourcesTest::fixedVersionFields_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<quint32>("expected");
    // Offsets into VS_FIXEDFILEINFO.
    QTest::newRow("the signature marks a fixed file info") << 0 << 0xfeef04bdu;
    // Each half packs two numbers, the first in the upper 16 bits: 1.2 is 1 << 16 | 2 =
    // 0x00010002. These rows are literal while the build takes VELLORAN_VERSION, so a new version
    // needs them and the string table test changed together.
    QTest::newRow("the file version is 1.2 (high word)") << 8 << 0x00010002u;
    QTest::newRow("the file version is .0.0 (low word)") << 12 << 0x00000000u;
    QTest::newRow("the product version is 1.2 (high word)") << 16 << 0x00010002u;
    QTest::newRow("the product version is .0.0 (low word)") << 20 << 0x00000000u;
    QTest::newRow("the flags mask is 0x3F") << 24 << 0x3fu;
    QTest::newRow("the flags are 0, a plain release") << 28 << 0u;
    QTest::newRow("the operating system is VOS__WINDOWS32") << 32 << 4u;
    QTest::newRow("the file type is VFT_APP") << 36 << 1u;
    QTest::newRow("the file subtype is 0") << 40 << 0u;
    QTest::newRow("the file date is 0 (high word)") << 44 << 0u;
    QTest::newRow("the file date is 0 (low word)") << 48 << 0u;
}

void WindowsResourcesTest::fixedVersionFields()
{
    QFETCH(int, offset);
    QFETCH(quint32, expected);
    const PeResource *block = resource(QStringLiteral("16"));
    QVERIFY(block);
    QCOMPARE(block->name, QStringLiteral("1"));
    const VersionNode root = version();
    QCOMPARE(root.key, QStringLiteral("VS_VERSION_INFO"));
    // Thirteen 32-bit fields make 52 bytes, so the last row, at offset 48, still fits.
    QCOMPARE(root.value.size(), 52);
    Bytes fixed(root.value);
    QCOMPARE(fixed.u32(offset), expected);
}

void WindowsResourcesTest::stringTableHasTheSevenKeysInOrder()
{
    const VersionNode root = version();
    const VersionNode *strings = root.child(QStringLiteral("StringFileInfo"));
    QVERIFY(strings);
    QCOMPARE(strings->children.size(), 1);
    const VersionNode &table = strings->children.first();
    // The key joins language 0409 and code page 04b0 in hex, the same pair that the Translation
    // value holds in binary.
    QCOMPARE(table.key, QStringLiteral("040904b0"));

    QStringList found;
    for (const VersionNode &entry : table.children) {
        QCOMPARE(entry.type, quint16(1));
        found << entry.key + QLatin1Char('=') + entry.text();
    }
    const QStringList expected{
        QStringLiteral("CompanyName=" CONTACT_URL),
        QStringLiteral("FileDescription=Velloran"),
        QStringLiteral("FileVersion=1.2.0.0"),
        QStringLiteral("LegalCopyright=Copyright (C) 2026 The Velloran developers"),
        QStringLiteral("OriginalFilename=Velloran.exe"),
        QStringLiteral("ProductName=Velloran"),
        QStringLiteral("ProductVersion=1.2.0.0"),
    };
    QCOMPARE(found, expected);
}

void WindowsResourcesTest::translationIsEnglishUnicode()
{
    const VersionNode root = version();
    QStringList blocks;
    for (const VersionNode &c : root.children) {
        blocks << c.key;
    }
    QCOMPARE(blocks, QStringList({QStringLiteral("StringFileInfo"), QStringLiteral("VarFileInfo")}));
    const VersionNode *variables = root.child(QStringLiteral("VarFileInfo"));
    // The list comparison above has already shown that VarFileInfo exists, so the pointer is not
    // null here.
    QCOMPARE(variables->children.size(), 1);
    const VersionNode &translation = variables->children.first();
    QCOMPARE(translation.key, QStringLiteral("Translation"));
    // The value is two little-endian words, so 0x0409 and 0x04B0 appear as 09 04 b0 04.
    QCOMPARE(translation.type, quint16(0));
    // One language / code page pair: 0x0409, 1200 (0x04B0).
    QCOMPARE(translation.value.toHex(), QByteArray("0904b004"));
}

void WindowsResourcesTest::iconGroupHoldsTheImageOfTheCollectionIcon()
{
    const PeResource *group = resource(QStringLiteral("14"));
    const PeResource *image = resource(QStringLiteral("3"));
    QVERIFY(group);
    QVERIFY(image);
    Bytes g(group->data);
    // A 6-byte header plus one 14-byte entry. The entry resembles the one in an ICO file, but ends
    // in a 16-bit resource ID where the file has a 32-bit offset.
    QCOMPARE(group->data.size(), 6 + 14);
    QCOMPARE(g.u16(2), quint16(1)); // an icon, not a cursor
    QCOMPARE(g.u16(4), quint16(1)); // one entry
    QCOMPARE(quint8(group->data[6]), quint8(64));
    QCOMPARE(quint8(group->data[7]), quint8(64));
    QCOMPARE(g.u16(10), quint16(1));  // planes
    QCOMPARE(g.u16(12), quint16(32)); // bits per pixel
    QCOMPARE(g.u32(14), quint32(image->data.size()));
    // This ID links the group to its image, so it must equal the name of the type 3 resource
    // checked next.
    QCOMPARE(g.u16(18), quint16(1)); // image ID
    QCOMPARE(image->name, QStringLiteral("1"));

    // Stored as a bitmap: a BITMAPINFOHEADER whose height counts colour and mask rows.
    Bytes bmp(image->data);
    QVERIFY(!image->data.startsWith("\x89PNG"));
    QCOMPARE(bmp.u32(0), 40u);
    QCOMPARE(bmp.u32(4), 64u);
    // 64 rows of colour plus 64 rows of mask.
    QCOMPARE(bmp.u32(8), 128u);
    QCOMPARE(bmp.u16(14), quint16(32));
    QCOMPARE(bmp.u32(16), 0u); // uncompressed

    QFile ico(QStringLiteral(":/velloran.ico"));
    QVERIFY(ico.open(QIODevice::ReadOnly));
    const QByteArray collection = ico.readAll();
    Bytes c(collection);
    QCOMPARE(c.u16(4), quint16(1));
    // In the ICO file the first entry starts at 6, with the image size 8 bytes in (14) and its
    // offset 12 bytes in (18). The resource must hold exactly those bytes.
    QCOMPARE(collection.mid(int(c.u32(18)), int(c.u32(14))), image->data);
}

void WindowsResourcesTest::iconGroupReadsBackAsTheCollectionIcon()
{
    // A second, independent reader: icoutils rebuilds an ICO file from the icon group,
    // and Qt's ICO plug-in decodes both.
    QProcess wrestool;
    wrestool.start(QStringLiteral("wrestool"), {QStringLiteral("-x"), QStringLiteral("--type=14"),
                                                QStringLiteral("--name=IDI_ICON1"), m_executable});
    QVERIFY2(wrestool.waitForFinished(60000), "wrestool (icoutils) did not run");
    QCOMPARE(wrestool.exitCode(), 0);
    const QImage extracted = QImage::fromData(wrestool.readAllStandardOutput(), "ICO");
    const QImage collection(QStringLiteral(":/velloran.ico"));
    // A failed decode gives a null image of size 0 x 0, so it is caught here before the pixels are
    // compared.
    QCOMPARE(extracted.size(), QSize(64, 64));
    QVERIFY(extracted.hasAlphaChannel());
    // Converting both to one format makes the comparison depend on pixels and not on how each was
    // decoded.
    QCOMPARE(extracted.convertToFormat(QImage::Format_ARGB32), collection.convertToFormat(QImage::Format_ARGB32));
}

void WindowsResourcesTest::manifestAsksForNoElevationAndCommonControls()
{
    const PeResource *manifest = resource(QStringLiteral("24"));
    QVERIFY(manifest);
    // The embedded manifest must match the source byte for byte; the parsing below then pins down
    // what that source says.
    QCOMPARE(manifest->data, testsupport::readFile(QStringLiteral(VELLORAN_SOURCE "/resources/velloran.manifest")));

    QXmlStreamReader xml(manifest->data);
    QStringList elements;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartDocument()) {
            QCOMPARE(xml.documentVersion().toString(), QStringLiteral("1.0"));
            QCOMPARE(xml.documentEncoding().toString(), QStringLiteral("UTF-8"));
            QVERIFY(xml.isStandaloneDocument());
        } else if (xml.isStartElement()) {
            QStringList attributes;
            for (const QXmlStreamAttribute &a : xml.attributes()) {
                attributes << a.name().toString() + QLatin1Char('=') + a.value().toString();
            }
            // Attribute order has no meaning in XML, so sorting keeps a mere reordering from
            // failing the test.
            attributes.sort();
            // Builds one line per element from the last colon-separated part of its namespace, its
            // name and its attributes, such as "asm.v3:security". An element moved to the wrong
            // namespace therefore shows up.
            elements << (QStringList{xml.namespaceUri().toString().section(QLatin1Char(':'), -1) + QLatin1Char(':')
                                     + xml.name().toString()}
                         + attributes)
                            .join(QLatin1Char(' '));
        }
    }
    // Malformed XML also ends the loop, so the error must be checked before the list is trusted as
    // complete.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    const QStringList expected{
        QStringLiteral("asm.v1:assembly manifestVersion=1.0"),
        QStringLiteral("asm.v3:trustInfo"),
        QStringLiteral("asm.v3:security"),
        QStringLiteral("asm.v3:requestedPrivileges"),
        QStringLiteral("asm.v3:requestedExecutionLevel level=asInvoker uiAccess=false"),
        QStringLiteral("asm.v1:dependency"),
        QStringLiteral("asm.v1:dependentAssembly"),
        QStringLiteral("asm.v1:assemblyIdentity language=* name=Microsoft.Windows.Common-Controls processorArchitecture=* "
                       "publicKeyToken=6595b64144ccf1df type=win32 version=6.0.0.0"),
    };
    QCOMPARE(elements, expected);
}

// Runs without a GUI application, so no display is needed; QImage works without one.
QTEST_GUILESS_MAIN(WindowsResourcesTest)
#include "tst_winresources.moc"
