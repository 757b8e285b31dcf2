// SPDX-License-Identifier: GPL-3.0-or-later
// What the look-ahead reads of the control group it runs in: the memory limit and the
// room under it, the CPU quota and where the OOM kills are counted, on cgroup file
// trees made up as v2, v1 and the hybrid of both lay them out.

#include "machine.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Builds small control-group file trees in a temporary folder, has readCgroup read them and
// compares the limit, room, CPU quota and event file it returns. Each data row carries the text of
// the process's group list, the files to write and the four expected values; Qt Test runs the
// check once per row. A last test asks the machine it runs on, with no made-up files.
constexpr qulonglong megabyte = 1024 * 1024;

} // namespace

class MachineTest : public QObject
{
    Q_OBJECT

private slots:
    void controlGroupLimits_data();
    void controlGroupLimits();
    void theRunningProcessHasCoresAndMemory();
};

// A limit, room or core count of 0 stands for "none found". A full group also has room 0, so only
// the limit tells the two apart.
void MachineTest::controlGroupLimits_data()
{
    // Names and types must match the QFETCH lines in controlGroupLimits, which look the columns up
    // at run time.
    QTest::addColumn<QString>("procCgroup");
    QTest::addColumn<QStringList>("files");   // "path=content"
    QTest::addColumn<qulonglong>("limit");
    QTest::addColumn<qulonglong>("room");
    QTest::addColumn<double>("cores");
    QTest::addColumn<QString>("events");

    QTest::newRow("v2: a memory limit on the process's own group")
        << "0::/user.slice/run.scope\n"
        << QStringList{"cgroup.controllers=memory cpu",
                       "user.slice/run.scope/memory.max=524288000",
                       "user.slice/run.scope/memory.current=104857600",
                       "user.slice/run.scope/memory.events=low 0\noom_kill 3\n",
                       "user.slice/run.scope/cpu.max=max 100000"}
        << 500 * megabyte << 400 * megabyte << 0.0 << "user.slice/run.scope/memory.events";
    // The parent allows 200 MB and uses 150, leaving 50; the child's "max" sets no limit. The
    // quota is 150000 / 100000 = 1.5 cores, and the events file is still the child's own.
    QTest::newRow("v2: the smallest limit on the way up, and a CPU quota")
        << "0::/a/b\n"
        << QStringList{"cgroup.controllers=memory cpu", "a/memory.max=209715200",
                       "a/memory.current=157286400", "a/b/memory.max=max",
                       "a/b/memory.current=10485760", "a/b/cpu.max=150000 100000",
                       "a/b/memory.events=oom_kill 0"}
        << 200 * megabyte << 50 * megabyte << 1.5 << "a/b/memory.events";
    // The parent has 1000 - 100 = 900 MB left, the child 300 - 250 = 50, so both results come from
    // the child. No memory.events is written, so no path is expected.
    QTest::newRow("v2: the least room on the way up, under a larger limit above")
        << "0::/a/b\n"
        << QStringList{"cgroup.controllers=memory", "a/memory.max=1048576000",
                       "a/memory.current=104857600", "a/b/memory.max=314572800",
                       "a/b/memory.current=262144000"}
        << 300 * megabyte << 50 * megabyte << 0.0 << "";
    QTest::newRow("v2: no limit anywhere")
        << "0::/\n" << QStringList{"cgroup.controllers=memory", "memory.current=1000"}
        << 0ull << 0ull << 0.0 << "";
    QTest::newRow("v1: memory and cpu controllers")
        << "12:cpu,cpuacct:/job\n4:memory:/job\n1:name=systemd:/job\n"
        << QStringList{"memory/job/memory.limit_in_bytes=314572800",
                       "memory/job/memory.usage_in_bytes=104857600",
                       "memory/job/memory.oom_control=oom_kill_disable 0\nunder_oom 0\noom_kill 1\n",
                       "memory/memory.limit_in_bytes=9223372036854771712",
                       "memory/memory.usage_in_bytes=104857600",
                       "cpu,cpuacct/job/cpu.cfs_quota_us=200000",
                       "cpu,cpuacct/job/cpu.cfs_period_us=100000"}
        << 300 * megabyte << 200 * megabyte << 2.0 << "memory/job/memory.oom_control";
    // Both values must come back as 0, not as a huge limit or a negative core count.
    QTest::newRow("v1: no limit is the largest number, no quota is -1")
        << "4:memory:/job\n3:cpu:/job\n"
        << QStringList{"memory/job/memory.limit_in_bytes=9223372036854771712",
                       "memory/job/memory.usage_in_bytes=1000",
                       "cpu/job/cpu.cfs_quota_us=-1", "cpu/job/cpu.cfs_period_us=100000"}
        << 0ull << 0ull << 0.0 << "";
    // Usage of 200 MB over a limit of 100 must give room 0; an unsigned subtraction would wrap
    // round to a huge number.
    QTest::newRow("hybrid: v1's memory limit beside an empty unified hierarchy")
        << "4:memory:/job\n0::/\n"
        << QStringList{"unified/cgroup.controllers=", "memory/job/memory.limit_in_bytes=104857600",
                       "memory/job/memory.usage_in_bytes=209715200"}
        << 100 * megabyte << 0ull << 0.0 << "";
}

void MachineTest::controlGroupLimits()
{
    QFETCH(QString, procCgroup);
    QFETCH(QStringList, files);
    QFETCH(qulonglong, limit);
    QFETCH(qulonglong, room);
    QFETCH(double, cores);
    QFETCH(QString, events);
    // A new folder for each row, removed on return, so no row sees another's files.
    QTemporaryDir root;
    for (const QString &file : files) {
        // Splits at the first equals sign; nothing after it makes an empty file.
        const int equals = file.indexOf('=');
        const QString path = root.filePath(file.left(equals));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(testsupport::writeFile(path, file.mid(equals + 1).toUtf8()));
    }

    const imaging::machine::CgroupState state =
        imaging::machine::readCgroup(procCgroup.toStdString(), root.path().toStdString());
    QCOMPARE(qulonglong(state.memoryLimit), limit);
    QCOMPARE(qulonglong(state.memoryRoom), room);
    QCOMPARE(state.cpuLimit, cores);
    // An empty expectation stays empty, since filePath would turn it into the root folder's path.
    QCOMPARE(QString::fromStdString(state.eventsFile),
             events.isEmpty() ? QString() : root.filePath(events));
}

// The real values differ between machines, so only lower bounds are checked.
void MachineTest::theRunningProcessHasCoresAndMemory()
{
    QVERIFY(imaging::machine::usableCores() >= 1);
    QVERIFY(imaging::machine::availableMemory() > 0);
}

QTEST_GUILESS_MAIN(MachineTest)
#include "tst_machine.moc"
