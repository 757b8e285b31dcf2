// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include "modalanswerer.h"
#include "testfiles.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Compared whole with the dialog's only name filter, so a change of wording, case or spacing in
// the window's filter fails the file dialog test.
const QString rawFilter = QStringLiteral("Canon RAW Images (*.CRW *.CR2)");

// Zero times gives an empty list, which lets the row for an already empty queue share the code of
// the filled one.
QStringList repeated(int times, const QString &text)
{
    QStringList texts;
    for (int i = 0; i < times; ++i)
        texts << text;
    return texts;
}

// The label is matched in full and its number starts at 0: the first step of a drop reads "(0
// files)".
QString stepLabel(int step)
{
    return QStringLiteral("Please wait while your files are added. (%1 files)").arg(step);
}

// Watches the progress dialog of a drop: what it looked like when it appeared, and its
// label at every pass of the event loop that the intake makes while the dialog is up.
class ProgressWatcher : public QObject
{
public:
    // The drop creates and destroys its dialog before control returns to the test, so there is no
    // dialog to watch beforehand. A filter on the application sees the events of its widgets, so
    // the watcher has to exist before the drop is sent.
    ProgressWatcher() { qApp->installEventFilter(this); }
    ~ProgressWatcher() override { qApp->removeEventFilter(this); }

    // Counts show events of progress dialogs, so a dialog that was hidden and shown again would
    // count twice.
    int dialogsShown = 0;
    QString labelWhenShown;
    QString cancelTextWhenShown;
    // Starts at -1, a value the tests do not expect, so that a dialog that never appeared cannot
    // pass for one with the range 0 to 0.
    int minimum = -1;
    int maximum = -1;
    Qt::WindowModality modality = Qt::NonModal;
    Qt::WindowType windowType = Qt::Widget;
    QWidget *parent = nullptr;
    bool modalWhenShown = false;

    // Labels seen by the passes, a label that stays over several passes counted once.
    QStringList labels;
    // Runs at the first pass that sees a new label.
    std::function<void(QProgressDialog *, const QString &)> onNewLabel;

protected:
    // Copies what the tests compare at the moment of showing, because the dialog is gone once the
    // drop returns. The result is always false, so the watched objects still receive their events.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *dialog = qobject_cast<QProgressDialog *>(watched)) {
                ++dialogsShown;
                // Set before the first event is posted, since the handler of that event gives up
                // when it finds no dialog.
                m_dialog = dialog;
                labelWhenShown = dialog->labelText();
                // The dialog is searched for a push button because QProgressDialog has no getter
                // for its cancel button. Without one the text stays empty and the comparison with
                // "Abort" fails.
                const auto *cancel = dialog->findChild<QPushButton *>();
                cancelTextWhenShown = cancel ? cancel->text() : QString();
                minimum = dialog->minimum();
                maximum = dialog->maximum();
                modality = dialog->windowModality();
                windowType = dialog->windowType();
                parent = dialog->parentWidget();
                // Starts the chain of posted events. Nothing is read here for the list of labels;
                // the first entry comes from the first pass of the event loop after the dialog is
                // shown.
                QCoreApplication::postEvent(this, new QEvent(QEvent::User));
            }
        }
        return false;
    }

    // Posted anew at each delivery: an event posted during a pass is delivered by the
    // next pass, so this runs once for every pass of the event loop.
    void customEvent(QEvent *) override
    {
        // Once the dialog is destroyed the pointer is null, and returning without a new post ends
        // the chain. Otherwise the watcher would keep posting to itself after the drop.
        if (!m_dialog)
            return;
        const QString label = m_dialog->labelText();
        // Only the last label is compared. Labels 0, 0, 1 are kept as 0, 1, while a number that
        // came back later would be listed again and show up as a wrong sequence.
        if (labels.isEmpty() || labels.last() != label) {
            // Stored before the callback runs, so a label at which the callback aborts the drop is
            // still the last one in the list.
            labels << label;
            if (onNewLabel)
                onNewLabel(m_dialog, label);
        }
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }

private:
    // A guarded pointer, as the dialog belongs to the window and can be deleted while an event for
    // the watcher is still waiting.
    QPointer<QProgressDialog> m_dialog;
};

// Reads the names the dialog offers after its filter, not the contents of the folder on disk.
// While the view is missing or has no model the result is empty, which the caller takes as not
// ready yet.
QStringList namesShownIn(QFileDialog *dialog)
{
    QStringList names;
    const auto *view = dialog->findChild<QListView *>(QStringLiteral("listView"));
    if (!view || !view->model())
        return names;
    // The rows have to be counted below the view's root index, which stands for the folder on
    // display; the top of a file system model holds other entries.
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
        names << view->model()->index(row, 0, root).data().toString();
    // Sorted so that the comparison does not depend on the order in which the view lists its rows.
    names.sort();
    return names;
}

} // namespace

// Each data row runs against a new window and a new temporary folder, made in init() and taken
// down in cleanup(), so no queue, selection or file carries over from one row to the next.
class TestJobSetup : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Pointers to the top-level widgets that existed before the window. They are only compared and
    // never followed, so it does no harm if such a widget has gone in the meantime.
    QList<QWidget *> m_topLevelsBefore;

    // Looked up by object name at each call, so renaming the widget in the form makes this return
    // null and breaks the tests that use the queue.
    QListWidget *list() const { return m_window->findChild<QListWidget *>("files_list"); }
    QLineEdit *outdir() const { return m_window->findChild<QLineEdit *>("outdir_edit"); }

    // The item texts from top to bottom. Tests compare the whole list, which checks order,
    // duplicates and exact spelling at once.
    QStringList queued() const
    {
        QStringList paths;
        for (int row = 0; row < list()->count(); ++row)
            paths << list()->item(row)->text();
        return paths;
    }

    // Fills the queue without going through the window's own intake. The paths need not exist, and
    // no dialog appears.
    void setQueue(const QStringList &paths)
    {
        list()->clear();
        for (const QString &path : paths)
            list()->addItem(path);
    }

    // Only joins the strings; nothing is created or checked, so it also serves for paths that must
    // be missing.
    QString path(const QString &relative) const { return m_dir->path() + '/' + relative; }

    // Creates the parent folders as well and returns the full path, in the form the queue is
    // expected to show. A failed write ends the whole run, since a missing fixture would make
    // later results meaningless.
    QString makeFile(const QString &relative) const
    {
        const QString full = path(relative);
        QDir().mkpath(QFileInfo(full).path());
        if (!testsupport::writeFile(full, "raw"))
            qFatal("cannot create %s", qPrintable(full));
        return full;
    }

    // The folder is left empty unless files are made in it, and calling this for an existing
    // folder changes nothing.
    QString makeFolder(const QString &relative) const
    {
        QDir().mkpath(path(relative));
        return path(relative);
    }

    // A drag as the platform delivers it: enter, move, drop. The application sends the
    // drop to the widget that took the drag on entry.
    void drop(const QList<QUrl> &urls)
    {
        // The three events hold only a pointer to this object, so it has to live until the last of
        // them has been handled.
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint at(20, 20);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_window.get(), &enter);
        // A refused entry ends the drag here: neither the move nor the drop is sent, as with a
        // real drag over a window that does not want it.
        QVERIFY(enter.isAccepted());
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_window.get(), &move);
        QDropEvent event(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // sendEvent() returns when the handler has returned, so callers can check the queue on the
        // next line.
        QApplication::sendEvent(m_window.get(), &event);
    }

    // Keeps the order and the duplicates of the paths. fromLocalFile() also takes care of blanks
    // and other characters that would need escaping in a URL.
    void dropPaths(const QStringList &paths)
    {
        QList<QUrl> urls;
        for (const QString &p : paths)
            urls << QUrl::fromLocalFile(p);
        drop(urls);
    }

    // Presses a button of the window the way a mouse does; the slots run on press.
    void press(const char *buttonName, int page)
    {
        // The page with the button has to be in front, as a button on a hidden page is not visible
        // to be pressed.
        m_window->findChild<QTabWidget *>("tabWidget")->setCurrentIndex(page);
        auto *button = m_window->findChild<QPushButton *>(buttonName);
        QVERIFY(button);
        // When the button opens a modal dialog, this call does not return until the dialog is
        // closed. Whatever answers the dialog must therefore be set up before press() is called.
        QTest::mousePress(button, Qt::LeftButton);
        QTest::mouseRelease(button, Qt::LeftButton);
    }

    // The fixture folder: RAW files at several depths and in both letter cases, with
    // entries that the walk must pass over. Returns the files it must queue.
    QStringList makeFolderTree()
    {
        // This folder lies beside the dropped one, not in it, so its RAW file can be reached only
        // through the link made below. If that file turns up in the queue, the walk has followed
        // the link.
        makeFolder("outside");
        makeFile("outside/IMG_9000.CR2");
        makeFile("tree/notes.txt");
        makeFile("tree/.IMG_0100.CR2");
        makeFile("tree/.hidden/IMG_0101.CR2");
        makeFile("tree/a/IMG_0102.JPG");
        makeFile("tree/a/IMG_0103.cr2.bak");
        makeFolder("tree/a/b/IMG_0104.CR2");  // a folder named like a RAW file
        if (!QFile::link(path("outside"), path("tree/a/linked")))
            qFatal("cannot link a folder");
        // Each call creates its file and yields its path, so the expected list cannot differ from
        // what is on disk. The order is that of this list, not of the walk, and the test sorts
        // both sides.
        return {makeFile("tree/IMG_0001.CR2"), makeFile("tree/a/img_0002.cr2"),
                makeFile("tree/a/b/IMG_0003.Crw"), makeFile("tree/a/b/c/img_0004.crw"),
                makeFile("tree/a/b/c/d/IMG_0005.CRW")};
    }

private slots:
    void initTestCase()
    {
        // The file dialog keeps its last folder and view in the user's settings.
        QStandardPaths::setTestModeEnabled(true);
    }

    void init()
    {
        // Has to come before the window is built; otherwise the window itself would be among the
        // known widgets and cleanup() could not notice it staying behind.
        m_topLevelsBefore = QApplication::topLevelWidgets();
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_window = std::make_unique<MainWindow>();
        m_window->show();
        // Visibility, layout and mouse events depend on a window that is really on screen, so no
        // test starts before that.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // None of these actions reports anything.
        QVERIFY(m_window->findChild<QPlainTextEdit *>("log_plain")->toPlainText().isEmpty());
        QVERIFY(!QApplication::activeModalWidget());
        // The window goes before the search for leftovers, so whatever is still found below was
        // not destroyed along with it.
        m_window.reset();
        // Objects given to deleteLater() wait for the event loop. Delivering their deletions here
        // keeps them from being reported as left over.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList left;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (!m_topLevelsBefore.contains(widget))
                left << QString::fromLatin1(widget->metaObject()->className());
        }
        QVERIFY2(left.isEmpty(), qPrintable("left over: " + left.join(", ")));
        // Removed last, when the window that may still refer to files in the folder no longer
        // exists.
        m_dir.reset();
    }

    // Entry is decided by the presence of URLs alone: a web link and a missing path are let in
    // here, and it is the drop that sorts them out.
    void dragEnterTakesOnlyUrls_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("taken");
        QTest::newRow("a local file is taken") << "file" << true;
        QTest::newRow("a local folder is taken") << "folder" << true;
        QTest::newRow("a web link is taken") << "web" << true;
        QTest::newRow("a missing path is taken") << "missing" << true;
        QTest::newRow("a text-only drag is refused") << "text" << false;
        QTest::newRow("a drag with no data is refused") << "nothing" << false;
    }

    void dragEnterTakesOnlyUrls()
    {
        QFETCH(QString, kind);
        QFETCH(bool, taken);
        const QString file = makeFile("IMG_0001.CR2");
        QMimeData mime;
        // For "nothing" no branch applies and the MIME data stays empty. For "text" it holds the
        // path of an existing RAW file, so the refusal is due to the format, not to the content.
        if (kind == "file")
            mime.setUrls({QUrl::fromLocalFile(file)});
        else if (kind == "folder")
            mime.setUrls({QUrl::fromLocalFile(m_dir->path())});
        else if (kind == "web")
            mime.setUrls({QUrl("https://www.example.com/IMG_0001.CR2")});
        else if (kind == "missing")
            mime.setUrls({QUrl::fromLocalFile(path("gone/IMG_0001.CR2"))});
        else if (kind == "text")
            mime.setText(file);

        // Both copy and move are offered; a drag that is taken has to settle on copy.
        QDragEnterEvent event(QPoint(20, 20), Qt::CopyAction | Qt::MoveAction, &mime,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_window.get(), &event);
        // Both results are stored first, so that the drag can be ended before a failing comparison
        // leaves the function.
        const bool accepted = event.isAccepted();
        const Qt::DropAction action = event.dropAction();
        // End the drag as the platform would, so that no target outlives the window.
        QDragLeaveEvent leave;
        QApplication::sendEvent(m_window.get(), &leave);

        QCOMPARE(accepted, taken);
        if (taken)
            QCOMPARE(action, Qt::CopyAction);
        // Entering alone must not queue anything, even when the drag is taken.
        QVERIFY(queued().isEmpty());
    }

    // The suffix is what follows the last dot, compared without regard to case. "IMG_0001.cr2.bak"
    // therefore counts as bak, and "IMG_0008cr2" has no suffix at all.
    void droppedFileIsTakenByItsSuffix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("taken");
        QTest::newRow("IMG_0001.CR2 is taken") << "IMG_0001.CR2" << true;
        QTest::newRow("a name ending in .Crw is taken") << "IMG_0002.Crw" << true;
        QTest::newRow("a lower-case .cr2 is taken") << "img_0003.cr2" << true;
        // The suffix here is " CR2 " with its blanks. They are ignored for the decision but must
        // remain in the queued path.
        QTest::newRow("a suffix of CR2 between blanks is taken, name untouched") << "IMG_0004. CR2 " << true;
        QTest::newRow("a name in a folder with blanks keeps its blanks") << " my photos /IMG 5.crw" << true;
        QTest::newRow("a .jpg is passed over") << "IMG_0006.jpg" << false;
        QTest::newRow("IMG_0001.cr2.bak is passed over") << "IMG_0001.cr2.bak" << false;
        QTest::newRow("a name without a suffix is passed over") << "IMG_0007" << false;
        QTest::newRow("a name that only ends in cr2 is passed over") << "IMG_0008cr2" << false;
    }

    void droppedFileIsTakenByItsSuffix()
    {
        QFETCH(QString, name);
        QFETCH(bool, taken);
        const QString file = makeFile(name);
        dropPaths({file});
        // A taken file must appear exactly once under the very path that was dropped, so changed
        // blanks or letter case would fail as well.
        QCOMPARE(queued(), taken ? QStringList{file} : QStringList{});
    }

    void droppedFolderIsWalkedForRawFiles_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("taken");
        QTest::newRow("a RAW file at the top is queued") << "tree/IMG_0001.CR2" << true;
        QTest::newRow("a lower-case RAW file one level down is queued") << "tree/a/img_0002.cr2" << true;
        QTest::newRow("a .Crw two levels down is queued") << "tree/a/b/IMG_0003.Crw" << true;
        QTest::newRow("a RAW file four levels down is queued") << "tree/a/b/c/d/IMG_0005.CRW" << true;
        QTest::newRow("a hidden RAW file is passed over") << "tree/.IMG_0100.CR2" << false;
        QTest::newRow("a RAW file in a hidden folder is passed over") << "tree/.hidden/IMG_0101.CR2" << false;
        QTest::newRow("a JPEG is passed over") << "tree/a/IMG_0102.JPG" << false;
        QTest::newRow("a backup of a RAW file is passed over") << "tree/a/IMG_0103.cr2.bak" << false;
        QTest::newRow("a folder named like a RAW file is not queued") << "tree/a/b/IMG_0104.CR2" << false;
        QTest::newRow("a link to a folder is not followed") << "tree/a/linked/IMG_9000.CR2" << false;
    }

    // Every data row drops the same tree and checks the full result; the row only picks the path
    // whose presence is named in the report.
    void droppedFolderIsWalkedForRawFiles()
    {
        QFETCH(QString, relative);
        QFETCH(bool, taken);
        const QStringList expected = makeFolderTree();
        dropPaths({path("tree")});

        // Counting instead of asking whether the path is contained also catches a file that the
        // walk queues twice.
        QCOMPARE(queued().count(path(relative)), taken ? 1 : 0);
        // Nothing else gets in, and each path is the folder's path joined with the
        // file's path below it.
        QStringList sorted = queued();
        // The order in which the walk meets the files is left open, so both lists are sorted
        // before they are compared.
        sorted.sort();
        QStringList expectedSorted = expected;
        expectedSorted.sort();
        QCOMPARE(sorted, expectedSorted);
        QCOMPARE(list()->currentRow(), list()->count() - 1);
    }

    void dropOfNothingUsableAddsNothing_data()
    {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::newRow("a web link adds nothing")
            << QList<QUrl>{QUrl("https://www.example.com/IMG_0001.CR2")};
        QTest::newRow("a missing path adds nothing")
            << QList<QUrl>{QUrl::fromLocalFile("/nonexistent-velloran/IMG_0001.CR2")};
        QTest::newRow("an empty URL list adds nothing") << QList<QUrl>{};
    }

    void dropOfNothingUsableAddsNothing()
    {
        QFETCH(QList<QUrl>, urls);
        // Must be alive before the drop. The count at the end shows that the progress dialog
        // appears even when the drop holds no URL.
        ProgressWatcher watcher;
        drop(urls);
        QVERIFY(queued().isEmpty());
        QCOMPARE(list()->currentRow(), -1);
        QCOMPARE(watcher.dialogsShown, 1);
    }

    // The last row becomes current after any drop, also one that added nothing: three items and a
    // JPEG give row 2, three items and a RAW file give row 3. An empty queue has no last row,
    // hence -1.
    void dropSetsTheCurrentRow_data()
    {
        QTest::addColumn<int>("itemsBefore");
        QTest::addColumn<QString>("dropped");
        QTest::addColumn<int>("currentRow");
        QTest::newRow("an empty list stays without a current row when nothing is added")
            << 0 << "IMG_0001.jpg" << -1;
        QTest::newRow("an empty list stays without a current row after an empty folder")
            << 0 << "empty" << -1;
        QTest::newRow("a filled list gets its last row even if nothing was added")
            << 3 << "IMG_0001.jpg" << 2;
        QTest::newRow("a filled list gets its last row after an empty folder")
            << 3 << "empty" << 2;
        QTest::newRow("the last row added becomes current") << 3 << "IMG_0001.CR2" << 3;
    }

    void dropSetsTheCurrentRow()
    {
        QFETCH(int, itemsBefore);
        QFETCH(QString, dropped);
        QFETCH(int, currentRow);
        QStringList before;
        for (int i = 0; i < itemsBefore; ++i)
            before << QStringLiteral("/photos/IMG_%1.CR2").arg(i);
        setQueue(before);
        // Puts the current row at the top, so that a move to the last row can be told from a row
        // that was left as it was.
        if (itemsBefore > 0)
            list()->setCurrentRow(0);
        const QString target = dropped == "empty" ? makeFolder("empty") : makeFile(dropped);
        dropPaths({target});
        QCOMPARE(list()->currentRow(), currentRow);
        // The items that were there keep their text and their place at the head of the list.
        QCOMPARE(queued().mid(0, itemsBefore), before);
    }

    void theLastRowIsInViewAfterADrop_data()
    {
        QTest::addColumn<int>("queuedBefore");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<bool>("queueShown");   // or the start page, and the queue's after
        QTest::newRow("a drop of 50 files") << 0 << 50 << true;
        QTest::newRow("a drop of 300 files") << 0 << 300 << true;
        QTest::newRow("a drop of 1000 files") << 0 << 1000 << true;
        QTest::newRow("one file dropped on a queue of 1000") << 1000 << 1 << true;
        QTest::newRow("nothing dropped on a queue of 1000") << 1000 << 0 << true;
        QTest::newRow("a drop of 1000 files on the start page, the queue shown after")
            << 0 << 1000 << false;
    }

    // A long queue is not laid out at once, so scrolling to the last row is harder than making it
    // current. The rows cover queues that grow from nothing, grow by one or do not grow, and a
    // list that is hidden during the drop.
    void theLastRowIsInViewAfterADrop()
    {
        QFETCH(int, queuedBefore);
        QFETCH(int, dropped);
        QFETCH(bool, queueShown);
        QStringList before;
        // The number is padded to four digits, so 7 gives IMG_0007.CR2.
        for (int i = 0; i < queuedBefore; ++i)
            before << QStringLiteral("/photos/IMG_%1.CR2").arg(i, 4, 10, QChar('0'));
        setQueue(before);
        makeFolder("many");
        for (int i = 0; i < dropped; ++i)
            makeFile(QStringLiteral("many/IMG_%1.CR2").arg(i, 4, 10, QChar('0')));
        auto *tabs = m_window->findChild<QTabWidget *>("tabWidget");
        // The page is found by asking which one contains the list. It must not be page 0, because
        // that page stands for the one shown while the queue is hidden.
        int queuePage = -1;
        for (int page = 0; page < tabs->count(); ++page)
            if (tabs->widget(page)->isAncestorOf(list()))
                queuePage = page;
        QVERIFY(queuePage > 0);
        tabs->setCurrentIndex(queueShown ? queuePage : 0);
        QCOMPARE(list()->isVisible(), queueShown);
        // Rows are laid out a batch at a time, for speed with long queues.
        QCOMPARE(list()->layoutMode(), QListView::Batched);

        // The folder is dropped even when it holds no files, so the row without new files still
        // goes through a complete drop.
        dropPaths({path("many")});
        // Changes nothing if the queue was in front already; otherwise this is the first time the
        // list is shown with its new rows.
        tabs->setCurrentIndex(queuePage);

        QCOMPARE(list()->count(), queuedBefore + dropped);
        QCOMPARE(list()->currentRow(), list()->count() - 1);
        // The whole row has to lie inside the viewport. A row partly cut off fails, and so does
        // one without a valid rectangle.
        const auto lastRowShown = [this] {
            const QRect row = list()->visualItemRect(list()->currentItem());
            return row.isValid() && list()->viewport()->rect().contains(row);
        };
        // The remaining batches are laid out from the event loop, so the check is repeated with
        // events being handled until it holds or the time limit passes.
        QTRY_VERIFY(lastRowShown());
    }

    // The queue does not look for duplicates: a folder and a file inside it, dropped together,
    // give that file twice.
    void theSameFileIsQueuedEachTimeItIsMet_data()
    {
        QTest::addColumn<QStringList>("firstDrop");
        QTest::addColumn<QStringList>("secondDrop");
        QTest::addColumn<int>("times");
        QTest::newRow("a file already queued is queued again")
            << QStringList{"photos/IMG_0001.CR2"} << QStringList{"photos/IMG_0001.CR2"} << 2;
        QTest::newRow("a file dropped twice in one drop is queued twice")
            << QStringList{"photos/IMG_0001.CR2", "photos/IMG_0001.CR2"} << QStringList{} << 2;
        QTest::newRow("a file met through its folder and directly is queued twice")
            << QStringList{"photos", "photos/IMG_0001.CR2"} << QStringList{} << 2;
        QTest::newRow("a folder dropped twice queues its file twice")
            << QStringList{"photos"} << QStringList{"photos"} << 2;
    }

    void theSameFileIsQueuedEachTimeItIsMet()
    {
        QFETCH(QStringList, firstDrop);
        QFETCH(QStringList, secondDrop);
        QFETCH(int, times);
        const QString file = makeFile("photos/IMG_0001.CR2");
        // The list is taken by value, so the relative names fetched from the data row stay
        // unchanged.
        const auto full = [this](QStringList relatives) {
            for (QString &relative : relatives)
                relative = path(relative);
            return relatives;
        };
        dropPaths(full(firstDrop));
        if (!secondDrop.isEmpty())
            dropPaths(full(secondDrop));
        QCOMPARE(queued(), repeated(times, file));
    }

    // Steps count what the intake handles, not what it queues. The folder counts as one and its
    // two files as two more, while "deeper" adds none: 3 steps, 2 files. A text file, a missing
    // path and a RAW file also make 3 steps, but queue 1 file.
    void progressDialogCountsEveryStep_data()
    {
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("files");
        QTest::newRow("two dropped files show 0 and then 1")
            << QStringList{"IMG_0001.CR2", "IMG_0002.CR2"} << 2 << 2;
        QTest::newRow("a folder of two RAW files makes a step of its own")
            << QStringList{"photos"} << 3 << 2;
        QTest::newRow("a passed-over file and a missing path make their steps")
            << QStringList{"notes.txt", "gone.CR2", "IMG_0001.CR2"} << 3 << 1;
    }

    void progressDialogCountsEveryStep()
    {
        QFETCH(QStringList, dropped);
        QFETCH(int, steps);
        QFETCH(int, files);
        makeFile("IMG_0001.CR2");
        makeFile("IMG_0002.CR2");
        makeFile("notes.txt");
        makeFile("photos/IMG_0010.CR2");
        makeFile("photos/deeper/IMG_0011.crw");
        QStringList paths;
        for (const QString &relative : dropped)
            paths << path(relative);

        ProgressWatcher watcher;
        dropPaths(paths);

        QCOMPARE(watcher.dialogsShown, 1);
        QCOMPARE(watcher.labelWhenShown, QStringLiteral("Please wait ..."));
        QCOMPARE(watcher.cancelTextWhenShown, QStringLiteral("Abort"));
        QCOMPARE(watcher.minimum, 0);
        // With minimum and maximum both 0 the bar shows activity without a percentage, as suits an
        // intake that does not know its total.
        QCOMPARE(watcher.maximum, 0);
        QCOMPARE(watcher.modality, Qt::WindowModal);
        QCOMPARE(watcher.windowType, Qt::Dialog);
        QCOMPARE(watcher.parent, static_cast<QWidget *>(m_window.get()));
        QStringList expected;
        // For 3 steps the labels run from 0 to 2. The comparison below also demands that each was
        // seen by a pass of the event loop, so a skipped pass fails.
        for (int step = 0; step < steps; ++step)
            expected << stepLabel(step);
        QCOMPARE(watcher.labels, expected);
        QCOMPARE(queued().size(), files);
        // The dialog goes with the drop; cleanup() checks that no window is left.
        QVERIFY(!m_window->findChild<QProgressDialog *>());
    }

    void abortStopsTheIntakeAfterAtMostOneMoreFile()
    {
        const int filesInFolder = 400;
        // Spreads the files over seven subfolders and alternates the suffix: 25 gives
        // big/4/IMG_0025.cr2. With 400 files the Abort comes long before the folder is finished.
        for (int i = 0; i < filesInFolder; ++i)
            makeFile(QStringLiteral("big/%1/IMG_%2.%3").arg(i % 7).arg(i, 4, 10, QChar('0'))
                         .arg(i % 2 ? "cr2" : "CRW"));
        // Dropped after the big folder, once directly and once through its own folder. Finding it
        // in the queue would mean that the Abort ended only the folder being walked and not the
        // whole drop.
        const QString later = makeFile("later/IMG_9999.CR2");
        const QStringList before{"/photos/IMG_0001.CR2"};
        setQueue(before);

        ProgressWatcher watcher;
        int queuedAtAbort = -1;
        // Runs inside dropPaths(), during a pass of the event loop made by the intake, so the
        // locals captured by reference are still alive.
        watcher.onNewLabel = [&](QProgressDialog *dialog, const QString &label) {
            if (label != stepLabel(25))
                return;
            // Read before the click, so that everything added later can be put down to the time
            // after the Abort.
            queuedAtAbort = list()->count();
            auto *abort = dialog->findChild<QPushButton *>();
            QVERIFY(abort);
            QCOMPARE(abort->text(), QStringLiteral("Abort"));
            abort->click();
        };
        dropPaths({path("big"), later, path("later")});

        // One path was queued beforehand, and 26 files of the drop are in when label 25 shows, as
        // labels start at 0. That makes 27.
        QCOMPARE(queuedAtAbort, 1 + 26);
        // States the promise, at most one more file; the next line pins down the present
        // behaviour, which is exactly one more, so 28 rows.
        QVERIFY(list()->count() <= queuedAtAbort + 1);
        QCOMPARE(list()->count(), queuedAtAbort + 1);
        QCOMPARE(queued().mid(0, 1), before);
        QVERIFY(!queued().contains(later));
        for (const QString &p : queued().mid(1))
            QVERIFY2(p.startsWith(path("big/")), qPrintable(p));
        // An aborted drop also ends with its last row current, here row 27 of 28.
        QCOMPARE(list()->currentRow(), list()->count() - 1);
        // No pass of the event loop follows the Abort.
        QCOMPARE(watcher.labels.last(), stepLabel(25));
    }

    // The queue remembers the sizes of the rows it has measured, so that a large drop
    // does not measure the first rows again at every file; a plain list measures anew.
    void queueRowsAreMeasuredByWhatTheyShow_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("paths of different lengths keep their own sizes") << "nothing";
        QTest::newRow("a larger font on the list measures every row again") << "font";
        QTest::newRow("the rows after a removed one keep their own sizes") << "remove";
        QTest::newRow("a path changed in place is measured by its new text") << "text";
        QTest::newRow("an item given an icon is measured with it") << "icon";
    }

    void queueRowsAreMeasuredByWhatTheyShow()
    {
        QFETCH(QString, change);
        // Row 1 is much longer than its neighbours, so a size remembered under the wrong row shows
        // up after a removal. Rows 0 and 3 have the same text, so changing row 0 must leave the
        // size of row 3 alone.
        const QStringList paths{"/p/A.CR2", "/photos/2024/a folder with a long name/IMG_0002.CR2",
                                "/p/IMG_0003.CRW", "/p/A.CR2", "/photos/IMG_0005.cr2"};
        // A standard list that gets the same content and the same changes; its sizes are the
        // expected ones, so no pixel values are written down that would depend on font and style.
        QListWidget plain;
        plain.setFont(list()->font());
        plain.addItems(paths);
        setQueue(paths);
        m_window->findChild<QTabWidget *>("tabWidget")->setCurrentIndex(1);
        QCoreApplication::processEvents();
        // Asks for every size once before the change, so that there are remembered sizes which the
        // change could make out of date.
        for (int row = 0; row < paths.size(); ++row)
            list()->sizeHintForIndex(list()->model()->index(row, 0));

        for (QListWidget *view : {list(), &plain}) {
            if (change == "font") {
                QFont larger = view->font();
                larger.setPointSizeF(larger.pointSizeF() * 3);
                view->setFont(larger);
            } else if (change == "remove") {
                // Deleting an item takes it out of its list. The rows below move up by one, so the
                // former row 2 is now asked for as row 1.
                delete view->item(1);
            } else if (change == "text") {
                view->item(0)->setText("/photos/2024/another folder with a long name/IMG_0001.CR2");
            } else if (change == "icon") {
                QPixmap pixmap(64, 64);
                pixmap.fill(Qt::red);
                // The icon size is set as well, so that the pixmap is shown at its full 64 pixels
                // and clearly affects the height of the row.
                view->setIconSize(QSize(64, 64));
                view->item(2)->setIcon(QIcon(pixmap));
            }
        }
        QCoreApplication::processEvents();

        QCOMPARE(list()->count(), plain.count());
        for (int row = 0; row < plain.count(); ++row) {
            const QSize measured = list()->sizeHintForIndex(list()->model()->index(row, 0));
            const QSize expected = plain.sizeHintForIndex(plain.model()->index(row, 0));
            // The message names the row and both sizes, which a bare comparison inside the loop
            // would not tell.
            QVERIFY2(measured == expected,
                     qPrintable(QStringLiteral("row %1: %2 x %3, a plain list %4 x %5")
                                    .arg(row).arg(measured.width()).arg(measured.height())
                                    .arg(expected.width()).arg(expected.height())));
        }
    }

    void clearSelectedRemovesExactlyTheSelectedRows_data()
    {
        QTest::addColumn<QList<int>>("selectedRows");
        QTest::addColumn<QStringList>("remaining");
        const QString a = "/p/A.CR2", b = "/p/B.CR2", c = "/p/C.CR2";
        // Rows shift as others go. Once row 0 is removed, index 2 points at the second B, so
        // removing by the old numbers would take the wrong items; the right outcome is the two B
        // paths.
        QTest::newRow("rows apart from each other go, the others keep their order")
            << QList<int>{0, 2, 4} << QStringList{b, b};
        // Rows 1 and 3 hold the same path. Only the selected one may go, so a removal that
        // searched by text would fail here.
        QTest::newRow("one of two items with the same text goes alone")
            << QList<int>{3} << QStringList{a, b, c, c};
        QTest::newRow("with nothing selected nothing goes")
            << QList<int>{} << QStringList{a, b, c, b, c};
        QTest::newRow("with every row selected the list empties")
            << QList<int>{0, 1, 2, 3, 4} << QStringList{};
    }

    void clearSelectedRemovesExactlyTheSelectedRows()
    {
        QFETCH(QList<int>, selectedRows);
        QFETCH(QStringList, remaining);
        setQueue({"/p/A.CR2", "/p/B.CR2", "/p/C.CR2", "/p/B.CR2", "/p/C.CR2"});
        // Selected in an order unlike the rows', as Ctrl-clicks may give it.
        for (int i = selectedRows.size() - 1; i >= 0; --i)
            list()->item(selectedRows.at(i))->setSelected(true);
        press("clear_selected_btn", 1);
        QCOMPARE(queued(), remaining);
        // The rows that move up into the place of removed ones must not end up selected, or a
        // second press would remove them too.
        QVERIFY(list()->selectedItems().isEmpty());
    }

    void clearAllEmptiesTheList_data()
    {
        QTest::addColumn<int>("items");
        QTest::newRow("a filled list is emptied") << 4;
        QTest::newRow("an empty list stays empty") << 0;
    }

    void clearAllEmptiesTheList()
    {
        QFETCH(int, items);
        setQueue(repeated(items, "/p/A.CR2"));
        press("clear_all_btn", 1);
        QCOMPARE(list()->count(), 0);
    }

    // Checks what the dialog offers as well as what it returns. Four of the six files match the
    // filter and three of them are picked, so an unpicked RAW file must stay out of the queue.
    void fileDialogAppendsPickedFilesInItsOrder()
    {
        makeFile("pick/c_0003.CRW");
        makeFile("pick/a_0001.CR2");
        makeFile("pick/b_0002.cr2");
        makeFile("pick/d_0004.crw");
        makeFile("pick/notes.txt");
        makeFile("pick/e_0005.jpg");
        const QStringList before{"/photos/IMG_0001.CR2", "/photos/IMG_0002.CR2"};
        setQueue(before);
        list()->setCurrentRow(0);

        QString title;
        QStringList filters;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        QStringList shown;
        QStringList returned;
        DialogAnswerer<QFileDialog> answer([&](QFileDialog *dialog) {
            // The callback can run several times for one dialog. The title is empty only the first
            // time, so the folder is set once and its loading is not started over at each call.
            if (title.isEmpty()) {
                title = dialog->windowTitle();
                filters = dialog->nameFilters();
                mode = dialog->fileMode();
                dialog->setDirectory(path("pick"));
            }
            shown = namesShownIn(dialog);
            // Four RAW names are expected in the folder. Fewer means that the model is still
            // filling, and returning false asks for another call later.
            if (shown.size() < 4)
                return false;  // the folder is still being read
            // Quoted names separated by blanks are how the dialog's name field takes several files
            // at once.
            dialog->findChild<QLineEdit *>("fileNameEdit")
                ->setText("\"c_0003.CRW\" \"a_0001.CR2\" \"b_0002.cr2\"");
            // Read while the dialog is still open, because the caller's dialog may no longer exist
            // after it has been accepted.
            returned = dialog->selectedFiles();
            static_cast<QDialog *>(dialog)->accept();  // QFileDialog hides it
            return true;
        });
        press("add_raw_btn", 1);

        QVERIFY(answer.answered());
        QCOMPARE(title, QStringLiteral("Select RAW Images"));
        QCOMPARE(filters, QStringList{rawFilter});
        QCOMPARE(mode, QFileDialog::ExistingFiles);
        // Lower-case RAW names are offered next to upper-case ones; nothing else is.
        QCOMPARE(shown, (QStringList{"a_0001.CR2", "b_0002.cr2", "c_0003.CRW", "d_0004.crw"}));
        QCOMPARE(returned.size(), 3);
        // The new paths follow the old ones in the order the dialog returned them, which need not
        // be the order in which they were typed.
        QCOMPARE(queued(), before + returned);
        for (const QString &p : returned)
            QVERIFY2(QFileInfo(p).isAbsolute() && p.startsWith(path("pick/")), qPrintable(p));
        // Unlike a drop, adding files through the dialog leaves the current row where it was.
        QCOMPARE(list()->currentRow(), 0);
    }

    void cancelledFileDialogLeavesTheQueueAlone()
    {
        const QStringList before{"/photos/IMG_0001.CR2", "/photos/IMG_0002.CR2"};
        setQueue(before);
        list()->setCurrentRow(1);
        // Needs no folder contents, so it rejects the dialog at the first call and reports it as
        // answered.
        DialogAnswerer<QFileDialog> answer([](QFileDialog *dialog) {
            dialog->reject();
            return true;
        });
        press("add_raw_btn", 1);
        QVERIFY(answer.answered());
        QCOMPARE(queued(), before);
        QCOMPARE(list()->currentRow(), 1);
    }

    void folderDialogResultReplacesTheField_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("choose");
        QTest::newRow("cancelling after a folder was typed empties the field") << "/srv/out" << false;
        QTest::newRow("cancelling an empty field keeps it empty") << "" << false;
        QTest::newRow("a chosen folder replaces a typed one") << "/srv/out" << true;
        QTest::newRow("a chosen folder fills an empty field") << "" << true;
    }

    // The field takes over the dialog's result in either case. Cancelling gives an empty path, and
    // so a folder typed earlier is cleared.
    void folderDialogResultReplacesTheField()
    {
        QFETCH(QString, typed);
        QFETCH(bool, choose);
        const QString chosen = makeFolder("out folder");
        m_window->findChild<QTabWidget *>("tabWidget")->setCurrentIndex(2);
        // Typed key by key, as a user would do; an empty text sends no keys and leaves the field
        // empty.
        QTest::keyClicks(outdir(), typed);

        QString title;
        bool dirsOnly = false;
        DialogAnswerer<QFileDialog> answer([&](QFileDialog *dialog) {
            title = dialog->windowTitle();
            // Read before the dialog is closed, in both branches, so that a cancelled dialog is
            // checked for the option too.
            dirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
            if (choose) {
                dialog->setDirectory(chosen);
                static_cast<QDialog *>(dialog)->accept();  // QFileDialog hides it
            } else {
                dialog->reject();
            }
            return true;
        });
        press("browse_out_btn", 2);

        QVERIFY(answer.answered());
        QCOMPARE(title, QStringLiteral("Select Output Folder"));
        QVERIFY(dirsOnly);
        QCOMPARE(outdir()->text(), choose ? chosen : QString());
    }

    // The text has blanks at both ends, backslashes and a closing slash, each of which tidying up
    // a path would alter. Dropping a file and a folder and clearing the queue must not touch the
    // field either.
    void typedFolderStaysAsTyped()
    {
        const QString typed = QStringLiteral("  C:\\Photos\\out/  ");
        m_window->findChild<QTabWidget *>("tabWidget")->setCurrentIndex(2);
        QTest::keyClicks(outdir(), typed);
        dropPaths({makeFile("IMG_0001.CR2"), makeFolder("some folder")});
        press("clear_all_btn", 1);
        press("clear_selected_btn", 1);
        QCOMPARE(outdir()->text(), typed);
    }
};

// Creates the application object that the widgets need and runs the slots. The moc file is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestJobSetup)
#include "tst_jobsetup.moc"
