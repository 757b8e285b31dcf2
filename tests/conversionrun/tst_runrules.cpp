// SPDX-License-Identifier: GPL-3.0-or-later
// The rules of a run, without a window or a conversion: what each queued file needs,
// what is developed ahead, and how the run's own outputs are told apart.

#include "runrules.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

using Need = RunRules::Need;
using Answer = RunRules::Answer;

// Lets Need be a column type for addColumn() and QFETCH. The macro has to stand outside any
// namespace and before the first use of the type.
Q_DECLARE_METATYPE(RunRules::Need)

namespace {

// "window" selects the window's policy; of the other names, "replace" turns overwriting on and
// "keep" leaves it off. A misspelt name would silently act as "keep".
RunRules::Policy policyNamed(const QString &name)
{
    if (name == "window")
        return RunRules::windowPolicy();
    return RunRules::commandLinePolicy(name == "replace");
}

// A name missing from the table gives a value-initialised Answer instead of an error, so rows must
// spell the four names exactly.
Answer answerNamed(const QString &name)
{
    static const QHash<QString, Answer> answers{{"Yes", Answer::Yes},
                                                {"YesToAll", Answer::YesToAll},
                                                {"No", Answer::No},
                                                {"NoToAll", Answer::NoToAll}};
    return answers.value(name);
}

// What the folder check answers for every file written: "sensitive", "insensitive" or
// "unknown" (a name that cannot show it).
RunRules::CaseCheck folderCase(const QString &kind)
{
    // The kind is captured by value because the returned check is called after this function's
    // argument may be gone. The path is ignored: the answer depends on the kind alone.
    return [kind](const QString &) -> std::optional<bool> {
        if (kind == "unknown")
            return std::nullopt;
        return kind == "sensitive";
    };
}

} // namespace

// Checks RunRules against real files in a temporary folder but without converting anything. The
// tables use short relative names; path() places them in the folder, makeFiles() creates them and
// rules() builds the object under test. What a run has already written is reported to it through
// written(), whether or not such a file exists on disk.
class TestRunRules : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void eachFileGetsWhatItNeeds_data();
    void eachFileGetsWhatItNeeds();
    void onlyFilesTheRunMayConvertAreDevelopedAhead_data();
    void onlyFilesTheRunMayConvertAreDevelopedAhead();
    void theFolderIsAskedAboutLetterCaseUntilItAnswers();
    void aFolderShowsWhetherItTellsLetterCaseApart_data();
    void aFolderShowsWhetherItTellsLetterCaseApart();

private:
    // The tables are written before the folder's name is known to them, so every relative name has
    // to pass through here, the expected values included.
    QString path(const QString &relative) const { return m_dir->path() + '/' + relative; }
    void makeFiles(const QStringList &relatives);
    RunRules rules(const QString &policy, const RunRules::CaseCheck &check) const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestRunRules::init()
{
    // Runs before each data row. The assignment destroys the previous directory and its files, so
    // no row sees what another one left.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkpath("out"));
}

// "NAME" is a file; "NAME->TARGET" a link to TARGET, which need not exist.
void TestRunRules::makeFiles(const QStringList &relatives)
{
    for (const QString &relative : relatives) {
        // For "out/a.jpg->nowhere" this gives "out/a.jpg", and the section after the arrow gives
        // "nowhere". Without an arrow the whole string is the name.
        const QString name = relative.section("->", 0, 0);
        QVERIFY(QDir().mkpath(QFileInfo(path(name)).path()));
        // The link's target is made absolute, so it does not depend on the folder the link lies
        // in. A plain file gets its own relative name as content, which makes files of different
        // names differ.
        if (relative.contains("->"))
            QVERIFY(QFile::link(path(relative.section("->", 1)), path(name)));
        else
            QVERIFY(testsupport::writeFile(path(name), relative.toUtf8()));
    }
}

RunRules TestRunRules::rules(const QString &policy, const RunRules::CaseCheck &check) const
{
    // Copied into the lambda, since the RunRules object calls it after this function has returned.
    // baseName() stops at the first dot, so raw/a.CR2 and raw/a.CRW both lead to out/a.jpg; the
    // clash rows rest on that.
    const QString out = path("out");
    return RunRules(
            [out](const QString &input) { return out + '/' + QFileInfo(input).baseName() + ".jpg"; },
            policyNamed(policy), check);
}

// Each row describes the state before one file's turn: what is on disk, what the run has written
// and which answers were given. The last columns name the file and the step expected for it. Files
// and written are independent, so a row can claim an output that is not on disk.
void TestRunRules::eachFileGetsWhatItNeeds_data()
{
    QTest::addColumn<QString>("policy");       // window, keep or replace (velloran-cli)
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("written");  // "input>output" of this run, in order
    QTest::addColumn<QString>("folder");       // what the folder check answers
    QTest::addColumn<QStringList>("answers");  // given before this file
    QTest::addColumn<QString>("input");
    QTest::addColumn<Need>("need");
    QTest::addColumn<QString>("clashWith");    // "output<input" for a clash

    const QStringList none;
    // The output exists but the input does not: the missing input has to win, or the user would be
    // asked about a file that cannot be converted.
    QTest::newRow("window: a missing input")
            << "window" << QStringList{"out/a.jpg"} << none << "sensitive" << none
            << "raw/a.CRW" << Need::MissingInput << "";
    // The name out/a.jpg is already taken by raw/b.CRW, which would be a clash if the input were
    // not looked at first.
    QTest::newRow("velloran-cli: a missing input, even with its name written this run")
            << "keep" << none << QStringList{"raw/b.CRW>out/a.jpg"} << "sensitive" << none
            << "raw/a.CRW" << Need::MissingInput << "";
    QTest::newRow("window: a new output is written")
            << "window" << QStringList{"raw/a.CRW"} << none << "sensitive" << none
            << "raw/a.CRW" << Need::Write << "";
    QTest::newRow("velloran-cli: a new output is written")
            << "keep" << QStringList{"raw/a.CRW"} << none << "sensitive" << none << "raw/a.CRW"
            << Need::Write << "";
    QTest::newRow("window: an existing output is asked about")
            << "window" << QStringList{"raw/a.CRW", "out/a.jpg"} << none << "sensitive" << none
            << "raw/a.CRW" << Need::Question << "";
    QTest::newRow("window: after Yes the next one is asked about again")
            << "window" << QStringList{"raw/a.CRW", "out/a.jpg"} << none << "sensitive"
            << QStringList{"Yes"} << "raw/a.CRW" << Need::Question << "";
    QTest::newRow("window: after No the next one is asked about again")
            << "window" << QStringList{"raw/a.CRW", "out/a.jpg"} << none << "sensitive"
            << QStringList{"No"} << "raw/a.CRW" << Need::Question << "";
    QTest::newRow("window: after Yes to All an existing output is replaced")
            << "window" << QStringList{"raw/a.CRW", "out/a.jpg"} << none << "sensitive"
            << QStringList{"YesToAll"} << "raw/a.CRW" << Need::Replace << "";
    QTest::newRow("window: after No to All an existing output is kept")
            << "window" << QStringList{"raw/a.CRW", "out/a.jpg"} << none << "sensitive"
            << QStringList{"NoToAll"} << "raw/a.CRW" << Need::Keep << "";
    // A standing No concerns existing outputs; here out/a.jpg is not on disk, so the answer has
    // nothing to apply to.
    QTest::newRow("window: after No to All a new output is still written")
            << "window" << QStringList{"raw/a.CRW"} << none << "sensitive"
            << QStringList{"NoToAll"} << "raw/a.CRW" << Need::Write << "";
    QTest::newRow("velloran-cli: an existing output is kept")
            << "keep" << QStringList{"raw/a.CRW", "out/a.jpg"} << none << "sensitive" << none
            << "raw/a.CRW" << Need::Keep << "";
    QTest::newRow("velloran-cli with overwrite: an existing output is replaced")
            << "replace" << QStringList{"raw/a.CRW", "out/a.jpg"} << none << "sensitive" << none
            << "raw/a.CRW" << Need::Replace << "";
    // QFileInfo::exists() follows links and is false for this one, so a test with it alone would
    // take the name for free and give Write.
    QTest::newRow("window: a link to nowhere at the output is asked about")
            << "window" << QStringList{"raw/a.CRW", "out/a.jpg->nowhere"} << none << "sensitive"
            << none << "raw/a.CRW" << Need::Question << "";
    QTest::newRow("velloran-cli: a link to nowhere at the output is kept")
            << "keep" << QStringList{"raw/a.CRW", "out/a.jpg->nowhere"} << none << "sensitive"
            << none << "raw/a.CRW" << Need::Keep << "";
    QTest::newRow("velloran-cli with overwrite: a link to nowhere at the output is replaced")
            << "replace" << QStringList{"raw/a.CRW", "out/a.jpg->nowhere"} << none
            << "sensitive" << none << "raw/a.CRW" << Need::Replace << "";
    QTest::newRow("window: an input that is a link to a RAW file is converted")
            << "window" << QStringList{"raw/real.CRW", "raw/a.CRW->raw/real.CRW"} << none
            << "sensitive" << none << "raw/a.CRW" << Need::Write << "";
    // The opposite of the rule for outputs: an input link counts by what it reaches, and here that
    // is nothing.
    QTest::newRow("window: an input that is a link to nowhere is missing")
            << "window" << QStringList{"raw/a.CRW->nowhere"} << none << "sensitive" << none
            << "raw/a.CRW" << Need::MissingInput << "";
    // The window has no clash: the user decides, even when the existing file comes from this same
    // run.
    QTest::newRow("window: an output of this run is asked about like any other")
            << "window" << QStringList{"raw/a.CR2", "raw/a.CRW", "out/a.jpg"}
            << QStringList{"raw/a.CR2>out/a.jpg"} << "sensitive" << none << "raw/a.CRW"
            << Need::Question << "";
    QTest::newRow("window: an output of this run, after Yes to All, is replaced")
            << "window" << QStringList{"raw/a.CR2", "raw/a.CRW", "out/a.jpg"}
            << QStringList{"raw/a.CR2>out/a.jpg"} << "sensitive" << QStringList{"YesToAll"}
            << "raw/a.CRW" << Need::Replace << "";
    // No out/a.jpg is created here although the run has reported it. For the window the disk
    // decides, not the record.
    QTest::newRow("window: an output of this run removed meanwhile is written anew")
            << "window" << QStringList{"raw/a.CR2", "raw/a.CRW"}
            << QStringList{"raw/a.CR2>out/a.jpg"} << "sensitive" << none << "raw/a.CRW"
            << Need::Write << "";
    QTest::newRow("velloran-cli: an output of this run is a clash")
            << "keep" << QStringList{"raw/a.CR2", "raw/a.CRW", "out/a.jpg"}
            << QStringList{"raw/a.CR2>out/a.jpg"} << "sensitive" << none << "raw/a.CRW"
            << Need::Clash << "out/a.jpg<raw/a.CR2";
    QTest::newRow("velloran-cli with overwrite: an output of this run is still a clash")
            << "replace" << QStringList{"raw/a.CR2", "raw/a.CRW", "out/a.jpg"}
            << QStringList{"raw/a.CR2>out/a.jpg"} << "sensitive" << none << "raw/a.CRW"
            << Need::Clash << "out/a.jpg<raw/a.CR2";
    // On the command line the record decides, not the disk: out/a.jpg was reported as written but
    // is not there, and the second input is still refused.
    QTest::newRow("velloran-cli: a clash is found though the output was removed meanwhile")
            << "replace" << QStringList{"raw/a.CR2", "raw/a.CRW"}
            << QStringList{"raw/a.CR2>out/a.jpg"} << "sensitive" << none << "raw/a.CRW"
            << Need::Clash << "out/a.jpg<raw/a.CR2";
    // The two names out/IMG_1.jpg and out/img_1.jpg differ in case only, and the folder has said
    // that it keeps them apart.
    QTest::newRow("velloran-cli: another letter case is another file where the folder tells")
            << "keep" << QStringList{"A/IMG_1.CRW", "B/img_1.CRW"}
            << QStringList{"A/IMG_1.CRW>out/IMG_1.jpg"} << "sensitive" << none << "B/img_1.CRW"
            << Need::Write << "";
    // The clash has to name the output as it was written, out/IMG_1.jpg, and not the spelling
    // derived from the second input or a folded form.
    QTest::newRow("velloran-cli: another letter case is a clash in a folder that ignores it")
            << "replace" << QStringList{"A/IMG_1.CRW", "B/img_1.CRW"}
            << QStringList{"A/IMG_1.CRW>out/IMG_1.jpg"} << "insensitive" << none
            << "B/img_1.CRW" << Need::Clash << "out/IMG_1.jpg<A/IMG_1.CRW";
    // The check after IMG_1.jpg gives no answer and the one after x.jpg says that case is ignored.
    // The name recorded before the answer must then match img_1.jpg as well.
    QTest::newRow("velloran-cli: outputs written before the folder answered are folded too")
            << "keep" << QStringList{"A/IMG_1.CRW", "B/img_1.CRW"}
            << QStringList{"A/IMG_1.CRW>out/IMG_1.jpg", "C/x.CRW>out/x.jpg"}
            << "unknown-then-insensitive" << none << "B/img_1.CRW" << Need::Clash
            << "out/IMG_1.jpg<A/IMG_1.CRW";
}

void TestRunRules::eachFileGetsWhatItNeeds()
{
    QFETCH(QString, policy);
    QFETCH(QStringList, files);
    QFETCH(QStringList, written);
    QFETCH(QString, folder);
    QFETCH(QStringList, answers);
    QFETCH(QString, input);
    QFETCH(Need, need);
    QFETCH(QString, clashWith);
    makeFiles(files);

    // Declared before the run, because the check refers to it and is called from written() later
    // on.
    int checks = 0;
    const RunRules::CaseCheck check = [&checks, folder](const QString &) -> std::optional<bool> {
        ++checks;
        // The first call leaves the question open and each later one answers false, meaning that
        // letter case does not tell names apart.
        if (folder == "unknown-then-insensitive")
            return checks == 1 ? std::nullopt : std::optional<bool>(false);
        return folderCase(folder)(QString());
    };
    RunRules run = rules(policy, check);
    // Earlier outputs are reported first, then the answers are given, and only then is the step
    // asked for, as stepFor() judges by both. A pair splits at ">": "raw/a.CR2>out/a.jpg" is
    // input, then output.
    for (const QString &pair : written)
        run.written(path(pair.section('>', 0, 0)), path(pair.section('>', 1)));
    // answer() returns whether the file just asked about is to be converted: true for Yes and
    // YesToAll, false for No and NoToAll.
    for (const QString &answer : answers)
        QCOMPARE(run.answer(answerNamed(answer)), answer.startsWith("Yes"));

    const RunRules::Step step = run.stepFor(path(input));
    QCOMPARE(step.need, need);
    // Holds for every need, so a step names its output even when the input is missing.
    QCOMPARE(step.outputPath, path("out/" + QFileInfo(input).baseName() + ".jpg"));
    // Other rows leave clashWith empty, so the two written fields are checked for a clash alone.
    if (need == Need::Clash) {
        QCOMPARE(step.writtenOutput, path(clashWith.section('<', 0, 0)));
        QCOMPARE(step.writtenFrom, path(clashWith.section('<', 1)));
    }
}

void TestRunRules::onlyFilesTheRunMayConvertAreDevelopedAhead_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("queue");
    QTest::addColumn<QStringList>("ahead");

    // Each entry has its part: gone.CRW is not on disk, b.CRW already has an output, a.CR2 shares
    // out/a.jpg with a.CRW before it, and c.CRW is free of all this.
    const QStringList queue{"raw/gone.CRW", "raw/a.CRW", "raw/b.CRW", "raw/a.CR2", "raw/c.CRW"};
    const QStringList files{"raw/a.CRW", "raw/b.CRW", "raw/a.CR2", "raw/c.CRW", "out/b.jpg"};
    QTest::newRow("window: all but the missing input, since any question may be answered Yes")
            << "window" << files << queue
            << QStringList{"raw/a.CRW", "raw/b.CRW", "raw/a.CR2", "raw/c.CRW"};
    // b.CRW drops out because its output is kept, and a.CR2 because a.CRW claimed out/a.jpg
    // earlier in the queue.
    QTest::newRow("velloran-cli: neither kept outputs nor the second of one output")
            << "keep" << files << queue << QStringList{"raw/a.CRW", "raw/c.CRW"};
    // Overwriting brings b.CRW back, but a.CR2 stays out: replacing does not extend to outputs of
    // the same run.
    QTest::newRow("velloran-cli with overwrite: existing outputs, not the second of one output")
            << "replace" << files << queue << QStringList{"raw/a.CRW", "raw/b.CRW", "raw/c.CRW"};
    // The window may be told Yes for the second one too, so duplicates are not dropped.
    QTest::newRow("window: a file queued twice, twice")
            << "window" << QStringList{"raw/a.CRW"} << QStringList{"raw/a.CRW", "raw/a.CRW"}
            << QStringList{"raw/a.CRW", "raw/a.CRW"};
    // The second entry leads to the same output as the first and would be a clash, even though the
    // input is the same file.
    QTest::newRow("velloran-cli: a file queued twice, once")
            << "replace" << QStringList{"raw/a.CRW"} << QStringList{"raw/a.CRW", "raw/a.CRW"}
            << QStringList{"raw/a.CRW"};
    QTest::newRow("an empty queue, nothing")
            << "window" << QStringList{} << QStringList{} << QStringList{};
}

void TestRunRules::onlyFilesTheRunMayConvertAreDevelopedAhead()
{
    QFETCH(QString, policy);
    QFETCH(QStringList, files);
    QFETCH(QStringList, queue);
    QFETCH(QStringList, ahead);
    makeFiles(files);

    QStringList paths;
    for (const QString &input : queue)
        paths << path(input);
    QStringList expected;
    for (const QString &input : ahead)
        expected << path(input);
    // Nothing was reported as written, so shared outputs have to be found within the queue itself.
    // The comparison also fixes the order, which is that of the queue.
    QCOMPARE(rules(policy, folderCase("sensitive")).worthDevelopingAhead(paths), expected);
}

// The question costs a file system call: once answered it is not asked again, and a
// name that cannot tell leaves it open.
void TestRunRules::theFolderIsAskedAboutLetterCaseUntilItAnswers()
{
    // Captured by reference together with answerNow, so the test can change the answer between two
    // calls and read the list afterwards.
    QStringList asked;
    bool answerNow = false;
    RunRules run = rules("keep", [&](const QString &written) -> std::optional<bool> {
        asked << written;
        return answerNow ? std::optional<bool>(true) : std::nullopt;
    });
    run.written(path("raw/1.CRW"), path("out/1.jpg"));
    // The first call was left without an answer, so 2.jpg must be asked about again. That call
    // answers true, and 3.jpg must no longer appear in the list.
    answerNow = true;
    run.written(path("raw/2.CRW"), path("out/2.jpg"));
    run.written(path("raw/3.CRW"), path("out/3.jpg"));
    QCOMPARE(asked, QStringList({path("out/1.jpg"), path("out/2.jpg")}));
}

void TestRunRules::aFolderShowsWhetherItTellsLetterCaseApart_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("other");       // made beside it: "link" a hard link, "file" another file
    QTest::addColumn<QString>("otherName");
    QTest::addColumn<int>("answer");          // 1 tells apart, 0 does not, -1 cannot tell

    QTest::newRow("no file of the swapped name: letter case tells names apart")
            << "IMG_1.jpg" << "" << "" << 1;
    QTest::newRow("another file of the swapped name: letter case tells names apart")
            << "IMG_1.jpg" << "file" << "img_1.JPG" << 1;
    // A hard link gives one file two names, which is what a lookup by the swapped name finds in a
    // folder that ignores case. This lets the case be tested on a disk that does tell case apart.
    QTest::newRow("the swapped name reaches the same file: letter case is ignored")
            << "IMG_1.jpg" << "link" << "img_1.JPG" << 0;
    // Swapping the case of digits and punctuation gives the same name back, so finding the file
    // under it proves nothing.
    QTest::newRow("a name without letters cannot tell") << "2024-01_02" << "" << "" << -1;
    QTest::newRow("a file that is gone cannot tell") << "" << "" << "" << -1;
}

void TestRunRules::aFolderShowsWhetherItTellsLetterCaseApart()
{
    QFETCH(QString, written);
    QFETCH(QString, other);
    QFETCH(QString, otherName);
    QFETCH(int, answer);
    // An empty name stands for a file that was never created: the path then ends in gone.jpg and
    // nothing is made there.
    const QString writtenPath = path("out/" + (written.isEmpty() ? "gone.jpg" : written));
    if (!written.isEmpty())
        makeFiles({"out/" + written});
    if (other == "file")
        makeFiles({"out/" + otherName});
    // The POSIX call is used because QFile::link() makes a symbolic link, while this row needs
    // both names to be the same file. It returns 0 on success.
    if (other == "link")
        QCOMPARE(::link(QFile::encodeName(writtenPath).constData(),
                        QFile::encodeName(path("out/" + otherName)).constData()),
                 0);

    const std::optional<bool> tells = RunRules::folderTellsCaseApart(writtenPath);
    // Folds the three outcomes into one number: true becomes 1, false becomes 0 and no answer
    // becomes -1.
    QCOMPARE(tells.has_value() ? int(*tells) : -1, answer);
}

// Starts a core application without a GUI, so these tests need no display.
QTEST_GUILESS_MAIN(TestRunRules)
#include "tst_runrules.moc"
