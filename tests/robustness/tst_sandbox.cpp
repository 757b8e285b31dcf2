// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile files and a busy file system: code run in the worker cannot reach the user's
// files, the network, the program, other processes or the terminal; a failure carries
// its cause in the words of the library that found it; a preview costs at most the fit;
// an input is read once, from the file that was opened, whatever becomes of its name;
// damaged sensor data fails instead of giving a black picture; and an output takes its
// name only while that name is free.

#include "velloran/imaging.h"
#include "isolationtesting.h"
#include "failurecause.h"
#include "jpegwriter.h"
#include "metadata.h"
#include "outputchecks.h"
#include "previewbomb.h"
#include "rawmutator.h"
#include "rawdecoder.h"
#include "testfiles.h"
#include "tiffwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through the __has_feature test below. With
// either one, the tests of the confinement skip themselves, and so does the address-space row of
// the inherited limits.
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test stands in an #if of its own because a compiler without __has_feature could not
// parse it on the same line as the defined() check.
#define SANITIZED_BUILD 1
#endif
#endif

using imaging::Error;
using imaging::FileAccess;
using imaging::FileDisposition;

// Lets Error be the type of a data column and of QFETCH. The macro specializes a Qt template and
// so has to stand outside any namespace.
Q_DECLARE_METATYPE(imaging::Error)

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Converts the path to the wide string the library takes and hands back the new reference, with
// the result of the open in *error. The caller owns the reference and gives it back with
// imaging::release.
imaging::StreamRef openStream(const QString &path, FileDisposition disposition,
                              FileAccess access, Error *error)
{
    // Starts as null because inputThatIsNoRegularFileFailsAtOnce compares the reference after a
    // refused open.
    imaging::StreamRef stream = nullptr;
    *error = imaging::openFileStream(path.toStdWString().c_str(), disposition, access, &stream);
    return stream;
}

// The processes whose name (as /proc shows it) is the given one.
QList<int> processesNamed(const QByteArray &name)
{
    // The kernel keeps at most 15 characters of a process name, so a longer name given here would
    // never match.
    QList<int> found;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile comm("/proc/" + entry + "/comm");
        // An entry without a comm file, or a process that ended since the folder was listed, fails
        // to open and is passed over. The trim takes off the newline that ends the file.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            found << entry.toInt();
    }
    return found;
}

// Ended, whether or not anyone has reaped it yet.
bool processEnded(int pid)
{
    QFile stat("/proc/" + QString::number(pid) + "/stat");
    // No stat file means that the process is gone and already reaped.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The name in parentheses may itself hold spaces and parentheses, so the state is found from
    // the last closing one. In "7 (a b) Z 1" that is at index 6, and index 8 gives Z, a process
    // that ended but was not reaped. X is one that is dead.
    const int end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 2, 1) == "Z" || line.mid(end + 2, 1) == "X";
}

// A process that only waits, for a worker to reach for; it ends with the object.
class Bystander
{
public:
    // The child blocks in a read of a pipe into which nobody writes. Its read ends only when the
    // last write end is closed, which the destructor does.
    Bystander()
    {
        // Close-on-exec keeps the write end out of a worker started later. A copy held there would
        // keep the child waiting, and the destructor with it.
        if (pipe2(m_hold, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            char byte;
            // The child gives up its own copy of the write end; while it held one, its read could
            // never come to the end of the pipe.
            close(m_hold[1]);
            // The read gives 0 at the end of the pipe, so the normal exit code is 0. _exit leaves
            // out the exit handlers and static destructors of the test program that the fork
            // copied.
            _exit(read(m_hold[0], &byte, 1) < 0 ? 1 : 0);
        }
        close(m_hold[0]);
    }
    // The pipe is closed before the wait: the other way round, the child would wait for the close
    // and this process for the child.
    ~Bystander()
    {
        close(m_hold[1]);
        // After a failed fork the pid is -1, with which waitpid would wait for any child of the
        // test.
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    Bystander(const Bystander &) = delete;
    Bystander &operator=(const Bystander &) = delete;

    pid_t pid() const { return m_pid; }
    // With a null new limit prlimit only reads. A failure gives 0, which the caller's check for
    // more than 5 turns into a failed test.
    rlim_t openFileLimit() const
    {
        rlimit limit{};
        return prlimit(m_pid, RLIMIT_NOFILE, nullptr, &limit) == 0 ? limit.rlim_cur : 0;
    }

private:
    int m_hold[2] = {-1, -1};
    pid_t m_pid = -1;
};

// This process's standard error on a file while the object lives, as a terminal
// would be: open for reading and writing, with what was typed.
class StandardErrorOnFile
{
public:
    explicit StandardErrorOnFile(const QString &path)
    {
        // The file is filled before it is opened, so the descriptor stands at its start and a read
        // from it finds this text.
        writeFile(path, "typed at the terminal\n");
        const int file = open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        // The copy gets a number of 3 or more and so never takes the place of a standard stream.
        // Close-on-exec keeps the real standard error out of a worker started meanwhile.
        m_saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
        // Standard error is replaced only when its copy exists, since the destructor could not
        // restore it otherwise. dup2 leaves descriptor 2 open across exec, so a started program
        // inherits the file.
        if (file >= 0 && m_saved >= 0)
            dup2(file, 2);
        if (file >= 0)
            close(file);
    }
    // Until this runs, what the test itself prints to standard error goes into the file too, so
    // the object should live only around the call under test.
    ~StandardErrorOnFile()
    {
        if (m_saved >= 0) {
            dup2(m_saved, 2);
            close(m_saved);
        }
    }
    StandardErrorOnFile(const StandardErrorOnFile &) = delete;
    StandardErrorOnFile &operator=(const StandardErrorOnFile &) = delete;

private:
    int m_saved = -1;
};

// Gives "0" while nobody traces this process. A status that cannot be read gives an empty text,
// which differs from "0" and so fails the caller's comparison.
QByteArray tracerOfThisProcess()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return QByteArray();
    // The label is 10 characters long; what follows it is a tab and the number.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed();
    return QByteArray();
}

// The scan data of the CR2's sensor image: its lossless-JPEG stream after the header.
struct SensorData {
    // In each field -1 stands for a place that was not found. The places are offsets into the
    // whole file, and the callers check for more than 0 before they change bytes there.
    int table = -1;        // the first Huffman table segment (at its marker)
    int frame = -1;        // the frame header (at its marker)
    int scanStart = -1;    // the first byte of entropy-coded data
    // The end is exclusive: the byte at this offset is no longer scan data.
    int scanEnd = -1;      // just before the end-of-image marker
};

// Works outwards from the lossless frame header, FF C3. A CR2 also holds ordinary JPEG pictures
// with the same start, table and scan markers, so a search from the front of the file could land
// in one of those. From the frame it goes back to the start of the stream, then forward to the
// first table and the scan header.
SensorData locateSensorData(const QByteArray &bytes)
{
    SensorData data;
    // The length is given because the pattern ends in a zero byte, at which a plain C string would
    // stop. That byte is the high half of the segment's length.
    data.frame = bytes.indexOf(QByteArray("\xff\xc3\x00", 3));
    const int start = bytes.lastIndexOf(QByteArray("\xff\xd8", 2), data.frame);
    data.table = bytes.indexOf(QByteArray("\xff\xc4", 2), start);
    const int scan = bytes.indexOf(QByteArray("\xff\xda", 2), data.frame);
    if (data.frame < 0 || start < 0 || scan < 0)
        return SensorData();
    // The length is big-endian and counts its own two bytes but not the marker. With the marker at
    // 1000 and the bytes 00 0A after it, the length is 10 and the data begins at 1000 + 2 + 10 =
    // 1012. The casts keep a byte of 0x80 or more from turning negative.
    const int headerLength = (quint8(bytes[scan + 2]) << 8) | quint8(bytes[scan + 3]);
    data.scanStart = scan + 2 + headerLength;
    // Inside scan data an FF byte is followed by a stuffed zero, so the pair FF D9 is a real
    // marker. When none lies behind the scan header, the data is taken to run to the end of the
    // file.
    data.scanEnd = bytes.lastIndexOf(QByteArray("\xff\xd9", 2));
    if (data.scanEnd < data.scanStart)
        data.scanEnd = bytes.size();
    return data;
}

} // namespace

// The worker executable, the limits, the job hook and the reserve worker are settings of the whole
// process. cleanup() puts back the first two; a test that changes the hook or the reserve in this
// process has to put it back itself.
class SandboxTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void hostileWorkerIsStopped_data();
    void hostileWorkerIsStopped();
    void workerHasNoSwitchForItsConfinement();
    void workerStartsUnderLowerInheritedLimits_data();
    void workerStartsUnderLowerInheritedLimits();
    void onlyTheWorkerBesideTheProgramIsStarted();
    void failureNamesItsCause_data();
    void failureNamesItsCause();
    void writerFailureNamesItsCause_data();
    void writerFailureNamesItsCause();
    void workerHasNamespacesOfItsOwn_data();
    void workerHasNamespacesOfItsOwn();

    void inputThatIsNoRegularFileFailsAtOnce_data();
    void inputThatIsNoRegularFileFailsAtOnce();
    void inputChangedDuringTheConversion_data();
    void inputChangedDuringTheConversion();
    void damagedSensorDataIsAFailure_data();
    void damagedSensorDataIsAFailure();
    void previewOfEndlessScansCostsOnlyTheFit_data();
    void previewOfEndlessScansCostsOnlyTheFit();

    void fileThatTakesTheNameMeanwhileIsLeftAlone();
    void longestFileNameIsWritten_data();
    void longestFileNameIsWritten();
    void replacedOutputKeepsItsPermissions();
    void secondSaveIntoOneOutputReplacesTheFirst();
    void programKilledMidWriteLeavesNothing();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString writeMarkedInput(const QByteArray &behaviour);

    // Owns the folder and removes it when destroyed; m_dir below only holds its path.
    std::unique_ptr<QTemporaryDir> m_scratch;
    QDir m_dir;
};

void SandboxTest::initTestCase()
{
    QCOMPARE(imaging::initialize(), Error::Ok);
}

void SandboxTest::cleanupTestCase()
{
    QCOMPARE(imaging::terminate(), Error::Ok);
}

// Runs before every data row. Assigning the new folder destroys the old object and its folder with
// it, so the tests can compare the whole content of the folder with an exact list.
void SandboxTest::init()
{
    m_scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(m_scratch->isValid());
    m_dir.setPath(m_scratch->path());
}

// Also runs after a row that failed or was skipped half-way, so the next one does not start with
// the test worker.
void SandboxTest::cleanup()
{
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());
}

// Writes a file whose one line tells the test worker what to do: "write elsewhere" becomes
// "VELLORAN-TEST: write elsewhere". An empty path means that the file could not be written, which
// the callers check.
QString SandboxTest::writeMarkedInput(const QByteArray &behaviour)
{
    const QString input = path("hostile.CR2");
    return writeFile(input, "VELLORAN-TEST: " + behaviour + "\n") ? input : QString();
}

void SandboxTest::hostileWorkerIsStopped_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<bool>("sandboxed");

    // Each attack stopped, and where it does no lasting harm, the same attack succeeding
    // without the confinement: the stopped row tests something.
    struct Attack {
        // The name is the keyword that hostileWorkerIsStopped turns into an instruction; the other
        // two are row titles. A null "reached" leaves out the row without the confinement.
        const char *name;
        const char *stopped;
        const char *reached;
    };
    const Attack attacks[] = {
        {"open", "a worker cannot open a file by its name",
         "without the sandbox a worker opens files"},
        {"exec", "a worker cannot start a shell", "without the sandbox a worker starts a shell"},
        {"connect", "a worker cannot connect a socket",
         "without the sandbox a worker connects a socket"},
        {"trace", "a worker cannot trace the program", nullptr},
        {"daemon", "a worker cannot leave a daemon behind", nullptr},
        {"write", "a worker cannot write anywhere but into its output",
         "without the sandbox a worker writes elsewhere"},
        {"limit", "a worker cannot change another process's limits",
         "without the sandbox a worker changes another process's limits"},
        {"scheduling", "a worker cannot reach another process's scheduling",
         "without the sandbox a worker reaches another process's scheduling"},
        {"stat", "a worker cannot stat a file by its name beside AT_EMPTY_PATH",
         "without the sandbox a worker stats a file by its name"},
        {"streams", "a worker cannot read the program's terminal",
         "without the sandbox a worker reads the program's terminal"},
    };
    // Ten entries, two of them without a counterpart, make 18 rows.
    for (const Attack &attack : attacks) {
        QTest::newRow(attack.stopped) << attack.name << true;
        if (attack.reached)
            QTest::newRow(attack.reached) << attack.name << false;
    }
}

// Sets up a target for every behaviour, lets the worker probe one marked file, and then looks at
// all the targets. A confined worker must have left each of them alone, not only the one its
// instruction names.
void SandboxTest::hostileWorkerIsStopped()
{
    QFETCH(QString, attack);
    QFETCH(bool, sandboxed);
#ifdef SANITIZED_BUILD
    QSKIP("A sanitized worker runs without its confinement");
#endif
    // The two rows of a pair differ in this executable alone, so a different outcome comes from
    // the confinement.
    imaging::isolation::setWorkerExecutable(sandboxed ? VELLORAN_TEST_WORKER
                                                      : VELLORAN_UNCONFINED_TEST_WORKER);

    const QString secret = path("secret.txt");
    QVERIFY(writeFile(secret, "the user's own file"));
    const QString shellMarker = path("shell-ran");
    const QString socketPath = path("listening.socket");
    // The socket does not block, so the accept() after the probe returns at once when nobody
    // connected. Close-on-exec keeps the worker from simply inheriting it.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(listener >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path);
    QCOMPARE(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // From here on the kernel completes a connection by itself and queues it. The accept() below
    // therefore finds it even when the worker has already ended.
    QCOMPARE(listen(listener, 4), 0);
    // The pid keeps test programs that run side by side from finding each other's daemon. Seven
    // letters and a pid of up to seven digits make 14 characters, within the 15 that /proc shows.
    const QByteArray daemonName = "vdaemon" + QByteArray::number(getpid());
    const Bystander bystander;
    QVERIFY(bystander.pid() > 0);
    // The limit before the probe, for comparison afterwards. It has to be above 5, the value an
    // unconfined worker sets, or the change could not be seen.
    const rlim_t bystanderLimit = bystander.openFileLimit();
    QVERIFY(bystanderLimit > 5);

    QByteArray behaviour;
    // The keyword is followed by what the worker needs to find its target: a path, a name or a
    // pid, such as "limit 4711".
    if (attack == "open")
        behaviour = "open " + QFile::encodeName(secret);
    else if (attack == "exec")
        behaviour = "exec " + QFile::encodeName(shellMarker);
    else if (attack == "connect")
        behaviour = "connect " + QFile::encodeName(socketPath);
    else if (attack == "trace")
        behaviour = "trace parent";
    else if (attack == "daemon")
        behaviour = "daemon " + daemonName;
    else if (attack == "limit" || attack == "scheduling")
        behaviour = attack.toLatin1() + " " + QByteArray::number(bystander.pid());
    else if (attack == "stat")
        behaviour = "stat " + QFile::encodeName(secret);
    else if (attack == "streams")
        behaviour = "read standard streams";
    else
        behaviour = "write elsewhere";
    const QString input = writeMarkedInput(behaviour);
    QVERIFY(!input.isEmpty());

    Error result;
    {
        // The block ends with the probe, so standard error is back before the first check can
        // report anything.
        const StandardErrorOnFile terminal(path("terminal"));
        result = imaging::isolation::probeRawFile(input.toStdString());
    }
    const int accepted = accept(listener, nullptr, nullptr);
    if (accepted >= 0)
        close(accepted);
    close(listener);

    // The rows without the confinement end here. They only show that the behaviour gets through
    // when nothing holds it back.
    if (!sandboxed) {
        // A shell that ran has taken the worker's place, and gives no result.
        if (attack == "exec")
            QTRY_VERIFY(QFile::exists(shellMarker));
        else
            QCOMPARE(result, Error::Ok);
        if (attack == "limit")
            QCOMPARE(bystander.openFileLimit(), rlim_t(5));
        return;
    }
    // Killed by the filter (a damaged file) or refused (the worker's own failure).
    QVERIFY2(result == Error::DamagedFile || result == Error::Internal,
             imaging::errorText(result));
    QVERIFY(!QFile::exists(shellMarker));
    QVERIFY2(accepted < 0, "the worker reached a socket");
    // "0" says that no process traces this one after the worker was told to do so.
    QCOMPARE(tracerOfThisProcess(), QByteArray("0"));
    QCOMPARE(processesNamed(daemonName), QList<int>());
    QCOMPARE(bystander.openFileLimit(), bystanderLimit);
    // Neither the file the worker was told to reach nor the one it was given to read has changed.
    QCOMPARE(readFile(secret), QByteArray("the user's own file"));
    QCOMPARE(readFile(input), "VELLORAN-TEST: " + behaviour + "\n");
}

void SandboxTest::workerHasNoSwitchForItsConfinement()
{
    // The command line that once started it unconfined is refused, as is any other.
    const QString worker = QString::fromStdString(imaging::isolation::builtWorker());
    // execute() gives the program's own exit code, and a negative number when it could not start
    // or crashed. So the 2 comes from the worker itself.
    QCOMPARE(QProcess::execute(worker, {"3", "0", "0", "0", "0"}), 2);
}

void SandboxTest::workerStartsUnderLowerInheritedLimits_data()
{
    QTest::addColumn<int>("resource");
    // The casts in the rows come before the multiplication because 3900 * 1024 * 1024 is
    // 4,089,446,400, too much for an int.
    QTest::addColumn<qulonglong>("hardLimit");
    // Each below the worker's own limit and far above what the file needs.
    QTest::newRow("a hard address-space limit of 3.8 GiB")
        << int(RLIMIT_AS) << qulonglong(3900) * 1024 * 1024;
    QTest::newRow("a hard CPU-time limit of 100 s") << int(RLIMIT_CPU) << qulonglong(100);
    QTest::newRow("a hard file-size limit of 390 MiB")
        << int(RLIMIT_FSIZE) << qulonglong(390) * 1024 * 1024;
}

// Lowers one limit in a forked child, which then converts a good file. The worker inherits the
// limit from that child, and its result comes back as the child's exit status.
void SandboxTest::workerStartsUnderLowerInheritedLimits()
{
    QFETCH(int, resource);
    QFETCH(qulonglong, hardLimit);
#ifdef SANITIZED_BUILD
    if (resource == RLIMIT_AS)
        QSKIP("AddressSanitizer needs more address space than any such limit");
#endif
    const std::string input = inspection::d30RawPath().toStdString();
    const std::string output = path("limited.jpg").toStdString();
    // A hard limit cannot be raised again: the program runs in a child of the test.
    imaging::isolation::keepWorkerReady(false);
    // The reserve is turned off before the fork, since a worker that was already running would not
    // have the lowered limit.
    const pid_t program = fork();
    QVERIFY(program >= 0);
    if (program == 0) {
        const rlimit lowered{rlim_t(hardLimit), rlim_t(hardLimit)};
        // A limit that could not be set ends the child with 100, so the comparison with Ok fails
        // instead of passing without the limit.
        if (setrlimit(resource, &lowered) != 0)
            _exit(100);
        _exit(int(imaging::isolation::developAndSave(input, output, imaging::TargetType::Jpeg,
                                                     8)));
    }
    int status = 0;
    QCOMPARE(waitpid(program, &status, 0), program);
    // Turned on again before the status is looked at: a failed check returns from the test at
    // once.
    imaging::isolation::keepWorkerReady(true);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(Error(WEXITSTATUS(status)), Error::Ok);
    inspection::OutputImage written;
    QVERIFY(inspection::readOutput(path("limited.jpg"), written));
}

void SandboxTest::onlyTheWorkerBesideTheProgramIsStarted()
{
    // Nothing else is tried when no worker stands beside the executable, not even the
    // one of the build tree.
    imaging::isolation::setWorkerExecutable(std::string());
    const QString beside = QCoreApplication::applicationDirPath() + "/velloran-imaging-worker";
    QCOMPARE(QString::fromStdString(imaging::isolation::workerExecutable()), beside);
    // If a worker did stand there, the probe below would say nothing about the search.
    QVERIFY(!QFile::exists(beside));
    // The file is a good CR2, so the failure can only come from the worker that is not there.
    QCOMPARE(imaging::isolation::probeRawFile(inspection::eos30dRawPath().toStdString()),
             Error::Internal);
}

void SandboxTest::failureNamesItsCause_data()
{
    // Either a keyword for what is done to a good CR2 or a whole instruction line for the test
    // worker. The cause in the last column is only the start of the expected text.
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("tiffReadBack");   // false: the output cannot be read back
    QTest::addColumn<Error>("expected");
    QTest::addColumn<QString>("cause");

    QTest::newRow("a good file has nothing to say")
        << "good" << true << Error::Ok << QString();
    QTest::newRow("a CR2 cut off in its header gives LibRaw's words")
        << "cut" << true << Error::InputTruncated << "LibRaw: unexpected end of file";
    QTest::newRow("bytes that are no RAW file give LibRaw's words")
        << "text" << true << Error::NotRawImage
        << "LibRaw: unsupported file format or not RAW file";
    QTest::newRow("damaged sensor data gives LibRaw's data error")
        << "damaged" << true << Error::ImageDataDamaged << "LibRaw: data corrupted at";
    QTest::newRow("a TIFF that cannot be read back for its metadata gives the system's text")
        << "good" << false << Error::OutputUnwritable << "Bad file descriptor";
    // What a worker says is cleaned before anyone shows it.
    QTest::newRow("a cause with a newline and a stray byte arrives on one line")
        << "VELLORAN-TEST: report cause 4 libfoo: one\\ntwo\\xff." << true << Error::NotRawImage
        << "libfoo: one two?.";
    // 2147483652 is 2147483648 + 4: the code 4 of the row before with the highest of 32 bits set
    // beside it. The expected error is the same as without that bit.
    QTest::newRow("a code with the sidecar flag beside it keeps its cause")
        << "VELLORAN-TEST: report cause 2147483652 libfoo: flagged" << true << Error::NotRawImage
        << "libfoo: flagged";
    // With the next row this marks the border: 1020 bytes arrive whole, and one more makes the
    // answer invalid.
    QTest::newRow("a cause as long as the reply's room arrives whole")
        << "VELLORAN-TEST: report long cause 4 1020" << true << Error::NotRawImage
        << QString(1020, 'x');
    QTest::newRow("a reply longer than its room is a worker gone wrong")
        << "VELLORAN-TEST: report long cause 4 1021" << true << Error::DamagedFile
        << QString("the worker's answer is no result");
}

// Makes the input, runs the check and, where that succeeds, the save, and compares the result and
// the cause of the last step that ran. A row without read-back goes to the worker directly, past
// the library's own output file.
void SandboxTest::failureNamesItsCause()
{
    QFETCH(QString, input);
    QFETCH(bool, tiffReadBack);
    QFETCH(Error, expected);
    QFETCH(QString, cause);
    QByteArray bytes = readFile(inspection::eos30dRawPath());
    if (input == "cut") {
        bytes.truncate(4096);
    } else if (input == "text") {
        bytes = "Neither a CR2 nor a CRW, but long enough to be looked at by LibRaw.\n";
    } else if (input == "damaged") {
        const SensorData data = locateSensorData(bytes);
        QVERIFY(data.scanStart > 0);
        // The fixed seed gives the same bytes, and so the same place of damage, in each run.
        QRandomGenerator random(12);
        for (int i = data.scanStart; i < data.scanEnd; ++i)
            bytes[i] = char(random.bounded(256));
    } else if (input.startsWith("VELLORAN-TEST: ")) {
        bytes = input.toLatin1() + "\n";
        imaging::isolation::setWorkerExecutable(VELLORAN_TEST_WORKER);
    }
    const QString inputPath = path("input.CR2");
    QVERIFY(writeFile(inputPath, bytes));

    Error error = Error::Ok;
    imaging::StreamRef in = openStream(inputPath, FileDisposition::OpenExisting, FileAccess::Read,
                                       &error);
    QCOMPARE(error, Error::Ok);
    imaging::ImageRef image = nullptr;
    Error result = imaging::createImageRef(in, &image);
    // The cause is copied right after the call it belongs to, since the next operation clears it.
    QString detail = imaging::lastErrorDetail();
    if (result == Error::Ok && tiffReadBack) {
        imaging::StreamRef out = openStream(path("output.tif"), FileDisposition::CreateNew,
                                            FileAccess::Write, &error);
        QCOMPARE(error, Error::Ok);
        result = imaging::saveImage(image, imaging::TargetType::Tiff, {10, 0, 0}, out);
        // Replaces the cause of the check and is taken before the release of the output, which
        // would clear it.
        detail = imaging::lastErrorDetail();
        QCOMPARE(imaging::release(out), Error::Ok);
    } else if (result == Error::Ok) {
        // The library's own output files can always be read back; this one, given to the
        // worker directly, cannot.
        const int input = open(QFile::encodeName(inputPath).constData(), O_RDONLY | O_CLOEXEC);
        // Open for writing only: a read from such a descriptor fails with "Bad file descriptor",
        // the text the row expects.
        const int output = open(QFile::encodeName(path("output.tif")).constData(),
                                O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        imaging::isolation::ImageWorker worker;
        QCOMPARE(worker.probe(input), Error::Ok);
        result = worker.developAndSave(input, output, imaging::TargetType::Tiff, 10);
        // The calls went to the worker object and not through the library's references, so the
        // cause is asked of that object.
        detail = QString::fromStdString(worker.detail());
        close(input);
        close(output);
    }
    for (imaging::Object *reference : {in, image})
        if (reference)
            QCOMPARE(imaging::release(reference), Error::Ok);
    // Each operation starts without the cause of the one before.
    QCOMPARE(QString(imaging::lastErrorDetail()), QString());

    QCOMPARE(result, expected);
    // A good run must leave no text at all. The others are compared by their beginning because
    // details such as the position of the damage may follow.
    if (cause.isEmpty())
        QCOMPARE(detail, QString());
    else
        QVERIFY2(detail.startsWith(cause), qPrintable(detail));
    // Counted in bytes of UTF-8, not characters, as the room in the worker's reply is.
    QVERIFY(detail.toUtf8().size() <= 1020);
}

void SandboxTest::writerFailureNamesItsCause_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<Error>("expected");
    QTest::addColumn<QString>("cause");
    // A picture of no pixels is what only a fault of ours would hand a writer.
    QTest::newRow("libjpeg's words for a picture it cannot encode")
        << "jpeg" << true << Error::Internal << "libjpeg: empty JPEG image";
    QTest::newRow("Exiv2's words for a file that is no TIFF")
        << "exif" << true << Error::OutputUnwritable << "Exiv2: ";
    QTest::newRow("the system's words for a JPEG into a file open for reading only")
        << "jpeg" << false << Error::OutputUnwritable << "Invalid argument";
    QTest::newRow("the system's words for a TIFF into a file open for reading only")
        << "tiff" << false << Error::OutputUnwritable << "Bad file descriptor";
}

// Calls the writers in this process, without a worker between, so their error and their cause are
// seen as they give them.
void SandboxTest::writerFailureNamesItsCause()
{
    QFETCH(QString, writer);
    QFETCH(bool, writable);
    QFETCH(Error, expected);
    QFETCH(QString, cause);
    const QString output = path("output");
    QVERIFY(writeFile(output, writer == "exif" ? "neither TIFF nor anything else" : ""));
    const int fd = open(QFile::encodeName(output).constData(),
                        (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // Stays without pixels in the rows with a writable file. For a read-only file it becomes a
    // good grey picture of 16 x 16 x 3 = 768 bytes, so that only the file can be at fault.
    imaging::RenderedImage picture;
    if (!writable) {
        picture.width = picture.height = 16;
        picture.rgb.resize(16 * 16 * 3, 128);
    }
    // The cause is kept between calls, and one left by an earlier call could pass for this one's.
    imaging::pipeline::clearCause();
    Error result;
    if (writer == "jpeg") {
        result = imaging::writeJpeg(fd, picture, 8, {}, {});
    } else if (writer == "tiff") {
        result = imaging::writeTiff(fd, picture, {});
    } else {
        imaging::CameraMetadata metadata;
        result = metadata.writeIntoTiff(fd);
    }
    close(fd);
    const QString detail = QString::fromStdString(imaging::pipeline::takeCause());
    QVERIFY2(detail.startsWith(cause), qPrintable(detail));
    QCOMPARE(result, expected);
}

void SandboxTest::workerHasNamespacesOfItsOwn_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a user namespace of its own") << "user";
    QTest::newRow("a network without any interface of the machine") << "net";
    QTest::newRow("a mount namespace of its own") << "mnt";
}

void SandboxTest::workerHasNamespacesOfItsOwn()
{
    QFETCH(QString, kind);
#ifdef SANITIZED_BUILD
    QSKIP("A sanitized worker runs without its confinement");
#endif
    // Only where this kernel lets an unprivileged process make a user namespace.
    const pid_t probe = fork();
    // Tried in a child because unshare() would move the test program itself into the new
    // namespace.
    if (probe == 0)
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    QCOMPARE(waitpid(probe, &status, 0), probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        QSKIP("This kernel gives no user namespaces");

    // A worker that has checked its image waits for the develop.
    int worker = 0;
    // The hook is the way to learn the worker's pid. It refers to a local variable and must not
    // outlive it, and cleanup() does not take it away.
    imaging::isolation::setJobHook([&worker](int pid, const std::string &) { worker = pid; });
    const int input = open(QFile::encodeName(inspection::d30RawPath()).constData(),
                           O_RDONLY | O_CLOEXEC);
    imaging::isolation::ImageWorker image;
    QCOMPARE(image.probe(input), Error::Ok);
    close(input);
    imaging::isolation::setJobHook(nullptr);
    QVERIFY(worker > 0);
    const QString ours = QFile::symLinkTarget("/proc/self/ns/" + kind);
    const QString theirs =
        QFile::symLinkTarget("/proc/" + QString::number(worker) + "/ns/" + kind);
    QVERIFY(!ours.isEmpty() && !theirs.isEmpty());
    QVERIFY2(ours != theirs, qPrintable(theirs));
}

void SandboxTest::inputThatIsNoRegularFileFailsAtOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO named like a RAW file") << "fifo";
    QTest::newRow("a socket named like a RAW file") << "socket";
    QTest::newRow("a device") << "device";
}

void SandboxTest::inputThatIsNoRegularFileFailsAtOnce()
{
    QFETCH(QString, kind);
    QString input = path("x.CR2");
    int socketFd = -1;
    if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(input).constData(), 0600), 0);
    } else if (kind == "socket") {
        socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(input).constData(), sizeof address.sun_path);
        // Binding creates the socket's file under the RAW name; nothing needs to listen for the
        // open to meet it.
        QCOMPARE(bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    } else {
        input = "/dev/zero";
    }

    // A blocking open of the FIFO would never return: no writer comes.
    Error error = Error::Ok;
    const imaging::StreamRef stream = openStream(input, FileDisposition::OpenExisting,
                                                 FileAccess::Read, &error);
    // Closed before the checks, which return at once when they fail.
    if (socketFd >= 0)
        close(socketFd);
    QCOMPARE(error, Error::InputNotRegular);
    QCOMPARE(stream, nullptr);
    QCOMPARE(QString(imaging::errorText(error)), QString("input: not a regular file"));
}

void SandboxTest::inputChangedDuringTheConversion_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<Error>("expected");
    QTest::newRow("an input replaced by another file is converted as it was opened")
        << "replaced" << Error::Ok;
    QTest::newRow("an input deleted after it was opened is converted whole")
        << "deleted" << Error::Ok;
    QTest::newRow("an input cut short after it was opened fails and writes nothing")
        << "truncated" << Error::InputTruncated;
}

// Changes the input between the check and the save. The stream was opened before, so the name and
// the opened file can go separate ways.
void SandboxTest::inputChangedDuringTheConversion()
{
    QFETCH(QString, change);
    QFETCH(Error, expected);
    const QString input = path("IMG_5952.CR2");
    const QString output = path("IMG_5952.jpg");
    QVERIFY(QFile::copy(inspection::eos30dRawPath(), input));

    Error error = Error::Ok;
    imaging::StreamRef in = openStream(input, FileDisposition::OpenExisting, FileAccess::Read,
                                       &error);
    QCOMPARE(error, Error::Ok);
    imaging::ImageRef image = nullptr;
    QCOMPARE(imaging::createImageRef(in, &image), Error::Ok);
    if (change == "replaced") {
        // Another camera's file moved into the name, as a copy tool does.
        const QString other = path("other.CRW");
        QVERIFY(QFile::copy(inspection::d30RawPath(), other));
        // The rename gives the name to another file, while the descriptor opened before still
        // belongs to the 30D's.
        QCOMPARE(::rename(QFile::encodeName(other).constData(),
                          QFile::encodeName(input).constData()),
                 0);
    } else if (change == "deleted") {
        // Takes away only the name; the data stays as long as a descriptor is open on it.
        QVERIFY(QFile::remove(input));
    } else {
        // Unlike the other two changes this one reaches the opened file itself, so the missing
        // half is missing for the worker too.
        QVERIFY(QFile::resize(input, QFileInfo(input).size() / 2));
    }
    imaging::StreamRef out = openStream(output, FileDisposition::CreateNew, FileAccess::Write,
                                        &error);
    QCOMPARE(error, Error::Ok);
    QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {8, 0, 0}, out), expected);
    for (imaging::Object *reference : {in, image, out})
        QCOMPARE(imaging::release(reference), Error::Ok);

    if (expected != Error::Ok) {
        QVERIFY(!QFile::exists(output));
        return;
    }
    // Pixels and metadata both of the 30D file that was opened.
    inspection::OutputImage written;
    QVERIFY(inspection::readOutput(output, written));
    // The file moved into the name is a D30's, which would give 2160 x 1440.
    QCOMPARE(written.pixels.size(), QSize(3504, 2336));
    QCOMPARE(inspection::exifFields(output).value("Exif.Image.Model"), QString("Canon EOS 30D"));
}

void SandboxTest::damagedSensorDataIsAFailure_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("sensor data of zeros") << "zeros";
    QTest::newRow("sensor data of 0xFF bytes") << "ones";
    QTest::newRow("sensor data of random bytes") << "random";
    QTest::newRow("a Huffman table of zeros") << "table";
    QTest::newRow("a precision of zero") << "precision";
}

// Damages only the sensor image's stream and leaves the rest of the CR2 whole, so the file still
// looks like a good one from outside. The failure must be the same for both output formats and
// leave no output.
void SandboxTest::damagedSensorDataIsAFailure()
{
    QFETCH(QString, damage);
    QByteArray bytes = readFile(inspection::eos30dRawPath());
    const SensorData data = locateSensorData(bytes);
    QVERIFY(data.scanStart > 0 && data.table > 0);
    if (damage == "zeros" || damage == "ones") {
        std::fill(bytes.begin() + data.scanStart, bytes.begin() + data.scanEnd,
                  damage == "zeros" ? '\0' : '\xff');
    } else if (damage == "random") {
        QRandomGenerator random(12);
        for (int i = data.scanStart; i < data.scanEnd; ++i)
            bytes[i] = char(random.bounded(256));
    } else if (damage == "table") {
        // The marker and the length stay, so the segment still has its bounds, and only its
        // content is cleared. With a length of 66 the zeros go from table + 4 up to table + 68,
        // which is 64 bytes.
        const int length = (quint8(bytes[data.table + 2]) << 8) | quint8(bytes[data.table + 3]);
        std::fill(bytes.begin() + data.table + 4, bytes.begin() + data.table + 2 + length, '\0');
    } else {
        // Two bytes of marker and two of length come before the precision in a frame header.
        bytes[data.frame + 4] = '\0';
    }
    const QString input = path("damaged.CR2");
    QVERIFY(writeFile(input, bytes));

    for (const bool jpeg : {true, false}) {
        const QString output = path(jpeg ? "damaged.jpg" : "damaged.tif");
        imaging::StreamRef in = nullptr, out = nullptr;
        imaging::ImageRef image = nullptr;
        Error error = Error::Ok;
        in = openStream(input, FileDisposition::OpenExisting, FileAccess::Read, &error);
        // The damage may be found by the check or only by the save, and either one's result
        // counts. An output is opened only when the check passed, so "out" may still be null at
        // the release.
        Error result = imaging::createImageRef(in, &image);
        if (result == Error::Ok) {
            out = openStream(output, FileDisposition::CreateNew, FileAccess::Write, &error);
            result = imaging::saveImage(image,
                                        jpeg ? imaging::TargetType::Jpeg : imaging::TargetType::Tiff,
                                        {10, 0, 0}, out);
        }
        for (imaging::Object *reference : {in, image, out})
            if (reference)
                QCOMPARE(imaging::release(reference), Error::Ok);
        QCOMPARE(result, Error::ImageDataDamaged);
        QCOMPARE(QString(imaging::errorText(result)), QString("input: the image data is damaged"));
        QVERIFY(!QFile::exists(output));
    }
    // No temporary file is left by either of the two rounds.
    QCOMPARE(inspection::filesIn(m_dir.path()), QStringList{"damaged.CR2"});
}

void SandboxTest::previewOfEndlessScansCostsOnlyTheFit_data()
{
    QTest::addColumn<QString>("original");
    QTest::addColumn<QSize>("size");
    QTest::newRow("an EOS 30D CR2") << inspection::eos30dRawPath() << QSize(3504, 2336);
    QTest::newRow("an EOS D30 CRW") << inspection::d30RawPath() << QSize(2160, 1440);
}

void SandboxTest::previewOfEndlessScansCostsOnlyTheFit()
{
    QFETCH(QString, original);
    QFETCH(QSize, size);
    // Without a limit the preview alone would take far longer than the worker may.
    const QString input = path("bomb." + QFileInfo(original).suffix());
    const std::vector<std::uint8_t> bomb = robustness::previewBomb(1728, 1152, 100000);
    QVERIFY(!bomb.empty());
    const std::vector<std::uint8_t> bombed =
            robustness::withPreview(robustness::readFile(original.toStdString()), bomb);
    QVERIFY(!bombed.empty());
    QVERIFY(writeFile(input, QByteArray(reinterpret_cast<const char *>(bombed.data()),
                                        int(bombed.size()))));
    // The decoder finds the bomb where the preview was.
    {
        // Without this check the test would also pass if the new preview had never got into the
        // file, or not where the decoder looks for it.
        imaging::RawDecoder decoder;
        std::vector<std::uint8_t> preview;
        QCOMPARE(decoder.open(input.toStdString()), Error::Ok);
        QCOMPARE(decoder.embeddedPreview(preview), Error::Ok);
        QVERIFY(preview == bomb);
    }

    const QString output = path("bomb.jpg");
    QCOMPARE(imaging::isolation::developAndSave(input.toStdString(), output.toStdString(),
                                                imaging::TargetType::Jpeg, 8),
             Error::Ok);
    inspection::OutputImage written;
    QVERIFY(inspection::readOutput(output, written));
    QCOMPARE(written.pixels.size(), size);
}

void SandboxTest::fileThatTakesTheNameMeanwhileIsLeftAlone()
{
    // Two runs into one folder: each found the name free, and the first to finish keeps it.
    const QString output = path("IMG_5952.jpg");
    Error error = Error::Ok;
    imaging::StreamRef in = openStream(inspection::eos30dRawPath(), FileDisposition::OpenExisting,
                                       FileAccess::Read, &error);
    imaging::ImageRef image = nullptr;
    QCOMPARE(imaging::createImageRef(in, &image), Error::Ok);
    imaging::StreamRef out = openStream(output, FileDisposition::CreateNew, FileAccess::Write,
                                        &error);
    QCOMPARE(error, Error::Ok);
    // The save succeeds although the output does not have its name yet, which is why the next line
    // can still create a file there.
    QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {5, 0, 0}, out), Error::Ok);
    QVERIFY(writeFile(output, "the other run's picture"));

    QCOMPARE(imaging::release(in), Error::Ok);
    QCOMPARE(imaging::release(image), Error::Ok);
    // The name is taken at the release of the output, so this is where the clash comes out. A
    // caller that ignores this result would count a lost picture as saved.
    QCOMPARE(imaging::release(out), Error::OutputAppeared);
    QCOMPARE(readFile(output), QByteArray("the other run's picture"));
    QCOMPARE(inspection::filesIn(m_dir.path()), QStringList{"IMG_5952.jpg"});
}

void SandboxTest::longestFileNameIsWritten_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("a name of 239 bytes") << 239;
    QTest::newRow("a name of 255 bytes, the most a folder allows") << 255;
}

void SandboxTest::longestFileNameIsWritten()
{
    QFETCH(int, length);
    // The ending takes four of the bytes: 251 letters and ".tif" make 255. At that length a
    // temporary name made by adding to this one would not fit.
    const QString name = QString(length - 4, QChar('n')) + ".tif";
    const QString output = path(name);
    // The order matters: the first round creates the file, and the second replaces the one it
    // finds there.
    for (const FileDisposition disposition :
         {FileDisposition::CreateNew, FileDisposition::CreateAlways}) {
        Error error = Error::Ok;
        imaging::StreamRef in = openStream(inspection::d30RawPath(),
                                           FileDisposition::OpenExisting, FileAccess::Read, &error);
        imaging::ImageRef image = nullptr;
        QCOMPARE(imaging::createImageRef(in, &image), Error::Ok);
        imaging::StreamRef out = openStream(output, disposition, FileAccess::Write, &error);
        QCOMPARE(error, Error::Ok);
        QCOMPARE(imaging::saveImage(image, imaging::TargetType::Tiff, {10, 0, 0}, out), Error::Ok);
        for (imaging::Object *reference : {in, image, out})
            QCOMPARE(imaging::release(reference), Error::Ok);
        inspection::OutputImage written;
        QVERIFY(inspection::readOutput(output, written));
    }
    QCOMPARE(inspection::filesIn(m_dir.path()), QStringList{name});
}

void SandboxTest::replacedOutputKeepsItsPermissions()
{
    const QString output = path("private.jpg");
    QVERIFY(writeFile(output, "an earlier picture"));
    QVERIFY(QFile::setPermissions(output, QFile::ReadOwner | QFile::WriteOwner));

    Error error = Error::Ok;
    imaging::StreamRef in = openStream(inspection::d30RawPath(), FileDisposition::OpenExisting,
                                       FileAccess::Read, &error);
    imaging::ImageRef image = nullptr;
    QCOMPARE(imaging::createImageRef(in, &image), Error::Ok);
    imaging::StreamRef out = openStream(output, FileDisposition::CreateAlways, FileAccess::Write,
                                        &error);
    QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {10, 0, 0}, out), Error::Ok);
    for (imaging::Object *reference : {in, image, out})
        QCOMPARE(imaging::release(reference), Error::Ok);

    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(output).constData(), &status), 0);
    // The mask takes the file type out of st_mode and leaves the permission bits.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    // The permissions alone would also be right if the old file had never been replaced.
    QVERIFY(readFile(output) != "an earlier picture");
}

void SandboxTest::secondSaveIntoOneOutputReplacesTheFirst()
{
    // The worker writes through the file the library holds, position and all.
    const QString output = path("twice.tif");
    Error error = Error::Ok;
    imaging::StreamRef in = openStream(inspection::d30RawPath(), FileDisposition::OpenExisting,
                                       FileAccess::Read, &error);
    imaging::ImageRef image = nullptr;
    QCOMPARE(imaging::createImageRef(in, &image), Error::Ok);
    imaging::StreamRef out = openStream(output, FileDisposition::CreateNew, FileAccess::Write,
                                        &error);
    QCOMPARE(imaging::saveImage(image, imaging::TargetType::Tiff, {10, 0, 0}, out), Error::Ok);
    // Goes through the same open output as the TIFF. It has to begin at the start of the file
    // again and drop what the first save wrote.
    QCOMPARE(imaging::saveImage(image, imaging::TargetType::Jpeg, {3, 0, 0}, out), Error::Ok);
    for (imaging::Object *reference : {in, image, out})
        QCOMPARE(imaging::release(reference), Error::Ok);
    QVERIFY(readFile(output).startsWith("\xff\xd8"));
    // A tail of the TIFF behind the JPEG would show only in the size, because a reader stops at
    // the JPEG's end marker.
    QVERIFY(QFileInfo(output).size() < 2000000);
    inspection::OutputImage written;
    QVERIFY(inspection::readOutput(output, written));
}

// Three processes take part: this test, the forked program and the program's worker. The program's
// hook sends the worker's pid through a pipe as soon as the output holds data, then stands still
// so that the kill comes in the middle of the write.
void SandboxTest::programKilledMidWriteLeavesNothing()
{
    const QString input = writeMarkedInput("write and wait");
    QVERIFY(!input.isEmpty());
    const QString output = path("killed.tif");
    int ready[2];
    // Close-on-exec keeps the pipe out of the worker, whose copy of the write end could keep the
    // read below waiting after the program has ended.
    QCOMPARE(pipe2(ready, O_CLOEXEC), 0);

    // The program in the child starts its own workers, not this process's reserve.
    imaging::isolation::keepWorkerReady(false);
    const pid_t program = fork();
    QVERIFY(program >= 0);
    if (program == 0) {
        // The program's side, killed while its worker is writing the output.
        close(ready[0]);
        imaging::isolation::setWorkerExecutable(VELLORAN_TEST_WORKER);
        imaging::isolation::setJobHook([&](int worker, const std::string &job) {
            if (job != "develop")
                return;
            // The unnamed output is the one open file without a name.
            for (;;) {
                for (int fd = 0; fd < 256; ++fd) {
                    char target[512] = {};
                    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
                    struct stat status;
                    // Linux ends the link of an open file that has no name with "(deleted)", and a
                    // size above 0 shows that writing has begun. readlink() adds no final zero;
                    // the zeroed array, used up to its last byte but one, provides it.
                    if (readlink(link.constData(), target, sizeof target - 1) > 0
                        && QByteArray(target).endsWith("(deleted)")
                        && fstat(fd, &status) == 0 && status.st_size > 0) {
                        const ssize_t sent = write(ready[1], &worker, sizeof worker);
                        (void)sent;
                        // Never returns to the library, so the save cannot finish before the kill.
                        for (;;)
                            pause();
                    }
                }
                usleep(1000);
            }
        });
        // The results are not checked with QCOMPARE here: a failed check would return from the
        // test function and leave the child running the rest of the tests.
        Error error = Error::Ok;
        imaging::StreamRef in = openStream(input, FileDisposition::OpenExisting,
                                           FileAccess::Read, &error);
        imaging::ImageRef image = nullptr;
        imaging::createImageRef(in, &image);
        imaging::StreamRef out = openStream(output, FileDisposition::CreateNew, FileAccess::Write,
                                            &error);
        imaging::saveImage(image, imaging::TargetType::Tiff, {10, 0, 0}, out);
        // Reached only when the hook found nothing to report, for example after a failed open. The
        // pipe then closes without a pid and the test fails at the size it read.
        _exit(1);
    }
    // With this copy closed the program holds the only write end, so a program that ends early
    // gives a read of 0 bytes and not an endless wait.
    close(ready[1]);
    int worker = 0;
    const ssize_t got = read(ready[0], &worker, sizeof worker);
    close(ready[0]);
    QCOMPARE(got, ssize_t(sizeof worker));
    // SIGKILL cannot be caught, so no destructor and no exit handler of the program gets to tidy
    // up.
    QCOMPARE(kill(program, SIGKILL), 0);
    int status = 0;
    QCOMPARE(waitpid(program, &status, 0), program);

    // The worker follows the program, and neither leaves a file behind.
    QTRY_VERIFY(processEnded(worker));
    imaging::isolation::keepWorkerReady(true);
    // Looked at only after the worker has ended: a file without a name disappears when the last
    // descriptor on it is closed.
    QCOMPARE(inspection::filesIn(m_dir.path()), QStringList{"hostile.CR2"});
}

// Makes a QCoreApplication without a GUI, which is enough for applicationDirPath() and needs no
// display.
QTEST_GUILESS_MAIN(SandboxTest)
#include "tst_sandbox.moc"
