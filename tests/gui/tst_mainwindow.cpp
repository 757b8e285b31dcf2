// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "boxanswerer.h"
#include "recordingimaging.h"

#include <QApplication>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Set while a window is being destroyed: how many imaging calls had been made when
// the form record (an object of exactly its size) was freed.
bool watchRecordFree = false;
// Minus one means that no record free has been seen yet. Otherwise it holds the number of imaging
// calls made up to that moment, so 1 would mean that the record went before terminate and 2 that
// it went after.
long recordFreedAfterCalls = -1;

} // namespace

// The window frees its form record with a plain delete, which reaches the sized
// operator delete with the record's size. New and delete are replaced as a pair, so
// that every allocation is freed the way it was made.
void *operator new(std::size_t size)
{
    // malloc may answer a request for zero bytes with null, which would be taken for exhausted
    // memory below. Asking for one byte instead keeps new's promise of a non-null pointer for size
    // zero.
    if (void *pointer = std::malloc(size ? size : 1))
        return pointer;
    throw std::bad_alloc();
}

void operator delete(void *pointer) noexcept
{
    std::free(pointer);
}

// Reads the imaging call count just before the memory goes. The record is recognised by its size
// alone, so the watch must be switched on closely around the window's destruction; another object
// of that size would count as the record.
void operator delete(void *pointer, std::size_t size) noexcept
{
    if (watchRecordFree && size == sizeof(Ui::MainWindow)) {
        watchRecordFree = false;
        recordFreedAfterCalls = long(fake::RecordingImaging::instance().calls().size());
    }
    std::free(pointer);
}

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void metaObjectHasExactlyTheSevenPrivateSlots();
    void metaCastKnowsTheWindowAndItsBases();
    void eachButtonIsConnectedToItsSlotOnPressed_data();
    void eachButtonIsConnectedToItsSlotOnPressed();

    void imagingIsInitialisedOnceAfterTheFormIsBuilt();
    void imagingIsTerminatedOnceBeforeTheFormRecordIsFreed();
    void windowOpensSilentlyWhenInitialisingFails();
};

void TestMainWindow::init()
{
    // The fake is one instance shared by the whole program, so calls left by an earlier window
    // would upset the exact call counts below.
    fake::RecordingImaging::instance().reset();
}

// Runs after each test function and each data row, when the test's local windows are gone. A
// widget left behind would also mislead later tests that search the top-level widgets.
void TestMainWindow::cleanup()
{
    fake::RecordingImaging::instance().reset();
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a widget outlived its test");
}

// Counts include what the base classes declare and offsets count just that inherited part, so
// equal count and offset mean that the window adds nothing of the kind. For methods the difference
// must be seven, and moc numbers them in declaration order, which the expected list follows.
void TestMainWindow::metaObjectHasExactlyTheSevenPrivateSlots()
{
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(meta.className(), "MainWindow");
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.constructorCount(), 0);

    const QList<QByteArray> expectedSlots = {"on_about_btn_pressed()", "on_credits_btn_pressed()",
                                     "on_browse_out_btn_pressed()", "on_clear_all_btn_pressed()",
                                     "on_add_raw_btn_pressed()", "on_clear_selected_btn_pressed()",
                                     "on_start_btn_pressed()"};
    QCOMPARE(meta.methodCount() - meta.methodOffset(), expectedSlots.size());
    for (int i = 0; i < expectedSlots.size(); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(method.methodSignature(), expectedSlots[i]);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        QCOMPARE(method.parameterCount(), 0);
        QCOMPARE(meta.indexOfSlot(expectedSlots[i].constData()), meta.methodOffset() + i);
    }
}

void TestMainWindow::metaCastKnowsTheWindowAndItsBases()
{
    MainWindow window;
    // A void pointer keeps no type, so the expected address is first cast to the base in question
    // and then to void; a base subobject need not start at the object's own address.
    QCOMPARE(window.qt_metacast("MainWindow"), static_cast<void *>(&window));
    QCOMPARE(window.qt_metacast("QMainWindow"), static_cast<void *>(static_cast<QMainWindow *>(&window)));
    QCOMPARE(window.qt_metacast("QWidget"), static_cast<void *>(static_cast<QWidget *>(&window)));
    QCOMPARE(window.qt_metacast("QDialog"), nullptr);
    QCOMPARE(qobject_cast<MainWindow *>(static_cast<QObject *>(&window)), &window);
}

void TestMainWindow::eachButtonIsConnectedToItsSlotOnPressed_data()
{
    QTest::addColumn<QString>("button");
    // The slot column holds byte arrays, while a plain literal streamed into a row is stored as a
    // QString. Hence the slot names are wrapped and the button names are not.
    QTest::addColumn<QByteArray>("slot");
    QTest::newRow("About Me opens the contact page") << "about_btn" << QByteArray("on_about_btn_pressed()");
    QTest::newRow("Credits shows the boxes") << "credits_btn" << QByteArray("on_credits_btn_pressed()");
    QTest::newRow("Browse asks for a folder") << "browse_out_btn" << QByteArray("on_browse_out_btn_pressed()");
    QTest::newRow("Clear All Items empties the list") << "clear_all_btn" << QByteArray("on_clear_all_btn_pressed()");
    QTest::newRow("Add RAW Images asks for files") << "add_raw_btn" << QByteArray("on_add_raw_btn_pressed()");
    QTest::newRow("Clear Selected Item(s) removes the selection")
        << "clear_selected_btn" << QByteArray("on_clear_selected_btn_pressed()");
    QTest::newRow("Start Conversion runs the queue") << "start_btn" << QByteArray("on_start_btn_pressed()");
}

void TestMainWindow::eachButtonIsConnectedToItsSlotOnPressed()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, slot);
    MainWindow window;
    auto *pushButton = window.findChild<QPushButton *>(button);
    QVERIFY(pushButton);

    // A disconnect succeeds only where a connection exists, so these probes show
    // what the form connected. The window is thrown away afterwards.
    const QByteArray pressedSignal = QByteArray::number(QSIGNAL_CODE) + "pressed()";
    // The SIGNAL and SLOT macros put a code digit before the signature, and the string form of
    // disconnect expects it. With the codes 2 and 1 the pair for the first row is 2pressed() and
    // 1on_about_btn_pressed().
    const QByteArray slotMethod = QByteArray::number(QSLOT_CODE) + slot;
    for (const char *other : {"released()", "clicked()", "clicked(bool)", "toggled(bool)"}) {
        const QByteArray signal = QByteArray::number(QSIGNAL_CODE) + other;
        QVERIFY2(!QObject::disconnect(pushButton, signal.constData(), &window, nullptr), other);
    }
    // The exact pair has to be removed first. The wildcard probe after it then fails if nothing
    // else ties the button to the window; in the other order it would remove the expected
    // connection itself.
    QVERIFY2(QObject::disconnect(pushButton, pressedSignal.constData(), &window, slotMethod.constData()),
             "the slot is not connected to pressed");
    QVERIFY2(!QObject::disconnect(pushButton, nullptr, &window, nullptr),
             "the button has a further connection to the window");

    // No other object of the form is connected to this slot.
    for (QObject *object : window.findChildren<QObject *>())
        QVERIFY2(!QObject::disconnect(object, nullptr, &window, slotMethod.constData()),
                 qPrintable(object->objectName()));
}

void TestMainWindow::imagingIsInitialisedOnceAfterTheFormIsBuilt()
{
    auto &imaging = fake::RecordingImaging::instance();
    bool checked = false;
    // The hook runs while the window is still being constructed, so the window is looked up among
    // the top-level widgets. A QVERIFY in here returns from the lambda alone, and checked tells
    // the test that the hook ran at all.
    imaging.afterCall = [&checked](const fake::Call &call) {
        if (call.op != fake::Op::Initialize)
            return;
        checked = true;
        MainWindow *window = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *candidate = qobject_cast<MainWindow *>(widget))
                window = candidate;
        QVERIFY2(window, "initialised before the window exists");
        // The last object that the form makes exists, the texts are set, the first
        // page is selected, and drops are not yet accepted.
        QVERIFY(window->findChild<QLabel *>("label_8"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Velloran"));
        auto *tabWidget = window->findChild<QTabWidget *>("tabWidget");
        QVERIFY(tabWidget);
        QCOMPARE(tabWidget->count(), 4);
        QCOMPARE(tabWidget->currentIndex(), 0);
        QVERIFY(window->centralWidget());
        QVERIFY(!window->acceptDrops());
        QVERIFY(!window->isVisible());
    };
    {
        MainWindow window;
        QVERIFY(checked);
        QCOMPARE(imaging.calls().size(), std::size_t(1));
        QCOMPARE(imaging.calls().front().op, fake::Op::Initialize);
        QVERIFY(window.acceptDrops());
        imaging.afterCall = nullptr;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(imaging.calls().size(), std::size_t(1));
    }
    QCOMPARE(imaging.calls().size(), std::size_t(2));
}

void TestMainWindow::imagingIsTerminatedOnceBeforeTheFormRecordIsFreed()
{
    auto &imaging = fake::RecordingImaging::instance();
    auto window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QPointer<QWidget> startButton = window->findChild<QPushButton *>("start_btn");

    bool widgetsAliveAtTerminate = false;
    imaging.afterCall = [&](const fake::Call &call) {
        if (call.op == fake::Op::Terminate)
            widgetsAliveAtTerminate = !startButton.isNull() && recordFreedAfterCalls == -1;
    };
    // The marker is reset and the watch armed just before the destruction and disarmed right after
    // it, so frees of equal size elsewhere are not taken for the record.
    recordFreedAfterCalls = -1;
    watchRecordFree = true;
    window.reset();
    watchRecordFree = false;

    QCOMPARE(imaging.calls().size(), std::size_t(2));
    QCOMPARE(imaging.calls()[0].op, fake::Op::Initialize);
    QCOMPARE(imaging.calls()[1].op, fake::Op::Terminate);
    QVERIFY2(widgetsAliveAtTerminate, "the form was torn down before terminate");
    // Two calls, initialise and terminate, had been made when the record was freed. A record freed
    // first would give 1, and one that never reached the sized delete would leave -1.
    QCOMPARE(recordFreedAfterCalls, 2L);
    QVERIFY(startButton.isNull());
}

void TestMainWindow::windowOpensSilentlyWhenInitialisingFails()
{
    auto &imaging = fake::RecordingImaging::instance();
    // The failure has to be arranged before the window is built, because the initialise call is
    // made during construction.
    imaging.setFailure(fake::Op::Initialize, imaging::Error::Internal);
    // A box would be answered and noted rather than hold the test up.
    BoxAnswerer answerer(nullptr);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.acceptDrops());
    QCoreApplication::processEvents();
    QCOMPARE(answerer.shownBoxes().size(), 0);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(QApplication::topLevelWidgets(), QWidgetList{&window});
    QCOMPARE(imaging.calls().size(), std::size_t(1));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
