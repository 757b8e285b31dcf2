// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-cli's paths and names without a run: bytes that are not UTF-8 carried through
// unchanged, paths shown on one line, and each input's output under a name template.

#include "outputnaming.h"
#include "pathbytes.h"

#include <QtTest>

// Checks pure path handling in table-driven tests. Byte strings go into a QString and back through
// pathbytes, and are also turned into their one-line display form. Whole queues go through
// OutputNaming in a single call, because an input's folder part and its clashes depend on the
// other inputs. Only the naming test touches the disk, where it creates the inputs in a temporary
// folder.
class TestOutputNaming : public QObject
{
    Q_OBJECT

private slots:
    void bytesRoundTrip_data();
    void bytesRoundTrip();

    void shownOnOneLine_data();
    void shownOnOneLine();

    void namesUnderATemplate_data();
    void namesUnderATemplate();
};

void TestOutputNaming::bytesRoundTrip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("escaped");   // bytes that are no part of valid UTF-8

    QTest::newRow("ASCII") << QByteArray("IMG_0001.CR2") << 0;
    QTest::newRow("UTF-8 of two, three and four bytes")
        << QByteArray("\xc3\xa6r\xc3\xb8 \xe2\x82\xac \xf0\x9f\x93\xb7.CRW") << 0;
    QTest::newRow("a Latin-1 byte") << QByteArray("caf\xe9.CRW") << 1;
    // The sequence lacks its third byte, and both bytes that are there count singly.
    QTest::newRow("a sequence cut short") << QByteArray("a\xe2\x82.CRW") << 2;
    // C0 AF would decode to 2F, a slash, if overlong forms were accepted. The literal is split
    // because the hex escape would otherwise take the b as another digit.
    QTest::newRow("an overlong slash") << QByteArray("a\xc0\xaf" "b") << 2;
    // These bytes spell U+DCE9. Decoded as such, they would give a lone unit in the range that
    // stands for escaped bytes and could not be told from one on the way back.
    QTest::newRow("an encoded surrogate") << QByteArray("\xed\xb3\xa9") << 3;
    // Decodes to 110000 hex, one past the last code point 10FFFF.
    QTest::newRow("a code point past Unicode") << QByteArray("\xf4\x90\x80\x80") << 4;
    QTest::newRow("a lone continuation byte at the end") << QByteArray("x\x80") << 1;
}

void TestOutputNaming::bytesRoundTrip()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, escaped);

    const QString path = pathbytes::fromBytes(bytes);
    QCOMPARE(pathbytes::toBytes(path), bytes);
    int lone = 0;
    for (int i = 0; i < path.size(); ++i) {
        // A low surrogate after a high one is half of a real character. U+1F4F7 is D83D DCF7, and
        // DCF7 lies in the range counted below, so without this test the camera would count as an
        // escape.
        const bool paired = i > 0 && path[i - 1].isHighSurrogate();
        lone += !paired && path[i].unicode() >= 0xDC80 && path[i].unicode() <= 0xDCFF ? 1 : 0;
    }
    QCOMPARE(lone, escaped);
    // Valid input must also decode exactly as Qt decodes it.
    if (escaped == 0)
        QCOMPARE(path, QString::fromUtf8(bytes));
}

void TestOutputNaming::shownOnOneLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("a plain name stays as it is") << QByteArray("/a/Ærø b.CRW") << "/a/Ærø b.CRW";
    QTest::newRow("a character beyond 16 bits, whose low half looks like an escape")
        << QByteArray("\xf0\x9f\x93\xb7.CRW") << QString::fromUtf8("\xf0\x9f\x93\xb7.CRW");
    QTest::newRow("a byte that is no UTF-8") << QByteArray("caf\xe9.CRW") << "caf\\xe9.CRW";
    QTest::newRow("a line break") << QByteArray("two\nlines.CRW") << "two\\nlines.CRW";
    QTest::newRow("a carriage return and a tab") << QByteArray("a\r\tb") << "a\\r\\tb";
    QTest::newRow("an escape character") << QByteArray("a\x1b[2Jb") << "a\\x1b[2Jb";
    // The bytes are valid UTF-8 for U+2028, so the display names the code point in four digits and
    // not the three bytes.
    QTest::newRow("a line separator") << QByteArray("a\xe2\x80\xa8" "b") << "a\\u2028b";
}

void TestOutputNaming::shownOnOneLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(pathbytes::shown(pathbytes::fromBytes(bytes)), shown);
}

void TestOutputNaming::namesUnderATemplate_data()
{
    QTest::addColumn<QString>("nameTemplate");
    QTest::addColumn<QString>("root");          // --root; empty: none
    QTest::addColumn<QStringList>("inputs");    // path, or path=folder it was found under
    QTest::addColumn<QStringList>("outputs");   // below /out; "!code" for none, "=N" a clash

    QTest::newRow("the base name ends at the first dot, the stem at the last")
        << "{base}_{stem}_{ext}" << QString() << QStringList{"/r/multi.dot.name.CR2"}
        << QStringList{"multi_multi.dot.name_CR2.jpg"};
    // Both leading dots of ..x.y.CR2 are dropped first; x.y.CR2 then gives base x, stem x.y and
    // extension CR2.
    QTest::newRow("leading dots count for no field")
        << "{base}+{stem}+{ext}" << QString() << QStringList{"/r/.hidden.CRW", "/r/..x.y.CR2"}
        << QStringList{"hidden+hidden+CRW.jpg", "x+x.y+CR2.jpg"};
    // For a file directly in the walked folder {dir} is empty, and the slash after it goes too.
    QTest::newRow("a walked file's folder is relative to the walked folder")
        << "{dir}/{base}" << QString()
        << QStringList{"/r/card/DCIM/100CANON/IMG_1.CR2=/r/card", "/r/card/IMG_2.CR2=/r/card"}
        << QStringList{"DCIM/100CANON/IMG_1.jpg", "IMG_2.jpg"};
    QTest::newRow("named files are relative to the deepest folder they share")
        << "{dir}/{base}" << QString()
        << QStringList{"/r/a/b/x.CRW", "/r/a/c/y.CRW", "/r/a/b/d/z.CRW"}
        << QStringList{"b/x.jpg", "c/y.jpg", "b/d/z.jpg"};
    // The paths share the characters /r/ab, but folders compare by whole names, so the common
    // folder is /r.
    QTest::newRow("a folder that shares only its name's beginning is no common folder")
        << "{dir}/{base}" << QString() << QStringList{"/r/ab/x.CRW", "/r/abc/y.CRW"}
        << QStringList{"ab/x.jpg", "abc/y.jpg"};
    QTest::newRow("a root folder takes the place of each walk's folder")
        << "{dir}/{base}" << "/r" << QStringList{"/r/card/IMG_1.CR2=/r/card", "/r/x.CRW"}
        << QStringList{"card/IMG_1.jpg", "x.jpg"};
    // /r/ab begins with the text /r/a without lying inside it, and its failure leaves the other
    // input's name intact.
    QTest::newRow("an input outside the root folder has no name")
        << "{dir}/{base}" << "/r/a" << QStringList{"/r/ab/x.CRW", "/r/a/y.CRW"}
        << QStringList{"!OutputOutsideFolder", "y.jpg"};
    QTest::newRow("dot folders of a path are no part of a name")
        << "{dir}/./{base}" << QString() << QStringList{"/r/./a/../b/x.CRW=/r"}
        << QStringList{"b/x.jpg"};
    // The third input points to index 0 as well, not to the second, so a clash refers to the first
    // holder of the name.
    QTest::newRow("a second input of one name clashes with the first")
        << "{base}" << QString() << QStringList{"/r/IMG_1.CR2", "/r/IMG_1.CRW", "/r/IMG_1.x.CR2"}
        << QStringList{"IMG_1.jpg", "=0", "=0"};
}

void TestOutputNaming::namesUnderATemplate()
{
    QFETCH(QString, nameTemplate);
    QFETCH(QString, root);
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, outputs);

    QVERIFY(OutputNaming::templateProblem(nameTemplate).isEmpty());
    // Clashes count only between inputs that exist; these names are checked on no disk.
    QTemporaryDir disk;
    QVector<OutputNaming::Input> queue;
    for (const QString &input : inputs) {
        // Splits at the first equals sign before the temporary folder is put in front, so that
        // folder's own name cannot disturb the split.
        const QString path = disk.path() + input.section('=', 0, 0);
        const QString foundUnder = input.contains('=') ? disk.path() + input.section('=', 1) : QString();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        queue.append({path, foundUnder});
    }
    // An empty root has to stay empty; with the folder prefixed it would turn into a real root and
    // change every {dir}.
    const OutputNaming naming(disk.path() + "/out", nameTemplate, ".jpg",
                              root.isEmpty() ? QString() : disk.path() + root);
    const QVector<OutputNaming::Output> named = naming.name(queue);
    QCOMPARE(named.size(), outputs.size());
    for (int i = 0; i < named.size(); ++i) {
        if (outputs[i].startsWith('!')) {
            QCOMPARE(named[i].path, QString());
            QCOMPARE(named[i].code, outputs[i].mid(1));
            QVERIFY(!named[i].reason.isEmpty());
        } else if (outputs[i].startsWith('=')) {
            // For a clash only the index of the earlier input is checked, not the path.
            QCOMPARE(named[i].clashesWith, outputs[i].mid(1).toInt());
        } else {
            QCOMPARE(named[i].path, disk.path() + "/out/" + outputs[i]);
            QCOMPARE(named[i].clashesWith, -1);
        }
    }
}

QTEST_GUILESS_MAIN(TestOutputNaming)
#include "tst_outputnaming.moc"
