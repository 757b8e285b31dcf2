// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include "boxanswerer.h"
#include "recordingimaging.h"
#include "weblinks.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Stands in for the desktop's browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public slots:
    // Connected by name through QDesktopServices::setUrlHandler(), so it must stay a slot that
    // takes one QUrl.
    void open(const QUrl &url) { urls << url; }

public:
    // Addresses in the order they were opened. Tests compare the whole list, so a second opening
    // of the same address fails as surely as a wrong one.
    QList<QUrl> urls;
};

// Everything that a user could see change in the window.
QStringList visibleState(MainWindow *window)
{
    QStringList state;
    state << window->windowTitle() << QString::number(window->isVisible())
          << QStringLiteral("%1x%2").arg(window->width()).arg(window->height());
    // The search goes down through all levels of children. Unnamed widgets are left out because a
    // line is told apart by its object name, and names starting with qt_ belong to the toolkit's
    // own inner parts.
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (widget->objectName().isEmpty() || widget->objectName().startsWith("qt_"))
            continue;
        // isVisibleTo() asks whether the widget would show if the window did, so a widget on a
        // hidden tab page reads 0. An enabled, visible widget named label starts its line with
        // "label:11".
        QString line = widget->objectName() + ":" + QString::number(widget->isEnabled())
                       + QString::number(widget->isVisibleTo(window));
        // One list serves every kind of widget: property() gives an invalid QVariant for a
        // property the class lacks, and that one is skipped.
        for (const char *property : {"text", "title", "plainText", "checked", "value", "currentIndex", "count"}) {
            const QVariant value = widget->property(property);
            if (value.isValid())
                line += QStringLiteral(" %1=%2").arg(property, value.toString());
        }
        state << line;
    }
    // Tab titles are not among the properties read above, so they are added separately. The window
    // must hold a QTabWidget named tabWidget.
    auto *tabWidget = window->findChild<QTabWidget *>("tabWidget");
    for (int i = 0; i < tabWidget->count(); ++i)
        state << tabWidget->tabText(i);
    return state;
}

// The point in the label's own coordinates where a link's text begins, worked out
// from the label's laid-out document.
QPoint linkPosition(QLabel *label, const QString &href)
{
    // QLabel keeps a text document only while it shows rich text. Without one, or without a
    // matching link, the result is the null point (0, 0).
    auto *document = label->findChild<QTextDocument *>();
    if (!document)
        return {};
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // A fragment is a run of characters with one format, so a link's text starts a fragment of
        // its own.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isAnchor() || fragment.charFormat().anchorHref() != href)
                continue;
            // Fragment positions count from the start of the document, but the block's layout
            // counts from the start of the block. A fragment at 120 in a block at 100 gives 22,
            // two characters into the link.
            const int inBlock = fragment.position() - block.position() + 2;
            const QTextLine line = block.layout()->lineForTextPosition(inBlock);
            // One pixel right of the cursor position and halfway down the line, so the point falls
            // on a character and not on an edge. The line is looked up by position because a
            // paragraph may wrap.
            const QPointF inDocument = block.layout()->position()
                                       + QPointF(line.cursorToX(inBlock) + 1, line.y() + line.height() / 2);
            // The label centres its document vertically when there is room to spare.
            const QRect contents = label->contentsRect();
            // With 300 pixels of room and a document 240 high, 60 are spare and the text starts 30
            // lower. A document taller than the label gives a negative value, which qMax() turns
            // into no shift.
            const qreal spare = contents.height() - document->documentLayout()->documentSize().height();
            const qreal top = contents.top() + ((label->alignment() & Qt::AlignVCenter) ? qMax(spare / 2, 0.0) : 0.0);
            return (inDocument + QPointF(contents.left(), top)).toPoint();
        }
    }
    return {};
}

} // namespace

// Drives the window's about button, introduction links and credits button with synthetic input,
// and checks which addresses or boxes come up and that the window itself stays as it was. Qt Test
// runs init() and cleanup() around each data row, so every row gets a new window and an empty list
// of opened addresses.
class TestAboutCredits : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void aboutOpensTheContactPageWhenPressed_data();
    void aboutOpensTheContactPageWhenPressed();
    void introductionLinksOpenTheirAddresses_data();
    void introductionLinksOpenTheirAddresses();
    void creditsShowThreeBoxesInOrder_data();
    void creditsShowThreeBoxesInOrder();

private:
    // Held by pointer so that cleanup() can destroy the window before it looks for leftover
    // widgets.
    std::unique_ptr<MainWindow> m_window;
    // Outlives the single tests, because the URL handlers set in init() point to it until
    // cleanup() removes them.
    UrlCatcher m_browser;
};

// The recorder is reset and the URL handlers are in place before the window is built, so whatever
// its construction does is already counted and caught.
void TestAboutCredits::init()
{
    fake::RecordingImaging::instance().reset();
    m_browser.urls.clear();
    // Tests never reach a real browser, whichever scheme the addresses were built with.
    QDesktopServices::setUrlHandler("https", &m_browser, "open");
    QDesktopServices::setUrlHandler("http", &m_browser, "open");
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

// The window goes first: it is a top-level widget itself and would otherwise fail the last check,
// which is there to find boxes left behind.
void TestAboutCredits::cleanup()
{
    m_window.reset();
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a widget outlived its test");
}

void TestAboutCredits::aboutOpensTheContactPageWhenPressed_data()
{
    QTest::addColumn<QString>("release");
    QTest::newRow("press and release on the button") << "inside";
    QTest::newRow("press, then release away from the button") << "outside";
    QTest::newRow("the space key") << "key";
}

// Checks that the press alone opens the page, and that no kind of release opens it again.
void TestAboutCredits::aboutOpensTheContactPageWhenPressed()
{
    QFETCH(QString, release);
    auto *about = m_window->findChild<QPushButton *>("about_btn");
    const QStringList before = visibleState(m_window.get());
    const QUrl contact(QString::fromUtf8(weblinks::contactPage), QUrl::TolerantMode);
    QVERIFY(contact.isValid());

    // Space is the key that presses a focused button, so the same press and release order can be
    // tested without the mouse.
    if (release == "key") {
        about->setFocus();
        QTest::keyPress(about, Qt::Key_Space);
        QCOMPARE(m_browser.urls, QList<QUrl>{contact});
        QTest::keyRelease(about, Qt::Key_Space);
    } else {
        QTest::mousePress(about, Qt::LeftButton);
        // Already open while the button is still down.
        QCOMPARE(m_browser.urls, QList<QUrl>{contact});
        // The point (-40, -40) lies outside the button, so that release is no click. The two mouse
        // rows together show that the result does not depend on one.
        const QPoint at = release == "inside" ? about->rect().center() : QPoint(-40, -40);
        QTest::mouseRelease(about, Qt::LeftButton, {}, at);
    }
    // Whatever the release set off, queued or not, has run.
    QCoreApplication::processEvents();
    QCOMPARE(m_browser.urls, QList<QUrl>{contact});
    QCOMPARE(m_browser.urls.front().toString(), QString::fromUtf8(weblinks::contactPage));
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // Only the main window may be left; a box or dialog without a parent would raise the number.
    QCOMPARE(QApplication::topLevelWidgets().size(), 1);
    QCOMPARE(visibleState(m_window.get()), before);
    // Counts from the reset in init(), before the window existed, so pressing the button must not
    // have added an imaging call.
    QCOMPARE(fake::RecordingImaging::instance().calls().size(), std::size_t(1));
}

void TestAboutCredits::introductionLinksOpenTheirAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("the contact link opens the contact page") << QString::fromUtf8(weblinks::contactPage);
    QTest::newRow("the update link opens the update page") << QString::fromUtf8(weblinks::updatePage);
}

void TestAboutCredits::introductionLinksOpenTheirAddresses()
{
    QFETCH(QString, address);
    // Room for the whole text, so that the last link is not cut off at the bottom.
    m_window->resize(714, 800);
    // A window system may apply the new size later, so the height is waited for.
    QTRY_COMPARE(m_window->height(), 800);
    auto *label = m_window->findChild<QLabel *>("label");
    label->grab(); // lays the text out at the label's present width
    // Taken after the resize, because the window's size is part of the state.
    const QStringList before = visibleState(m_window.get());

    const QPoint at = linkPosition(label, address);
    QVERIFY2(label->rect().contains(at), "the link is not inside the label");
    // Hovering comes before clicking: it proves that the computed point really lies on the link
    // with this address, so a failure in the position is told apart from a failure to open the
    // page.
    QSignalSpy hovered(label, &QLabel::linkHovered);
    // Sent straight to the label, so the test does not depend on where the real pointer is.
    QMouseEvent move(QEvent::MouseMove, at, label->mapToGlobal(at), Qt::NoButton, Qt::NoButton, {});
    QApplication::sendEvent(label, &move);
    QCOMPARE(hovered.count(), 1);
    QCOMPARE(hovered.front().front().toString(), address);

    QTest::mouseClick(label, Qt::LeftButton, {}, at);
    QCOMPARE(m_browser.urls, QList<QUrl>{QUrl(address)});
    QCOMPARE(visibleState(m_window.get()), before);
}

// The enum travels as an int, which needs no metatype registration, and is cast back in the test.
void TestAboutCredits::creditsShowThreeBoxesInOrder_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("each box closed with OK") << int(BoxAnswerer::Close::Ok);
    QTest::newRow("each box closed with Escape") << int(BoxAnswerer::Close::Escape);
    QTest::newRow("each box closed from its title bar") << int(BoxAnswerer::Close::TitleBar);
}

void TestAboutCredits::creditsShowThreeBoxesInOrder()
{
    QFETCH(int, how);
    auto *credits = m_window->findChild<QPushButton *>("credits_btn");
    const QStringList before = visibleState(m_window.get());

    // Must exist before the press, since mousePress() does not return until the modal boxes have
    // been closed. The script of answers is empty because boxes that offer only OK take nothing
    // from it.
    BoxAnswerer answerer(m_window.get(), {}, BoxAnswerer::Close(how));
    // The boxes come up while the button is still down: the press alone runs the slot.
    QTest::mousePress(credits, Qt::LeftButton);
    QCOMPARE(answerer.shownBoxes().size(), 3);
    QTest::mouseRelease(credits, Qt::LeftButton);
    QCoreApplication::processEvents();
    // Still three after the release and the queued events, so the click that completes the press
    // shows no second set.
    QCOMPARE(answerer.shownBoxes().size(), 3);

    const ShownBox &qt = answerer.shownBoxes()[0];
    QCOMPARE(qt.title, QStringLiteral("About Qt"));
    // qVersion() is the version of the library loaded at run time, so the check holds for
    // whichever Qt the test runs with.
    QVERIFY2(qt.markup.contains(QStringLiteral("Qt version ") + qVersion()), qPrintable(qt.markup));

    const ShownBox &canon = answerer.shownBoxes()[1];
    QCOMPARE(canon.title, QStringLiteral("Canon Developer"));
    QCOMPARE(canon.markup,
             QStringLiteral("This application uses Canon EOS SDK. It's offered as part of Canon Digital "
                            "Imaging Developer Programme.<br><br>")
                 + QString::fromUtf8(weblinks::developerProgrammePage));

    const ShownBox &flaticon = answerer.shownBoxes()[2];
    QCOMPARE(flaticon.title, QStringLiteral("Flaticon"));
    QCOMPARE(flaticon.markup,
             QStringLiteral("Thanks to Flaticon for their free icons and images used in this free "
                            "program.<br><br>")
                 + QString::fromUtf8(weblinks::iconProviderPage));

    // The first box is left out, as its buttons and text come from the toolkit.
    for (const ShownBox *box : {&canon, &flaticon}) {
        QCOMPARE(box->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // Given no default button, the toolkit makes the first accepting button the default;
        // with OK alone that cannot be told apart from naming OK.
        QVERIFY2(box->defaultIsOk, qPrintable(box->title));
        QVERIFY2(box->parentIsWindow, qPrintable(box->title));
        // The format stays at its automatic default, and the <br> tags are what make the text
        // count as rich. The address itself must be plain text, not a link.
        QVERIFY2(box->textFormat == Qt::AutoText && box->richText, qPrintable(box->title));
        QVERIFY2(!box->markup.contains("<a "), qPrintable(box->title));
    }

    // Showing the credits must not open any page.
    QCOMPARE(m_browser.urls, QList<QUrl>());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(QApplication::topLevelWidgets().size(), 1);
    QCOMPARE(visibleState(m_window.get()), before);
    QCOMPARE(fake::RecordingImaging::instance().calls().size(), std::size_t(1));
}

// Supplies main() with a QApplication. The .moc include after it is needed because this source
// file itself declares classes with Q_OBJECT.
QTEST_MAIN(TestAboutCredits)
#include "tst_aboutcredits.moc"
