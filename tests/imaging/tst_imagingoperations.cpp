// SPDX-License-Identifier: GPL-3.0-or-later
// The six operations themselves: references, modes, the output stream's temporary
// file, and what happens with null, foreign or spent references.

#include "velloran/imaging.h"
#include "isolationtesting.h"
#include "outputchecks.h"
#include "testfiles.h"

#include "iccprofile.h"
#include "jpegwriter.h"
#include "tiffwriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using imaging::Error;
using imaging::FileAccess;
using imaging::FileDisposition;

// Exercises the imaging library through its public calls: open streams, create an image from an
// input stream, save it to an output stream, and release each reference. The library is
// initialised before each test and terminated after it, so no reference carries over from one test
// to the next. The tests share one temporary folder that holds a copied RAW file, and several of
// them count the files in it, which works only while each removes what it added. Two tests step
// outside this path: one hands the writers a bare descriptor, the other opens its stream in a
// forked child.
Q_DECLARE_METATYPE(Error)

namespace {

// Callers pass c_str() of the temporary result straight into a library call; the string lives
// until that full expression ends, so the pointer must not be stored for later use.
std::wstring wide(const QString &path)
{
    return path.toStdWString();
}

// True only once the process has already been waited for, because waitpid then finds no such
// child. A running worker makes waitpid return 0. One that has ended but was not yet collected
// makes it return the pid, so that answers false too, and the call itself collects it.
bool reaped(pid_t pid)
{
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

class TestImagingOperations : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    QString m_raw;

    // The error is dropped here. Callers see a failure as a null stream, either by checking it or
    // through the next call, which refuses null with BadArgument.
    imaging::StreamRef openInput(const QString &path)
    {
        imaging::StreamRef stream = nullptr;
        imaging::openFileStream(wide(path).c_str(), FileDisposition::OpenExisting,
                                FileAccess::Read, &stream);
        return stream;
    }

    imaging::StreamRef openOutput(const QString &path)
    {
        imaging::StreamRef stream = nullptr;
        imaging::openFileStream(wide(path).c_str(), FileDisposition::CreateAlways,
                                FileAccess::Write, &stream);
        return stream;
    }

private slots:
    // Qt runs this once, before the first init(), so the RAW copy is in place for every test. The
    // name mixes accented and Japanese letters, which takes each path through the wide-character
    // conversion.
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_raw = m_folder.filePath(QString::fromUtf8("Ärger 日本.CRW"));
        QVERIFY(QFile::copy(inspection::d30RawPath(), m_raw));
    }

    // Runs before each test function and again before each data row.
    void init() { QCOMPARE(imaging::initialize(), Error::Ok); }
    // The result is ignored because some tests have already terminated the library themselves, and
    // a second terminate() answers NotInitialised.
    void cleanup() { imaging::terminate(); }

    void nothingWorksBeforeInitialisation()
    {
        // init() has already run, so the uninitialised state has to be brought about first.
        QCOMPARE(imaging::terminate(), Error::Ok);
        // No object lives at this address. The calls below must therefore notice the missing
        // initialisation before they look at what a reference points to.
        auto *foreign = reinterpret_cast<imaging::Object *>(0x1000);
        imaging::StreamRef stream = foreign;
        imaging::ImageRef image = foreign;
        QCOMPARE(imaging::openFileStream(wide(m_raw).c_str(), FileDisposition::OpenExisting,
                                         FileAccess::Read, &stream),
                 Error::NotInitialised);
        QCOMPARE(imaging::createImageRef(foreign, &image), Error::NotInitialised);
        QCOMPARE(imaging::saveImage(foreign, imaging::TargetType::Jpeg, {10, 0, 0}, foreign),
                 Error::NotInitialised);
        QCOMPARE(imaging::release(foreign), Error::NotInitialised);
        QCOMPARE(imaging::terminate(), Error::NotInitialised);
        // Shows that the library can be started again after terminate(), and leaves cleanup()
        // something to end.
        QCOMPARE(imaging::initialize(), Error::Ok);
    }

    void nullAndWrongReferencesFailWithoutEffect()
    {
        const QString target = m_folder.filePath("target.jpg");
        QVERIFY(testsupport::writeFile(target, "earlier output"));
        imaging::StreamRef input = openInput(m_raw);
        imaging::StreamRef output = openOutput(target);
        QVERIFY(input && output);
        imaging::ImageRef image = nullptr;

        // Starts as a non-null value, so the null found afterwards proves that the failing call
        // cleared it.
        imaging::ImageRef untouched = reinterpret_cast<imaging::Object *>(0x1);
        QCOMPARE(imaging::createImageRef(nullptr, &untouched), Error::BadArgument);
        QCOMPARE(untouched, nullptr);
        // The output stream is a valid reference, but one opened for writing cannot serve as an
        // image's source.
        QCOMPARE(imaging::createImageRef(output, &image), Error::BadArgument);
        QCOMPARE(imaging::createImageRef(input, nullptr), Error::BadArgument);
        QCOMPARE(imaging::createImageRef(input, &image), Error::Ok);
        QVERIFY(image);

        QCOMPARE(imaging::saveImage(nullptr, imaging::TargetType::Jpeg, {10, 0, 0}, output),
                 Error::BadArgument);
        QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {10, 0, 0}, nullptr),
                 Error::BadArgument);
        // Here and in the next call the reference is live but of the wrong kind or direction: a
        // stream where the image belongs, then an input stream where the output belongs.
        QCOMPARE(imaging::saveImage(input, imaging::TargetType::Jpeg, {10, 0, 0}, output),
                 Error::BadArgument);
        QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {10, 0, 0}, input),
                 Error::BadArgument);
        QCOMPARE(imaging::saveImage(image, imaging::TargetType(3), {10, 0, 0}, output),
                 Error::BadArgument);
        // 0 and 11 lie just outside the accepted values; other tests save with 3, 6 and 10.
        QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {0, 0, 0}, output),
                 Error::BadArgument);
        QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {11, 0, 0}, output),
                 Error::BadArgument);
        QCOMPARE(imaging::release(nullptr), Error::BadArgument);
        // The address of a local variable is readable memory, yet the library never handed it out
        // as a reference, so release() must refuse it.
        QCOMPARE(imaging::release(reinterpret_cast<imaging::Object *>(&image)),
                 Error::BadArgument);

        // None of that saved anything: releasing the output keeps the earlier file.
        for (imaging::Object *reference : {input, image, output})
            QCOMPARE(imaging::release(reference), Error::Ok);
        QCOMPARE(testsupport::readFile(target), QByteArray("earlier output"));
        // A reference goes back once only.
        QCOMPARE(imaging::release(input), Error::BadArgument);
        // The two files are the RAW copy and the target; a temporary file left behind would make
        // three.
        QCOMPARE(inspection::filesIn(m_folder.path()).size(), 2);
        QVERIFY(QFile::remove(target));
    }

    // Plain integers let a row carry a value that has no enumerator. As the rows use them,
    // disposition 1 creates and 2 opens an existing file, while access 0 reads and 1 writes.
    void onlyTheTwoModePairsOpenAStream_data()
    {
        QTest::addColumn<int>("disposition");
        QTest::addColumn<int>("access");
        QTest::newRow("open existing for writing") << 2 << 1;
        QTest::newRow("create for reading") << 1 << 0;
        QTest::newRow("an unknown disposition") << 3 << 0;
    }

    void onlyTheTwoModePairsOpenAStream()
    {
        QFETCH(int, disposition);
        QFETCH(int, access);
        imaging::StreamRef stream = reinterpret_cast<imaging::Object *>(0x1);
        QCOMPARE(imaging::openFileStream(wide(m_raw).c_str(), FileDisposition(disposition),
                                         FileAccess(access), &stream),
                 Error::BadArgument);
        QCOMPARE(stream, nullptr);
        // The mode pair is a valid one this time, so only the null path can cause the refusal.
        QCOMPARE(imaging::openFileStream(nullptr, FileDisposition::OpenExisting,
                                         FileAccess::Read, &stream),
                 Error::BadArgument);
    }

    void theOutputAppearsOnlyWhenTheSavedStreamIsReleased()
    {
        const QString target = m_folder.filePath(QString::fromUtf8("résultat.jpg"));
        QFile::remove(target);
        imaging::StreamRef input = openInput(m_raw);
        imaging::ImageRef image = nullptr;
        QCOMPARE(imaging::createImageRef(input, &image), Error::Ok);
        imaging::StreamRef output = openOutput(target);
        QVERIFY(output);
        QVERIFY(!QFile::exists(target));

        QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {6, 0, 0}, output),
                 Error::Ok);
        QVERIFY(!QFile::exists(target));
        // The work goes to an unnamed file in the same folder: nothing of it shows
        // until it is linked into place.
        const QStringList during = inspection::filesIn(m_folder.path());
        // Only the RAW copy is listed, although the save has already succeeded.
        QCOMPARE(during.size(), 1);

        // Input and image go back first, and the target is still absent afterwards, which pins its
        // appearance on the release of the output alone.
        QCOMPARE(imaging::release(input), Error::Ok);
        QCOMPARE(imaging::release(image), Error::Ok);
        QVERIFY(!QFile::exists(target));
        QCOMPARE(imaging::release(output), Error::Ok);
        QVERIFY(QFile::exists(target));
        QCOMPARE(inspection::filesIn(m_folder.path()).size(), 2);
        inspection::OutputImage written;
        QVERIFY(inspection::readOutput(target, written));
        QCOMPARE(written.pixels.size(), QSize(2160, 1440));
        QVERIFY(QFile::remove(target));
    }

    void aSaveThatFailsLeavesTheExistingOutputAsItWas()
    {
        // The input is cut short between the image and the save, as by a failing copy.
        const QString input = m_folder.filePath("shrinking.CR2");
        QVERIFY(QFile::copy(inspection::eos30dRawPath(), input));
        const QString target = m_folder.filePath("shrinking.jpg");
        QVERIFY(testsupport::writeFile(target, "the output of an earlier run"));

        imaging::StreamRef in = openInput(input);
        imaging::ImageRef image = nullptr;
        QCOMPARE(imaging::createImageRef(in, &image), Error::Ok);
        imaging::StreamRef output = openOutput(target);
        QVERIFY(output);
        // The image was created from the whole file, so the missing half is first noticed during
        // the save.
        QVERIFY(QFile::resize(input, QFileInfo(input).size() / 2));
        QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {10, 0, 0}, output),
                 Error::InputTruncated);
        for (imaging::Object *reference : {in, image, output})
            QCOMPARE(imaging::release(reference), Error::Ok);

        QCOMPARE(testsupport::readFile(target), QByteArray("the output of an earlier run"));
        // The comparison covers names and order, so any leftover file fails it.
        QCOMPARE(inspection::filesIn(m_folder.path()),
                 (QStringList{"shrinking.CR2", "shrinking.jpg", QString::fromUtf8("Ärger 日本.CRW")}));
        QVERIFY(QFile::remove(target));
        QVERIFY(QFile::remove(input));
    }

    void eachImageHasAWorkerOfItsOwnUntilItIsReleased()
    {
        QList<QPair<int, QString>> jobs;
        // Records the process and the job name in call order. With workers A and B the list should
        // become A probe, B probe, A develop.
        imaging::isolation::setJobHook([&jobs](int pid, const std::string &job) {
            jobs.append({pid, QString::fromStdString(job)});
        });
        const QString target = m_folder.filePath("first.jpg");
        imaging::StreamRef input = openInput(m_raw);
        imaging::ImageRef first = nullptr, second = nullptr;
        QCOMPARE(imaging::createImageRef(input, &first), Error::Ok);
        QCOMPARE(imaging::createImageRef(input, &second), Error::Ok);
        imaging::StreamRef output = openOutput(target);
        QCOMPARE(imaging::saveImage(first, imaging::TargetType::Jpeg, {3, 0, 0}, output),
                 Error::Ok);
        // The hook holds a reference to the local list, so it must be gone before the list is.
        imaging::isolation::setJobHook(nullptr);

        QCOMPARE(jobs.size(), 3);
        QCOMPARE(jobs[0].second, QString("probe"));
        QCOMPARE(jobs[1].second, QString("probe"));
        QVERIFY2(jobs[0].first != jobs[1].first, "two images never share a worker");
        QCOMPARE(jobs[2], qMakePair(jobs[0].first, QString("develop")));
        QVERIFY2(reaped(jobs[0].first), "a worker ends once it has developed its image");
        // The second image was never saved, so its worker must still be running; the check does
        // not wait for it.
        QVERIFY(!reaped(jobs[1].first));
        QCOMPARE(imaging::release(second), Error::Ok);
        QVERIFY2(reaped(jobs[1].first), "releasing an image ends its worker");

        for (imaging::Object *reference : {input, first, output})
            QCOMPARE(imaging::release(reference), Error::Ok);
        QVERIFY(QFile::remove(target));
        // Only the worker in reserve is left, and terminating the library ends it.
        QCOMPARE(imaging::terminate(), Error::Ok);
        errno = 0;
        // Pid -1 asks for any child at all, so ECHILD means that neither a running nor an
        // uncollected one remains.
        QVERIFY(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
    }

    // The output stream is deliberately left open: terminate() must drop it without creating the
    // target.
    void terminatingGivesBackWhatWasNotReleased()
    {
        const QString target = m_folder.filePath("never.tif");
        imaging::StreamRef output = openOutput(target);
        QVERIFY(output);
        QCOMPARE(inspection::filesIn(m_folder.path()).size(), 1);
        QCOMPARE(imaging::terminate(), Error::Ok);
        QCOMPARE(inspection::filesIn(m_folder.path()).size(), 1);
        QVERIFY(!QFile::exists(target));
    }

    void aFullDiskIsReportedAsSuch_data()
    {
        QTest::addColumn<bool>("jpeg");
        QTest::newRow("JPEG") << true;
        QTest::newRow("TIFF") << false;
    }

    void aFullDiskIsReportedAsSuch()
    {
        QFETCH(bool, jpeg);
        // /dev/full takes the file's opening and refuses every write with ENOSPC.
        imaging::RenderedImage picture;
        picture.width = 640;
        picture.height = 480;
        // The width is widened before multiplying; the buffer takes 640 * 480 * 3 = 921600 bytes
        // of even grey.
        picture.rgb.assign(std::size_t(picture.width) * picture.height * 3, 128);
        const std::vector<std::uint8_t> icc = imaging::srgbIccProfile();
        QVERIFY(!icc.empty());
        const int full = open("/dev/full", O_RDWR | O_CLOEXEC);
        QVERIFY(full >= 0);
        // The writers get the descriptor directly, since a stream would write to a file in the
        // target's folder instead of the device.
        const Error error = jpeg ? imaging::writeJpeg(full, picture, 10, icc, {})
                                 : imaging::writeTiff(full, picture, icc);
        // Closed before the comparison, because a failing QCOMPARE returns from the function at
        // once.
        close(full);
        QCOMPARE(error, Error::OutputDiskFull);
        QCOMPARE(QString(imaging::errorText(error)), QString("output: no space left on device"));
    }

    void aFolderWithoutWritePermissionIsReportedWhenTheStreamIsOpened()
    {
        // Root may write anywhere, so the check runs as an unprivileged user then.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner
                                                         | QFile::ReadOther | QFile::ExeOther
                                                         | QFile::ReadGroup | QFile::ExeGroup));
        const std::wstring target = wide(folder.filePath("IMG_0001.jpg"));
        const bool asRoot = ::geteuid() == 0;
        const passwd *nobody = ::getpwnam("nobody");
        if (asRoot && !nobody)
            QSKIP("no unprivileged user to run as");

        // The user is changed in a child because a process that gives up root this way cannot take
        // it back, and later work would suffer. The child inherits the library already initialised
        // by init().
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The group has to change first: after setuid() the process may no longer do so. Exit
            // code 100 reports a failed change and 101 a stream that was opened after all;
            // otherwise the code is the Error itself, which the parent casts back.
            if (asRoot && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
                ::_exit(100);
            imaging::StreamRef stream = nullptr;
            const Error error = imaging::openFileStream(target.c_str(),
                                                        FileDisposition::CreateAlways,
                                                        FileAccess::Write, &stream);
            ::_exit(stream ? 101 : int(error));
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(Error(WEXITSTATUS(status)), Error::OutputUnwritable);
        // A refused opening must not leave a temporary file either.
        QVERIFY(QDir(folder.path()).isEmpty());
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

// Supplies a main() that needs no display. The moc file is included below because the Q_OBJECT
// class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestImagingOperations)
#include "tst_imagingoperations.moc"
