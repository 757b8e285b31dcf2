// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "recordingimaging.h"
#include "weblinks.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImageReader>
#include <QMenuBar>
#include <QMetaProperty>
#include <QResource>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolBar>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>

namespace {

// Makes a parentless widget with the defaults of its class, which the caller owns. The map holds
// each widget class that the form table names; a table entry with a new class needs a factory
// here, or nothingElseIsSetOnAnyWidget stops at the null result.
QWidget *newWidgetOfClass(const QString &className)
{
    static const QMap<QString, std::function<QWidget *()>> factories = {
        {"QWidget", [] { return new QWidget; }},
        {"QTabWidget", [] { return new QTabWidget; }},
        {"QPushButton", [] { return new QPushButton; }},
        {"QLabel", [] { return new QLabel; }},
        {"QListWidget", [] { return new QListWidget; }},
        {"QGroupBox", [] { return new QGroupBox; }},
        {"QSlider", [] { return new QSlider; }},
        {"QRadioButton", [] { return new QRadioButton; }},
        {"QLineEdit", [] { return new QLineEdit; }},
        {"QPlainTextEdit", [] { return new QPlainTextEdit; }},
    };
    // An unknown name is caught before the call, because value() would give an empty std::function
    // for it and calling that throws.
    return factories.contains(className) ? factories.value(className)() : nullptr;
}

// Puts margins into the form that the table uses, left, top, right, bottom, so that four margins
// of 11 give "11,11,11,11" and a failing comparison shows all four at once.
QString marginsText(const QLayout *layout)
{
    const QMargins m = layout->contentsMargins();
    return QStringLiteral("%1,%2,%3,%4").arg(m.left()).arg(m.top()).arg(m.right()).arg(m.bottom());
}

// One icon made from one file: a single pixmap at the file's own size for mode Normal
// and state Off only, with the file's pixels.
void verifyIconFromFile(const QIcon &icon, const QString &path)
{
    QVERIFY2(!icon.isNull(), qPrintable(path));
    // The pictograms are 512 pixels square. A second file or an extra size added to the icon would
    // make this list longer.
    QCOMPARE(icon.availableSizes(QIcon::Normal, QIcon::Off), QList<QSize>{QSize(512, 512)});
    // Qt derives the looks for other modes when it paints, and such derived pixmaps are not listed
    // as available sizes. An entry here would mean that a file was given for that mode.
    for (QIcon::Mode mode : {QIcon::Disabled, QIcon::Active, QIcon::Selected})
        QVERIFY(icon.availableSizes(mode, QIcon::Off).isEmpty());
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected})
        QVERIFY(icon.availableSizes(mode, QIcon::On).isEmpty());
    // A pixmap may hold its pixels in another format than the decoded file, for instance when the
    // PNG has a palette. Both sides are brought to one format so that the comparison is about
    // pixels.
    QCOMPARE(icon.pixmap(QSize(512, 512)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
             QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

// Properties that follow from the layout, the window or the texts rather than from
// a setting of the form.
bool isDerivedProperty(const QByteArray &name)
{
    // These names are left out of the comparison with a new widget, since the two would differ in
    // them for a good reason: geometry comes from the layout, and a tab widget with pages has a
    // current index where an empty one has none.
    static const QSet<QByteArray> derived = {
        "objectName", "geometry", "text", "title", "windowTitle", "plainText", "currentIndex",
        "currentRow", "currentText", "tabText", "documentTitle", "html"};
    return derived.contains(name);
}

// The overloads are chosen by the static type of a record field. They let one macro serve both
// kinds of field: a widget or layout answers through asObject and gives null as a spacer, while a
// spacer, which is no QObject, does the reverse.
QObject *asObject(QObject *object) { return object; }
QObject *asObject(QSpacerItem *) { return nullptr; }
QLayoutItem *asSpacer(QObject *) { return nullptr; }
QLayoutItem *asSpacer(QSpacerItem *spacer) { return spacer; }

// The form record, field by field in declaration order.
struct RecordField {
    const char *name;
    // Distance in bytes from the start of the record, with which the test proves the order of the
    // fields and the absence of gaps between them.
    std::size_t offset;
    // Fetches the field's pointer from a given record, or null when the field is a spacer. A plain
    // function pointer is enough because the lambdas capture nothing.
    QObject *(*object)(const Ui::MainWindow &);
    QLayoutItem *(*spacer)(const Ui::MainWindow &);
};

// Builds one entry from a single identifier: the text of the name, the offset and both readers
// come from the same token, so a name cannot drift apart from the field that it stands for.
#define FIELD(name)                                                                       \
    RecordField                                                                           \
    {                                                                                     \
        #name, offsetof(Ui::MainWindow, name),                                            \
            [](const Ui::MainWindow &f) { return asObject(f.name); },                     \
            [](const Ui::MainWindow &f) { return asSpacer(f.name); }                      \
    }
// The order matters here as much as the content. Entry i must be the i-th pointer of the record
// and also the i-th name in formObjects, so a field added to the form needs an entry at the same
// place in both tables.
const RecordField recordFields[] = {
    FIELD(centralWidget), FIELD(gridLayout), FIELD(tabWidget), FIELD(tab_4), FIELD(gridLayout_4),
    FIELD(about_btn), FIELD(label), FIELD(credits_btn), FIELD(tab), FIELD(gridLayout_2),
    FIELD(add_raw_btn), FIELD(files_list), FIELD(clear_all_btn), FIELD(clear_selected_btn),
    FIELD(label_6), FIELD(tab_2), FIELD(gridLayout_5), FIELD(groupBox_2), FIELD(gridLayout_7),
    FIELD(quality_spacer), FIELD(jpeg_quality_slider), FIELD(label_2), FIELD(label_3),
    FIELD(label_5), FIELD(groupBox), FIELD(gridLayout_6), FIELD(jpg_radio), FIELD(tif_radio),
    FIELD(label_4), FIELD(groupBox_3), FIELD(gridLayout_8), FIELD(outdir_edit),
    FIELD(browse_out_btn), FIELD(label_7), FIELD(tab_3), FIELD(gridLayout_3), FIELD(start_btn),
    FIELD(start_left_spacer), FIELD(start_right_spacer), FIELD(log_plain), FIELD(label_8),
};
#undef FIELD

// One entry per object of the form, keyed by its object name and listed in the order
// in which the form creates them: what it is, where it stands, what the form sets on
// it and how it starts. A deliberate change of the form is one change here.
struct FormObject {
    // Serves as the key of the table and must be unique in it, since formObject returns the first
    // match. For a spacer it is a label of the table and the record, because a spacer item carries
    // no object name.
    QString name;
    QString row;            // the sentence that names the object's checks
    // Compared with the exact class name from the meta-object. The value QSpacerItem also selects
    // the separate path for items that are no QObjects.
    QString className;
    QString parent;         // "window", a widget, "on X" for a layout, "" for a spacer
    QString layout;         // grid, "tabWidget" for a page, "central" or ""
    // Four numbers for an item in a grid, so 0, 0, 1, 2 is the top left cell stretched over two
    // columns. A page has one number, and the central widget and the layouts have none.
    QVector<int> cell;      // row, column, row span, column span; page index
    QVariantMap settings;   // what the form sets, by property ("icon", "tabIcon", "margins" too)
    QSet<QByteArray> changedInTurn;  // properties that those settings change as well
    QVariantMap initial;    // how it starts, beyond its settings
};

// The one description of the form that most tests read. It is built on first use and stays
// unchanged until the program ends, so references and pointers into it remain valid.
const QVector<FormObject> &formObjects()
{
    static const QVector<FormObject> objects = [] {
        const QVariantMap grid = {{"spacing", 6}, {"margins", "11,11,11,11"}};
        // Keeps the icon as a resource path and not as a QIcon, because icons have no useful
        // equality. The tests treat the key on its own and compare the pixels with the file.
        const auto button = [](const char *icon) {
            return QVariantMap{{"icon", QString(icon)}, {"iconSize", QSize(32, 32)}};
        };
        const auto page = [](const char *icon) { return QVariantMap{{"tabIcon", QString(icon)}}; };
        // A spacer has no properties to query, so these keys are names of the table's own that
        // widgetTree reads one by one. Policies are stored as integers to be compared without
        // their enum type.
        const QVariantMap spacer = {{"sizeHint", QSize(40, 20)},
                                    {"horizontalPolicy", int(QSizePolicy::Expanding)},
                                    {"verticalPolicy", int(QSizePolicy::Minimum)}};
        const QVariantMap wrap = {{"wordWrap", true}};
        const QVariantMap none;
        using Cell = QVector<int>;
        // Rows follow the order of creation, with spacers at the place where the form makes them.
        // Moving a row changes what the record, creation, placement and focus checks expect, even
        // if the row itself stays the same.
        return QVector<FormObject>{
            {"centralWidget", "centralWidget is the window's central widget",
             "QWidget", "window", "central", Cell{}, none, {}, {}},
            {"gridLayout", "gridLayout lays out centralWidget",
             "QGridLayout", "on centralWidget", "", Cell{}, grid, {}, {}},
            {"tabWidget", "tabWidget fills the central grid and starts on page 0",
             "QTabWidget", "centralWidget", "gridLayout", Cell{0, 0, 1, 1},
             {{"tabPosition", int(QTabWidget::North)}, {"iconSize", QSize(32, 32)}}, {},
             {{"currentIndex", 0}}},
            {"tab_4", "tab_4 is page 0",
             "QWidget", "tabWidget", "tabWidget", Cell{0}, page(":/info.png"), {}, {}},
            {"gridLayout_4", "gridLayout_4 lays out tab_4",
             "QGridLayout", "on tab_4", "", Cell{}, grid, {}, {}},
            {"about_btn", "about_btn stands below the text on the left",
             "QPushButton", "tab_4", "gridLayout_4", Cell{1, 0, 1, 1}, button(":/boy.png"), {}, {}},
            {"label", "label spans both columns on top",
             "QLabel", "tab_4", "gridLayout_4", Cell{0, 0, 1, 2},
             {{"wordWrap", true}, {"openExternalLinks", true}}, {"textInteractionFlags"}, {}},
            {"credits_btn", "credits_btn stands below the text on the right",
             "QPushButton", "tab_4", "gridLayout_4", Cell{1, 1, 1, 1}, button(":/flowers.png"), {}, {}},
            {"tab", "tab is page 1",
             "QWidget", "tabWidget", "tabWidget", Cell{1}, page(":/add.png"), {}, {}},
            {"gridLayout_2", "gridLayout_2 lays out tab",
             "QGridLayout", "on tab", "", Cell{}, grid, {}, {}},
            {"add_raw_btn", "add_raw_btn stands bottom left",
             "QPushButton", "tab", "gridLayout_2", Cell{2, 0, 1, 1}, button(":/plus.png"), {}, {}},
            {"files_list", "files_list spans three columns and starts empty",
             "QListWidget", "tab", "gridLayout_2", Cell{1, 0, 1, 3},
             {{"editTriggers", int(QAbstractItemView::NoEditTriggers)},
              {"selectionMode", int(QAbstractItemView::ExtendedSelection)},
              {"verticalScrollMode", int(QAbstractItemView::ScrollPerPixel)},
              {"horizontalScrollMode", int(QAbstractItemView::ScrollPerPixel)},
              {"layoutMode", int(QListView::Batched)}},
             {}, {{"count", 0}}},
            {"clear_all_btn", "clear_all_btn stands bottom right",
             "QPushButton", "tab", "gridLayout_2", Cell{2, 2, 1, 1}, button(":/broom.png"), {}, {}},
            {"clear_selected_btn", "clear_selected_btn stands bottom middle",
             "QPushButton", "tab", "gridLayout_2", Cell{2, 1, 1, 1}, button(":/eraser.png"), {}, {}},
            {"label_6", "label_6 spans three columns on top",
             "QLabel", "tab", "gridLayout_2", Cell{0, 0, 1, 3}, none, {}, {}},
            {"tab_2", "tab_2 is page 2",
             "QWidget", "tabWidget", "tabWidget", Cell{2}, page(":/controls.png"), {}, {}},
            {"gridLayout_5", "gridLayout_5 lays out tab_2",
             "QGridLayout", "on tab_2", "", Cell{}, grid, {}, {}},
            {"groupBox_2", "groupBox_2 stands in the middle row",
             "QGroupBox", "tab_2", "gridLayout_5", Cell{1, 0, 1, 1}, none, {}, {}},
            {"gridLayout_7", "gridLayout_7 lays out groupBox_2",
             "QGridLayout", "on groupBox_2", "", Cell{}, grid, {}, {}},
            {"quality_spacer", "quality_spacer separates the two captions",
             "QSpacerItem", "", "gridLayout_7", Cell{2, 1, 1, 1}, spacer, {}, {}},
            {"jpeg_quality_slider", "jpeg_quality_slider spans three columns",
             "QSlider", "groupBox_2", "gridLayout_7", Cell{1, 0, 1, 3},
             {{"minimum", 1}, {"maximum", 10}, {"value", 10}, {"orientation", int(Qt::Horizontal)},
              {"tickPosition", int(QSlider::TicksBelow)}, {"tickInterval", 1}},
             {"sliderPosition"}, {}},
            {"label_2", "label_2 sits under the slider's left end",
             "QLabel", "groupBox_2", "gridLayout_7", Cell{2, 0, 1, 1}, none, {}, {}},
            {"label_3", "label_3 sits under the slider's right end",
             "QLabel", "groupBox_2", "gridLayout_7", Cell{2, 2, 1, 1}, none, {}, {}},
            {"label_5", "label_5 spans three columns on top",
             "QLabel", "groupBox_2", "gridLayout_7", Cell{0, 0, 1, 3}, wrap, {}, {}},
            {"groupBox", "groupBox stands in the top row",
             "QGroupBox", "tab_2", "gridLayout_5", Cell{0, 0, 1, 1}, none, {}, {}},
            {"gridLayout_6", "gridLayout_6 lays out groupBox",
             "QGridLayout", "on groupBox", "", Cell{}, grid, {}, {}},
            {"jpg_radio", "jpg_radio stands in column 1, checked and exclusive",
             "QRadioButton", "groupBox", "gridLayout_6", Cell{1, 1, 1, 1}, {{"checked", true}}, {},
             {{"autoExclusive", true}}},
            {"tif_radio", "tif_radio stands in column 2, not checked",
             "QRadioButton", "groupBox", "gridLayout_6", Cell{1, 2, 1, 1}, none, {},
             {{"checked", false}}},
            {"label_4", "label_4 spans columns 1 and 2 on top",
             "QLabel", "groupBox", "gridLayout_6", Cell{0, 1, 1, 2}, wrap, {}, {}},
            {"groupBox_3", "groupBox_3 stands in the bottom row",
             "QGroupBox", "tab_2", "gridLayout_5", Cell{2, 0, 1, 1}, none, {}, {}},
            {"gridLayout_8", "gridLayout_8 lays out groupBox_3",
             "QGridLayout", "on groupBox_3", "", Cell{}, grid, {}, {}},
            {"outdir_edit", "outdir_edit stands bottom left and starts empty",
             "QLineEdit", "groupBox_3", "gridLayout_8", Cell{1, 0, 1, 1}, none, {},
             {{"text", QString()}}},
            {"browse_out_btn", "browse_out_btn stands bottom right",
             "QPushButton", "groupBox_3", "gridLayout_8", Cell{1, 1, 1, 1},
             button(":/magnifying-glass.png"), {}, {}},
            {"label_7", "label_7 spans both columns on top",
             "QLabel", "groupBox_3", "gridLayout_8", Cell{0, 0, 1, 2}, wrap, {}, {}},
            {"tab_3", "tab_3 is page 3",
             "QWidget", "tabWidget", "tabWidget", Cell{3}, page(":/tick.png"), {}, {}},
            {"gridLayout_3", "gridLayout_3 lays out tab_3",
             "QGridLayout", "on tab_3", "", Cell{}, grid, {}, {}},
            {"start_btn", "start_btn stands bottom middle",
             "QPushButton", "tab_3", "gridLayout_3", Cell{2, 1, 1, 1}, button(":/play-button.png"), {}, {}},
            {"start_left_spacer", "start_left_spacer stands left of the start button",
             "QSpacerItem", "", "gridLayout_3", Cell{2, 0, 1, 1}, spacer, {}, {}},
            {"start_right_spacer", "start_right_spacer stands right of the start button",
             "QSpacerItem", "", "gridLayout_3", Cell{2, 2, 1, 1}, spacer, {}, {}},
            {"log_plain", "log_plain spans three columns and starts empty",
             "QPlainTextEdit", "tab_3", "gridLayout_3", Cell{1, 0, 1, 3}, {{"readOnly", true}},
             {"textInteractionFlags"}, {{"plainText", QString()}}},
            {"label_8", "label_8 spans three columns on top",
             "QLabel", "tab_3", "gridLayout_3", Cell{0, 0, 1, 3}, none, {}, {}},
        };
    }();
    return objects;
}

// Searches from the front and returns null for an unknown name. The result points into the static
// table, so callers may keep it and must not delete it.
const FormObject *formObject(const QString &name)
{
    for (const FormObject &object : formObjects())
        if (object.name == name)
            return &object;
    return nullptr;
}

// The objects in the order of creation, spacers included.
QStringList creationOrder()
{
    QStringList names;
    for (const FormObject &object : formObjects())
        names << object.name;
    return names;
}

// An unknown name counts as no spacer. Taking a single string lets the function serve directly as
// the predicate that strips spacers from a list of names.
bool isSpacer(const QString &name)
{
    const FormObject *object = formObject(name);
    return object && object->className == QLatin1String("QSpacerItem");
}

// The properties that the form sets on the object, directly or in turn.
QSet<QByteArray> propertiesSetOn(const FormObject &object)
{
    // Starts from the side effects and adds the keys of the settings. For the introduction label
    // this gives textInteractionFlags, wordWrap and openExternalLinks. Keys such as tabIcon stay
    // in the set although they are no widget properties; they simply match nothing later.
    QSet<QByteArray> properties = object.changedInTurn;
    for (auto it = object.settings.cbegin(); it != object.settings.cend(); ++it)
        properties << it.key().toLatin1();
    return properties;
}

struct FormText {
    const char *row;
    // Object name of the widget that shows the text. For a tab text it is the page, although the
    // text itself is kept by the tab widget.
    const char *target;
    const char *property;   // windowTitle, text, title or tabText
    const char *text;       // null for the introduction text, checked on its own
};

// In the order in which the form sets them.
const FormText formTexts[] = {
    {"the window is titled Velloran", "MainWindow", "windowTitle", "Velloran"},
    {"about_btn reads About Me", "about_btn", "text", "About Me"},
    {"label carries the introduction", "label", "text", nullptr},
    {"credits_btn names the credits", "credits_btn", "text", "Credits and Acknowledgements"},
    {"page 0 is Help and Intro", "tab_4", "tabText", "Help and Intro"},
    {"add_raw_btn reads Add RAW Images", "add_raw_btn", "text", "Add RAW Images"},
    {"clear_all_btn reads Clear All Items", "clear_all_btn", "text", "Clear All Items"},
    {"clear_selected_btn allows a plural", "clear_selected_btn", "text", "Clear Selected Item(s)"},
    {"label_6 captions the list", "label_6", "text", "RAW Images List:"},
    {"page 1 shares the button's text", "tab", "tabText", "Add RAW Images"},
    {"groupBox_2 is JPG Quality", "groupBox_2", "title", "JPG Quality"},
    {"label_2 keeps its trailing space", "label_2", "text", "Lowest "},
    {"label_3 reads Highest", "label_3", "text", "Highest"},
    {"label_5 explains the quality", "label_5", "text",
     "This is only supported if you choose JPG format above. Note that highest quality also "
     "means highest file size."},
    {"groupBox is Output File Format", "groupBox", "title", "Output File Format"},
    {"jpg_radio reads JPG", "jpg_radio", "text", "JPG"},
    {"tif_radio reads TIF", "tif_radio", "text", "TIF"},
    {"label_4 compares the formats", "label_4", "text",
     "JPG files offer more flexibility over the quality and file size. TIF on the other hand "
     "offers better quality but the file size is usually quite high. Choose wisely according "
     "to your needs."},
    {"groupBox_3 is Output Folder", "groupBox_3", "title", "Output Folder"},
    {"browse_out_btn reads Browse", "browse_out_btn", "text", "Browse"},
    {"label_7 explains the folder", "label_7", "text",
     "Select a folder that already exists on your computer and is preferably empty using the "
     "Browse button, or you can enter it manually."},
    {"page 2 is Select Output Settings", "tab_2", "tabText", "Select Output Settings"},
    {"start_btn reads Start Conversion", "start_btn", "text", "Start Conversion"},
    {"label_8 captions the log", "label_8", "text", "Results:"},
    {"page 3 is Convert", "tab_3", "tabText", "Convert"},
};

// Records every lookup of the translation function; answers with a marked text so
// that a test can tell translated texts from literal ones.
class RecordingTranslator : public QTranslator
{
public:
    struct Lookup {
        QString context;
        QString source;
        // Records whether a disambiguation was passed, not its content, because the form is
        // expected to pass none.
        bool hasDisambiguation;
        // The number for plural forms, which is -1 when the caller asks for a plain translation.
        int n;
    };
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        // translate is const in the base class, so the list it appends to has to be mutable.
        // Lookups from other contexts land here too and are filtered out by the test.
        lookups.push_back({QString::fromUtf8(context), QString::fromUtf8(sourceText),
                           disambiguation != nullptr, n});
        return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
    }
    // The base class reports an empty translator as long as no translation file is loaded, and
    // installTranslator returns false for an empty one. This answer lets the install succeed
    // without a file.
    bool isEmpty() const override { return false; }
    mutable QVector<Lookup> lookups;
};

} // namespace

// Each test function and each data row works on a fresh window made in init and destroyed in
// cleanup, so a test may click, type or resize without putting anything back. The expected values
// come from the tables above, reached through object names.
class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recordHoldsOnePointerPerObjectInCreationOrder();
    void recordFieldsPointAtTheNamedObjects();
    void windowThatAlreadyHasAnObjectNameKeepsIt();

    void widgetTree_data();
    void widgetTree();
    void objectsAreCreatedAndPlacedInTableOrder();
    void nothingElseIsSetOnAnyWidget();

    void texts_data();
    void texts();
    void textsPassThroughTheTranslationFunctionInOrder();
    void introductionTextHasTheSixParagraphs();
    void introductionTextIsShownAsFormattedRichText();

    void windowStartsAt714x474WithoutBars();
    void tabsStandOnTopInOrderWithIcons();
    void initialState_data();
    void initialState();
    void windowStartsOnTheHelpPageWithEveryWidgetEnabled();
    void qualitySliderTakesWholeStepsFrom1To10Only();
    void radioButtonsAreExclusive();
    void listItemsCannotBeEditedInPlace();
    void listSelectsSeveralItemsWithCtrlAndShift();
    void logCannotBeTypedInto();
    void layoutFollowsResize();

    void resourcePathsResolve_data();
    void resourcePathsResolve();
    void resourceCollectionHoldsExactlyTheFifteenFiles();

private:
    // Searches all levels below the window by name and type and gives null when either does not
    // match. The window itself is not found this way.
    template<typename T = QObject>
    T *child(const QString &name) const { return m_window->findChild<T *>(name); }
    QGridLayout *gridOf(const QString &layoutName) const { return child<QGridLayout>(layoutName); }

    // Held by pointer so that cleanup can destroy the window before it looks for leftovers, and so
    // that the translation test can replace it halfway.
    std::unique_ptr<MainWindow> m_window;
};

void TestMainWindowForm::init()
{
    // The reset comes before the construction, because building the window already makes an
    // imaging call that belongs to the new test.
    fake::RecordingImaging::instance().reset();
    m_window = std::make_unique<MainWindow>();
}

void TestMainWindowForm::cleanup()
{
    // The window is a top-level widget itself, so it has to go before the check or it would be
    // reported as a leftover.
    m_window.reset();
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a widget outlived its test");
}

void TestMainWindowForm::recordHoldsOnePointerPerObjectInCreationOrder()
{
    // With pointers of 8 bytes the record must measure 41 times 8, that is 328 bytes. A member
    // that the table does not list would make it larger.
    QCOMPARE(sizeof(Ui::MainWindow), std::size(recordFields) * sizeof(void *));
    QCOMPARE(std::size(recordFields), std::size_t(41));
    QStringList names;
    for (std::size_t i = 0; i < std::size(recordFields); ++i) {
        // The sixth field, about_btn, has index 5 and must start at byte 40 with 8 byte pointers.
        // The total size alone would not reveal two fields that changed places.
        QVERIFY2(recordFields[i].offset == i * sizeof(void *), recordFields[i].name);
        names << recordFields[i].name;
    }
    QCOMPARE(names, creationOrder());
}

void TestMainWindowForm::recordFieldsPointAtTheNamedObjects()
{
    // Sets the form up on a bare main window, which puts the record directly into the test's
    // hands. The host is declared first and so outlives the record.
    QMainWindow host;
    Ui::MainWindow form;
    form.setupUi(&host);
    for (const RecordField &field : recordFields) {
        // Spacers cannot be found by name. Here they are just shown to be set and to be spacers;
        // which one is which is settled by their cells after the loop.
        if (isSpacer(field.name)) {
            QVERIFY2(field.spacer(form) && field.spacer(form)->spacerItem(), field.name);
            continue;
        }
        QObject *named = host.findChild<QObject *>(field.name);
        QVERIFY2(named, field.name);
        QVERIFY2(field.object(form) == named, field.name);
    }
    // The casts give both sides the same pointer type, which QCOMPARE needs. Comparing addresses
    // proves that the record points at the very item in the cell and not at an equal one.
    QCOMPARE(static_cast<QLayoutItem *>(form.quality_spacer), form.gridLayout_7->itemAtPosition(2, 1));
    QCOMPARE(static_cast<QLayoutItem *>(form.start_left_spacer), form.gridLayout_3->itemAtPosition(2, 0));
    QCOMPARE(static_cast<QLayoutItem *>(form.start_right_spacer), form.gridLayout_3->itemAtPosition(2, 2));
}

void TestMainWindowForm::windowThatAlreadyHasAnObjectNameKeepsIt()
{
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
    QMainWindow named;
    // Set before setupUi, which names the window only if it has no name yet. The first check of
    // this test covers the other case, a window that starts without one.
    named.setObjectName("keepMe");
    Ui::MainWindow form;
    form.setupUi(&named);
    QCOMPARE(named.objectName(), QStringLiteral("keepMe"));
}

void TestMainWindowForm::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    // Just the name travels with the row, and the test looks up the rest in the table. The row
    // sentences have to differ, since they tell the results apart.
    for (const FormObject &object : formObjects())
        QTest::newRow(qPrintable(object.row)) << object.name;
}

// Checks one table entry from the outside inwards: class and unique name, then parent, then place
// in a grid, then settings. Spacers take a shorter path of their own and return early.
void TestMainWindowForm::widgetTree()
{
    QFETCH(QString, name);
    const FormObject &entry = *formObject(name);
    const QString &className = entry.className;
    const QString &parent = entry.parent;
    const QString &layout = entry.layout;
    const QVector<int> &cell = entry.cell;
    const QVariantMap &settings = entry.settings;

    auto *tabWidget = child<QTabWidget>("tabWidget");
    QVERIFY(tabWidget);

    if (className == "QSpacerItem") {
        QGridLayout *grid = gridOf(layout);
        QVERIFY(grid);
        // itemAtPosition finds any item that covers the cell, even one that starts elsewhere and
        // spans it. The start and the spans are therefore read back and compared as well.
        QLayoutItem *item = grid->itemAtPosition(cell[0], cell[1]);
        QVERIFY(item);
        QSpacerItem *spacer = item->spacerItem();
        QVERIFY2(spacer, "the cell holds no spacer");
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(grid->indexOf(spacer), &row, &column, &rowSpan, &columnSpan);
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the commas inside the braces.
        QCOMPARE((QVector<int>{row, column, rowSpan, columnSpan}), cell);
        QCOMPARE(spacer->sizeHint(), settings.value("sizeHint").toSize());
        QCOMPARE(int(spacer->sizePolicy().horizontalPolicy()), settings.value("horizontalPolicy").toInt());
        QCOMPARE(int(spacer->sizePolicy().verticalPolicy()), settings.value("verticalPolicy").toInt());
        QCOMPARE(spacer->alignment(), Qt::Alignment());
        return;
    }

    QObject *object = child(name);
    QVERIFY2(object, "no object of that name");
    // Compares the exact class name, where a qobject_cast would also accept a subclass.
    QCOMPARE(QString(object->metaObject()->className()), className);
    // Makes sure that the name is unique in the window. With two objects of one name the lookup
    // would return the first, and the checks might look at the wrong one.
    QCOMPARE(m_window->findChildren<QObject *>(name).size(), 1);

    if (parent.startsWith("on ")) {
        auto *gridLayout = qobject_cast<QGridLayout *>(object);
        QVERIFY(gridLayout);
        // The first three characters are the marker and the space, so "on tab_4" leads to the
        // widget tab_4.
        QObject *owner = child(parent.mid(3));
        QVERIFY(owner);
        QCOMPARE(gridLayout->parent(), owner);
        // Being a child of the widget is not enough, because a nested layout could be that as
        // well. The widget must also use this grid as its own layout.
        QCOMPARE(static_cast<QWidget *>(owner)->layout(), gridLayout);
    } else if (parent == "window") {
        QCOMPARE(object->parent(), static_cast<QObject *>(m_window.get()));
    } else if (layout == "tabWidget") {
        auto *page = qobject_cast<QWidget *>(object);
        QCOMPARE(tabWidget->widget(cell[0]), page);
        QCOMPARE(tabWidget->indexOf(page), cell[0]);
        // A tab widget moves its pages into an internal stack when they are added. The page's
        // parent is thus the stack, and the tab widget is found one level further up.
        QVERIFY(qobject_cast<QStackedWidget *>(page->parentWidget()));
        QCOMPARE(page->parentWidget()->parentWidget(), static_cast<QWidget *>(tabWidget));
    } else {
        QCOMPARE(object->parent(), child(parent));
    }

    if (layout == "central") {
        QCOMPARE(m_window->centralWidget(), qobject_cast<QWidget *>(object));
    } else if (!layout.isEmpty() && layout != "tabWidget") {
        QGridLayout *grid = gridOf(layout);
        QVERIFY(grid);
        // indexOf gives -1 when the widget is not in the grid. That has to be ruled out first,
        // since a position can be read for a valid index only.
        const int index = grid->indexOf(qobject_cast<QWidget *>(object));
        QVERIFY2(index >= 0, "not placed in that grid");
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        QCOMPARE((QVector<int>{row, column, rowSpan, columnSpan}), cell);
        QCOMPARE(grid->itemAt(index)->alignment(), Qt::Alignment());
    }

    // Most keys are real properties and can be read by name. Margins, icons and tab icons are not
    // comparable that way and are handled first; a tab icon is asked of the tab widget at the
    // page's index.
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        const QString key = it.key();
        if (key == "margins") {
            QCOMPARE(marginsText(qobject_cast<QLayout *>(object)), it.value().toString());
        } else if (key == "icon") {
            verifyIconFromFile(qobject_cast<QAbstractButton *>(object)->icon(), it.value().toString());
        } else if (key == "tabIcon") {
            verifyIconFromFile(tabWidget->tabIcon(cell[0]), it.value().toString());
        } else {
            const QVariant actual = object->property(key.toLatin1());
            // Reading an unknown property gives an invalid variant, so a misspelt key in the table
            // fails here with its name.
            QVERIFY2(actual.isValid(), qPrintable(key));
            // Enum properties come back as variants of their own enum type, while the table stores
            // integers. Converting both sides to int makes them comparable.
            if (it.value().type() == QVariant::Int)
                QCOMPARE(actual.toInt(), it.value().toInt());
            else
                QCOMPARE(actual, it.value());
        }
    }
}

void TestMainWindowForm::objectsAreCreatedAndPlacedInTableOrder()
{
    // Siblings are listed in the order of their creation, so a walk of the tree gives
    // the order in which the form made its objects. The tab widget's stack reorders
    // its pages as it raises them, so pages are taken in the order they were added.
    QStringList created;
    // A std::function is used because the lambda has to call itself. It notes a name before going
    // down, so parents come before their children.
    std::function<void(QObject *)> walk = [&](QObject *parent) {
        for (QObject *object : parent->children()) {
            // Leaves out the stack together with everything in it; the pages are visited
            // separately after the first walk.
            if (qobject_cast<QStackedWidget *>(object))
                continue;
            // Qt's own helpers, such as a tab bar, are not in the table and add no name, but the
            // walk still goes through their children.
            if (creationOrder().contains(object->objectName()))
                created << object->objectName();
            walk(object);
        }
    };
    // This first pass yields centralWidget, gridLayout and tabWidget. The loop over the pages then
    // appends tab_4 with its contents, followed by the other pages in index order.
    walk(m_window.get());
    auto *tabWidget = child<QTabWidget>("tabWidget");
    for (int i = 0; i < tabWidget->count(); ++i) {
        created << tabWidget->widget(i)->objectName();
        walk(tabWidget->widget(i));
    }
    QStringList expected = creationOrder();
    // Spacers are not part of the object tree, so the walk cannot meet them and they are taken out
    // of the expectation.
    expected.erase(std::remove_if(expected.begin(), expected.end(), isSpacer), expected.end());
    QCOMPARE(created, expected);

    // Pages, group boxes and the central widget hold their grid and the table's widgets,
    // nothing more; the window holds no widget but the central one. The tab widget's
    // pages stand in its stack.
    QMap<QString, QStringList> contents;
    for (const FormObject &object : formObjects()) {
        // A layout is a child of the widget it is installed on, so the owner is the part after the
        // marker. A grid is therefore expected among the children next to the widgets it arranges.
        const QString owner = object.parent.startsWith("on ") ? object.parent.mid(3) : object.parent;
        if (!owner.isEmpty() && owner != "window" && owner != "tabWidget")
            contents[owner] << object.name;
    }
    // The eight owners are the central widget, the four pages and the three group boxes. The count
    // guards against a table change that silently drops one from the loop below.
    QCOMPARE(contents.size(), 8);
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        QStringList children;
        // Unnamed children are listed as empty strings, so even an object without a name makes the
        // comparison fail.
        for (QObject *object : child(it.key())->children())
            children << object->objectName();
        QCOMPARE(children, it.value());
    }
    QCOMPARE(m_window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly),
             QList<QWidget *>{m_window->centralWidget()});

    // Each grid receives its items in the order of the table; a spacer is known by its cell.
    QMap<QString, QStringList> placements;
    for (const FormObject &object : formObjects())
        if (object.layout.startsWith("gridLayout"))
            placements[object.layout] << object.name;
    QCOMPARE(placements.size(), 8);
    for (auto it = placements.cbegin(); it != placements.cend(); ++it) {
        QGridLayout *grid = gridOf(it.key());
        QVERIFY2(grid, qPrintable(it.key()));
        QStringList placed;
        // itemAt follows the order of insertion and not the position in the grid, which is why
        // this can check the order in which the form placed its items.
        for (int i = 0; i < grid->count(); ++i) {
            QLayoutItem *item = grid->itemAt(i);
            if (item->widget()) {
                placed << item->widget()->objectName();
            } else if (item->spacerItem()) {
                int row, column, rowSpan, columnSpan;
                grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
                // The question mark stays if no spacer of the table has this grid and exactly this
                // cell. It matches no name, so an unexpected item shows up in the failed
                // comparison.
                QString spacer = QStringLiteral("?");
                for (const FormObject &object : formObjects())
                    if (object.layout == it.key() && isSpacer(object.name)
                        && object.cell == QVector<int>{row, column, rowSpan, columnSpan})
                        spacer = object.name;
                placed << spacer;
            } else {
                placed << QStringLiteral("?");
            }
        }
        QCOMPARE(placed, it.value());
    }

    // No tab order is set, so focus follows creation.
    QStringList focusChain;
    QWidget *widget = m_window.get();
    // The focus chain is a ring, so the walk stops when it is back at the window. Inner widgets
    // such as viewports are part of the ring and are skipped by name.
    do {
        if (creationOrder().contains(widget->objectName()) && !focusChain.contains(widget->objectName()))
            focusChain << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != m_window.get());
    QStringList widgetsInOrder;
    // The expected list still contains layouts. They take no focus and drop out because the cast
    // to a widget gives null for them.
    for (const QString &name : expected)
        if (qobject_cast<QWidget *>(child(name)))
            widgetsInOrder << name;
    QCOMPARE(focusChain, widgetsInOrder);
}

void TestMainWindowForm::nothingElseIsSetOnAnyWidget()
{
    // Every designable property that the form does not name keeps the value that a
    // new widget of the same class has.
    QMap<QString, QSet<QByteArray>> formSettings;
    for (const FormObject &object : formObjects())
        formSettings[object.name] = propertiesSetOn(object);
    for (const QString &name : creationOrder()) {
        auto *widget = qobject_cast<QWidget *>(child(name));
        // Layouts give null in the cast, and spacers are not found at all. Both are covered by the
        // other tests.
        if (!widget)
            continue;
        // The comparison widget is made anew for each object and freed at the end of the round,
        // since the form's settings are copied onto it below.
        std::unique_ptr<QWidget> fresh(newWidgetOfClass(widget->metaObject()->className()));
        QVERIFY2(fresh, qPrintable(name));
        // What the form sets may change other properties in turn (a wrapped text changes
        // the size policy), so the new widget gets the form's settings and text first.
        for (const QByteArray &setting : formSettings.value(name) + QSet<QByteArray>{"text", "title"})
            if (fresh->metaObject()->indexOfProperty(setting) >= 0)
                fresh->setProperty(setting, widget->property(setting));
        const QMetaObject *meta = widget->metaObject();
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            // Limits the comparison to what a form could set: properties that are stored, offered
            // for design and writable. Others merely report a state.
            if (!property.isStored(widget) || !property.isDesignable(widget) || !property.isWritable())
                continue;
            if (isDerivedProperty(property.name()) || formSettings.value(name).contains(property.name()))
                continue;
            const QVariant expected = fresh->property(property.name());
            const QVariant actual = widget->property(property.name());
            // Two icon variants cannot be compared by content, so it is checked that both are
            // empty or both are not. Button icons do not come this far, as the form names them.
            if (property.type() == QVariant::Icon) {
                QVERIFY2(actual.value<QIcon>().isNull() == expected.value<QIcon>().isNull(),
                         qPrintable(name + "." + property.name()));
                continue;
            }
            QVERIFY2(actual == expected, qPrintable(name + "." + property.name()));
        }
        // These are checked against empty and not against the new widget, so the result does not
        // depend on a default.
        QVERIFY2(widget->toolTip().isEmpty() && widget->statusTip().isEmpty()
                     && widget->whatsThis().isEmpty() && widget->styleSheet().isEmpty(),
                 qPrintable(name));
        // The attributes are raised when a font or palette is set explicitly, even one equal to
        // the inherited value, which a comparison of values could not tell.
        QVERIFY2(!widget->testAttribute(Qt::WA_SetFont) && !widget->testAttribute(Qt::WA_SetPalette),
                 qPrintable(name));
    }
    // The window itself is no entry of the table, so the loop does not reach it and its icon and
    // style sheet are checked here.
    QVERIFY(!m_window->testAttribute(Qt::WA_SetWindowIcon));
    QVERIFY(m_window->styleSheet().isEmpty());
}

void TestMainWindowForm::texts_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("text");
    // The introduction has no text in the table and gets no row. Its markup is taken apart by the
    // two introduction tests instead.
    for (const FormText &text : formTexts)
        if (text.text)
            QTest::newRow(text.row) << text.target << text.property << QString::fromUtf8(text.text);
}

// The text is read where the widget keeps it. The window needs its own branch because it is not
// found among its own children, and tab texts belong to the tab widget, which is asked at the
// index of the page.
void TestMainWindowForm::texts()
{
    QFETCH(QString, target);
    QFETCH(QString, property);
    QFETCH(QString, text);

    if (property == "windowTitle") {
        QCOMPARE(m_window->windowTitle(), text);
    } else if (property == "tabText") {
        auto *tabWidget = child<QTabWidget>("tabWidget");
        QCOMPARE(tabWidget->tabText(tabWidget->indexOf(child<QWidget>(target))), text);
    } else {
        QObject *object = child(target);
        QVERIFY(object);
        QCOMPARE(object->property(property.toLatin1()).toString(), text);
    }
}

void TestMainWindowForm::textsPassThroughTheTranslationFunctionInOrder()
{
    // Taken before the translator is installed, so this is the source text that the form later
    // hands to the translation function.
    const QString introduction = child<QLabel>("label")->text();
    // The old window goes first, so that no widget of it can react to the change of translator and
    // add lookups of its own.
    m_window.reset();

    RecordingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    m_window = std::make_unique<MainWindow>();
    // The translator has done its work once the window is built. It is removed at once, so text
    // lookups in the rest of the test are not recorded; the window keeps the texts it was given.
    QCoreApplication::removeTranslator(&translator);

    QStringList formLookups;
    for (const auto &lookup : translator.lookups) {
        // Other contexts may ask for texts too while a window is built. Without this filter their
        // lookups would break the exact order expected below.
        if (lookup.context != "MainWindow")
            continue;
        QVERIFY2(!lookup.hasDisambiguation, qPrintable(lookup.source));
        QCOMPARE(lookup.n, -1);
        formLookups << lookup.source;
    }
    QStringList expected;
    // The order is part of the check: the table must list each text once per lookup, even where
    // two widgets share one, as the button and the page that both read Add RAW Images.
    for (const FormText &text : formTexts)
        expected << (text.text ? QString::fromUtf8(text.text) : introduction);
    QCOMPARE(formLookups, expected);

    // What the widgets show is what the translation function answered.
    QCOMPARE(m_window->windowTitle(), QStringLiteral("[Velloran]"));
    // The space before the closing bracket shows that the trailing space is part of the source
    // text and is not lost on the way to the label.
    QCOMPARE(child<QLabel>("label_2")->text(), QStringLiteral("[Lowest ]"));
    auto *tabWidget = child<QTabWidget>("tabWidget");
    QCOMPARE(tabWidget->tabText(3), QStringLiteral("[Convert]"));
    QCOMPARE(child<QLabel>("label")->text(), "[" + introduction + "]");
}

namespace {

struct Paragraph {
    QString align;          // "-" when the attribute is absent
    // A run is a stretch of one kind, written as its kind, a colon and its content. Plain strings
    // keep the expected paragraphs readable and let one list comparison check content and order.
    QStringList runs;       // "text:...", "bold:...", "link:href|text", "image:..."
};

// Reads the introduction's markup, which is well-formed XML, into paragraphs of runs.
QVector<Paragraph> readIntroduction(const QString &html, QString *error)
{
    // Both styles are compared as whole strings, leading space included. A style that looks the
    // same but is written differently is rejected.
    const QString bold = QStringLiteral(" font-weight:600;");
    const QString linkStyle = QStringLiteral(" text-decoration: underline; color:#0000ff;");
    QVector<Paragraph> paragraphs;
    QXmlStreamReader xml(html);
    // Writes the reason and the reader's offset into the error and returns an empty list, so each
    // check can leave with a single return. On success the error is left alone, so the caller must
    // pass an empty one and test it first.
    auto fail = [&](const QString &why) {
        *error = why + QStringLiteral(" at offset ") + QString::number(xml.characterOffset());
        return QVector<Paragraph>();
    };
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("html") || !xml.attributes().isEmpty())
        return fail("no plain html element");
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("head"))
        return fail("no head");
    // Reads on to the end of the head, child elements included, and leaves the reader on the
    // closing tag. From there the next start element has to be the body.
    if (!xml.readElementText(QXmlStreamReader::IncludeChildElements).isEmpty() || xml.hasError())
        return fail("the head is not empty");
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("body") || !xml.attributes().isEmpty())
        return fail("no plain body");
    // The loop ends when the reader meets the closing tag of the body or an error. The checks
    // after the loop tell the two apart.
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("p"))
            return fail("a body element other than p");
        Paragraph paragraph;
        const QXmlStreamAttributes attributes = xml.attributes();
        paragraph.align = attributes.hasAttribute("align") ? attributes.value("align").toString()
                                                           : QStringLiteral("-");
        // One attribute is allowed if it is align, otherwise none. Anything beyond that is
        // refused, so a new attribute cannot slip in unseen.
        if (attributes.size() > (attributes.hasAttribute("align") ? 1 : 0))
            return fail("a paragraph attribute other than align");
        while (!xml.atEnd()) {
            xml.readNext();
            // Each branch below consumes its element with the closing tag, so an end element seen
            // here belongs to the paragraph itself.
            if (xml.isEndElement())
                break;
            if (xml.isCharacters()) {
                paragraph.runs << "text:" + xml.text().toString();
            } else if (xml.isStartElement() && xml.name() == QLatin1String("span")) {
                if (xml.attributes().value("style") != bold || xml.attributes().size() != 1)
                    return fail("a span that is not bold");
                paragraph.runs << "bold:" + xml.readElementText();
            } else if (xml.isStartElement() && xml.name() == QLatin1String("a")) {
                // The address is read before the reader moves on, because attributes() refers to
                // the current element and the next one is the inner span.
                const QString href = xml.attributes().value("href").toString();
                if (xml.attributes().size() != 1)
                    return fail("an anchor attribute other than href");
                if (!xml.readNextStartElement() || xml.name() != QLatin1String("span")
                    || xml.attributes().value("style") != linkStyle || xml.attributes().size() != 1)
                    return fail("a link without its underlined blue span");
                const QString text = xml.readElementText();
                // After the span's closing tag the next token must close the link. Text or a
                // second element between the two is reported as an error.
                xml.readNext();
                if (!xml.isEndElement() || xml.name() != QLatin1String("a"))
                    return fail("more than the span in a link");
                paragraph.runs << "link:" + href + "|" + text;
            } else if (xml.isStartElement() && xml.name() == QLatin1String("img")) {
                QStringList image;
                // All attributes go into the run as name=value. The picture is expected to yield
                // just src=:/velloran.ico, so a width or height would show as a difference.
                for (const QXmlStreamAttribute &attribute : xml.attributes())
                    image << attribute.name() + "=" + attribute.value();
                paragraph.runs << "image:" + image.join(' ');
                // Moves to the end of the picture element. Otherwise its closing tag would be
                // taken for the end of the paragraph.
                xml.skipCurrentElement();
            } else {
                return fail("unexpected markup");
            }
        }
        paragraphs << paragraph;
    }
    xml.readNext();
    if (!xml.isEndElement() || xml.name() != QLatin1String("html"))
        return fail("text after the body");
    xml.readNext();
    // atEnd is also true after a parse error, so the error is asked for first; the end alone would
    // not prove that the markup was complete.
    if (xml.hasError() || !(xml.atEnd() || xml.isEndDocument()))
        return fail("not well-formed: " + xml.errorString());
    return paragraphs;
}

// The order is that of the text and is compared as it stands. A new model belongs at the same
// place here as in the text, and the count in the test changes with it.
const QStringList cameraModels = {
    "EOS-1D X", "EOS-1Ds Mark III", "EOS-1D Mark IV", "EOS-1D Mark III", "EOS 5D Mark III",
    "EOS 5D Mark II", "EOS 6D", "EOS 7D", "EOS 60Da", "EOS 60D", "EOS 50D", "EOS 40D", "EOS 650D",
    "EOS 600D", "EOS 550D", "EOS 500D", "EOS 450D", "EOS 1100D", "EOS 1000D", "EOS M",
    "EOS 7D Mark II", "EOS-1D C", "EOS 700D", "EOS 70D", "EOS 1200D", "EOS 80D", "EOS 1300D",
    "EOS M10", "EOS 5DS", "EOS 5DS R", "EOS 760D", "EOS 750D", "EOS M3", "EOS M2", "EOS 100D",
    "EOS-1D X Mark II"};

} // namespace

void TestMainWindowForm::introductionTextHasTheSixParagraphs()
{
    const QString contact = QString::fromUtf8(weblinks::contactPage);
    const QString update = QString::fromUtf8(weblinks::updatePage);
    // The addresses serve as expected values below, so they are first shown to be usable in
    // themselves. An empty constant would fail here.
    QVERIFY(contact.startsWith("https://") && update.startsWith("https://"));

    auto *label = child<QLabel>("label");
    QString error;
    const QVector<Paragraph> paragraphs = readIntroduction(label->text(), &error);
    // An error comes with an empty list. Testing it first gives the reason and the offset instead
    // of a bare difference in the number of paragraphs.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(paragraphs.size(), 6);

    QCOMPARE(paragraphs[0].align, QStringLiteral("-"));
    QCOMPARE(paragraphs[0].runs, QStringList{"image:src=:/velloran.ico"});
    for (int i = 1; i < 6; ++i)
        QCOMPARE(paragraphs[i].align, QStringLiteral("justify"));

    // The runs fix where bold begins and ends. The brackets around the two formats lie inside the
    // bold parts, and the spaces between parts belong to the plain ones.
    QCOMPARE(paragraphs[1].runs,
             (QStringList{"text:Velloran is a free program that allows you to convert ",
                          "bold:RAW (CR2", "text: and ", "bold:CRW)",
                          "text: images shot using your ", "bold:Canon EOS", "text: camera to ",
                          "bold:JPG", "text: and ", "bold:TIFF", "text: formats."}));
    // In the link run the address stands twice, once as the target and once as the visible text,
    // so a reader sees where the link goes.
    QCOMPARE(paragraphs[2].runs,
             (QStringList{"text:Use the tabs at the top to switch between settings and other pages. "
                          "You can drag and drop your RAW files or add them using the Add button. "
                          "Everything is self explanatory but you can always ask for help if you "
                          "are facing any problems. Feedback is also most welcome. Use the "
                          "contact me page at ",
                          "link:" + contact + "|" + contact, "text: for enquiries."}));
    QCOMPARE(paragraphs[3].runs,
             QStringList{"text:In this version following models are supported. Any model not "
                         "listed here may or may not be supported by this program."});

    QCOMPARE(paragraphs[4].runs.size(), 1);
    QVERIFY(paragraphs[4].runs[0].startsWith("text:"));
    // Drops the five characters of "text:" and cuts at a comma with a space. A full stop after the
    // last model would stay attached to its name and make the comparison fail.
    const QStringList models = paragraphs[4].runs[0].mid(5).split(", ");
    QCOMPARE(models.size(), 36);
    QCOMPARE(models, cameraModels);

    // The last link ends the text: no full stop, not even a space.
    QCOMPARE(paragraphs[5].runs,
             (QStringList{"text:Remember to always check for updates at ", "link:" + update + "|" + update}));
}

void TestMainWindowForm::introductionTextIsShownAsFormattedRichText()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    auto *label = child<QLabel>("label");
    label->grab(); // lays the document out and loads its picture

    QVERIFY(label->openExternalLinks());
    QVERIFY(label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    // A label creates a text document only when it shows rich text or has to support text
    // interaction, so the result is tested before it is used.
    auto *document = label->findChild<QTextDocument *>();
    QVERIFY2(document, "the label does not show rich text");
    QCOMPARE(document->blockCount(), 6);

    QTextBlock block = document->begin();
    QTextImageFormat image;
    // A picture is a fragment of the text whose format is an image format. If there is none, the
    // format keeps its empty name and the next check fails.
    for (auto it = block.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isImageFormat())
            image = it.fragment().charFormat().toImageFormat();
    QCOMPARE(image.name(), QStringLiteral(":/velloran.ico"));
    // Without a width and a height in the markup the picture is drawn at its own size, which the
    // later checks take to be 64 by 64.
    QVERIFY(!image.hasProperty(QTextFormat::ImageWidth) && !image.hasProperty(QTextFormat::ImageHeight));
    // The document stores a picture as one placeholder character. A block of just this character
    // holds one object and no text besides it.
    QCOMPARE(block.text(), QString(QChar::ObjectReplacementCharacter));
    QVERIFY(!(block.blockFormat().alignment() & Qt::AlignJustify));

    // Decoding the ICO needs Qt's ico image plug-in; without it the picture stays empty.
    const QVariant picture = document->resource(QTextDocument::ImageResource, QUrl(image.name()));
    // A fresh QSize is invalid and equals no real size. If the resource is neither a pixmap nor an
    // image, the comparison below therefore fails instead of passing by chance.
    QSize pictureSize;
    if (picture.canConvert<QPixmap>() && !picture.value<QPixmap>().isNull())
        pictureSize = picture.value<QPixmap>().size();
    else if (picture.canConvert<QImage>())
        pictureSize = picture.value<QImage>().size();
    QCOMPARE(pictureSize, QSize(64, 64));
    QVERIFY(document->documentLayout()->blockBoundingRect(block).height() >= 64);

    QStringList bold;
    QStringList links;
    // Starts with the second block, because the picture's paragraph was checked above and is not
    // justified.
    for (block = block.next(); block.isValid(); block = block.next()) {
        // The mask keeps the horizontal part of the flags, so a vertical alignment in the same
        // value does not disturb the comparison.
        QCOMPARE(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignJustify);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor()) {
                QVERIFY(format.fontUnderline());
                QCOMPARE(format.foreground().color(), QColor(0, 0, 255));
                QCOMPARE(it.fragment().text(), format.anchorHref());
                links << format.anchorHref();
            } else {
                QVERIFY(!format.fontUnderline());
                // Tests for heavier than normal and not for one weight, since the markup asks for
                // 600, which is lighter than full bold.
                if (format.fontWeight() > QFont::Normal)
                    bold << it.fragment().text();
            }
        }
    }
    QCOMPARE(bold, (QStringList{"RAW (CR2", "CRW)", "Canon EOS", "JPG", "TIFF"}));
    QCOMPARE(links, (QStringList{weblinks::contactPage, weblinks::updatePage}));

    // No other label takes part in links.
    for (QLabel *other : m_window->findChildren<QLabel *>()) {
        if (other == label)
            continue;
        QVERIFY2(!other->openExternalLinks(), qPrintable(other->objectName()));
        // A label left on automatic format turns to rich text when its text looks like markup.
        // This keeps the other captions plain.
        QVERIFY2(!Qt::mightBeRichText(other->text()), qPrintable(other->objectName()));
    }
}

void TestMainWindowForm::windowStartsAt714x474WithoutBars()
{
    // The size is compared before and after showing. The layout's minimum size takes effect when
    // the window is shown and would enlarge it if the contents did not fit.
    QCOMPARE(m_window->size(), QSize(714, 474));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QCOMPARE(m_window->size(), QSize(714, 474));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Velloran"));
    QCOMPARE(m_window->windowState(), Qt::WindowNoState);
    QCOMPARE(m_window->centralWidget(), child<QWidget>("centralWidget"));
    // menuWidget only reports, while menuBar() and statusBar() create their bar on the first call
    // and would add the very thing that must be absent. The searches below avoid them for the same
    // reason.
    QVERIFY(!m_window->menuWidget());
    QVERIFY(m_window->findChildren<QMenuBar *>().isEmpty());
    QVERIFY(m_window->findChildren<QToolBar *>().isEmpty());
    QVERIFY(m_window->findChildren<QStatusBar *>().isEmpty());
    QVERIFY(m_window->acceptDrops());
}

void TestMainWindowForm::tabsStandOnTopInOrderWithIcons()
{
    auto *tabWidget = child<QTabWidget>("tabWidget");
    QCOMPARE(tabWidget->tabPosition(), QTabWidget::North);
    QCOMPARE(tabWidget->count(), 4);
    const QStringList titles = {"Help and Intro", "Add RAW Images", "Select Output Settings", "Convert"};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(tabWidget->tabText(i), titles[i]);
        QVERIFY(!tabWidget->tabIcon(i).isNull());
        // The files have 512 pixels a side and are scaled down to the icon size of the tabs, so an
        // icon that could not be loaded would not give 32 by 32.
        QCOMPARE(tabWidget->tabIcon(i).actualSize(tabWidget->iconSize()), QSize(32, 32));
    }
    QCOMPARE(tabWidget->iconSize(), QSize(32, 32));

    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const QTabBar *bar = tabWidget->tabBar();
    // The bar's geometry is relative to the tab widget, but the page sits inside the stack.
    // Mapping the page's corner brings both into one coordinate system; the window is shown first
    // so that the layout is done.
    QVERIFY(bar->geometry().bottom() < tabWidget->currentWidget()->mapTo(tabWidget, QPoint(0, 0)).y());
    for (int i = 1; i < 4; ++i)
        QVERIFY(bar->tabRect(i - 1).right() < bar->tabRect(i).left());
}

void TestMainWindowForm::initialState_data()
{
    QTest::addColumn<QString>("name");
    // Leaves out spacers, whose parent is empty, and layouts, whose parent begins with the marker.
    // What remains can be asked whether it is enabled.
    for (const FormObject &object : formObjects())
        if (object.parent != "" && !object.parent.startsWith("on "))
            QTest::newRow(qPrintable(object.name + " starts enabled, as the form sets it")) << object.name;
}

void TestMainWindowForm::initialState()
{
    QFETCH(QString, name);
    const FormObject &entry = *formObject(name);
    auto *widget = child<QWidget>(name);
    QVERIFY(widget);
    QVERIFY(widget->isEnabled());
    // Joins what the form sets with how the widget starts. For jpg_radio this gives checked and
    // autoExclusive, both true. Initial values go in last and win if a key occurs in both.
    QVariantMap state = entry.settings;
    // An icon is stored as a path and a tab icon is no property of the page, so neither can be
    // compared by reading a property. widgetTree checks them by their pixels.
    for (const char *notAProperty : {"icon", "tabIcon"})
        state.remove(notAProperty);
    for (auto it = entry.initial.cbegin(); it != entry.initial.cend(); ++it)
        state.insert(it.key(), it.value());
    for (auto it = state.cbegin(); it != state.cend(); ++it) {
        const QVariant actual = widget->property(it.key().toLatin1());
        QVERIFY2(actual.isValid(), qPrintable(it.key()));
        if (it.value().type() == QVariant::Int)
            QCOMPARE(actual.toInt(), it.value().toInt());
        else
            QCOMPARE(actual, it.value());
    }
}

void TestMainWindowForm::windowStartsOnTheHelpPageWithEveryWidgetEnabled()
{
    QCOMPARE(child<QTabWidget>("tabWidget")->currentWidget(), child<QWidget>("tab_4"));
    // The search covers all levels, so the inner parts of composite widgets are included as well
    // as the objects of the table.
    for (QWidget *widget : m_window->findChildren<QWidget *>())
        QVERIFY2(widget->isEnabled(), qPrintable(widget->objectName()));
}

void TestMainWindowForm::qualitySliderTakesWholeStepsFrom1To10Only()
{
    auto *slider = child<QSlider>("jpeg_quality_slider");
    // The range is 1 to 10, and the slider moves a value outside it to the nearer end: 0 becomes 1
    // and 11 becomes 10.
    slider->setValue(0);
    QCOMPARE(slider->value(), 1);
    slider->setValue(11);
    QCOMPARE(slider->value(), 10);
}

void TestMainWindowForm::radioButtonsAreExclusive()
{
    // The buttons stand on page 2. It has to be the current page before the clicks, because
    // widgets on a hidden page are not visible.
    child<QTabWidget>("tabWidget")->setCurrentIndex(2);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    auto *jpg = child<QRadioButton>("jpg_radio");
    auto *tif = child<QRadioButton>("tif_radio");

    // A radio button reacts to clicks on its indicator and caption only.
    const QPoint indicator(8, tif->height() / 2);
    QTest::mouseClick(tif, Qt::LeftButton, {}, indicator);
    QVERIFY(tif->isChecked());
    QVERIFY(!jpg->isChecked());
    // A second click on the checked button must leave it checked. An exclusive button is released
    // by choosing another one, so there is no state without a format.
    QTest::mouseClick(tif, Qt::LeftButton, {}, indicator);
    QVERIFY(tif->isChecked());
    QTest::mouseClick(jpg, Qt::LeftButton, {}, indicator);
    QVERIFY(jpg->isChecked());
    QVERIFY(!tif->isChecked());
}

void TestMainWindowForm::listItemsCannotBeEditedInPlace()
{
    auto *list = child<QListWidget>("files_list");
    child<QTabWidget>("tabWidget")->setCurrentIndex(1);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Even an item that allows editing is not opened for it.
    auto *item = new QListWidgetItem("C:/photos/IMG_0001.CR2", list);
    // New list items are not editable by default. The flag is added so that the list's own setting
    // is what prevents editing, and the test would notice if it were lost.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    const QPoint centre = list->visualItemRect(item).center();

    // Tries the usual ways into an editor in turn: double click, F2, typing and Return. Mouse
    // events go to the viewport, whose coordinates visualItemRect uses.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    QTest::keyClick(list, Qt::Key_F2);
    list->setFocus();
    QTest::keyClicks(list, "x");
    QTest::keyClick(list, Qt::Key_Return);
    // The standard editor for text is a line edit created inside the list, so finding none shows
    // that no editor was opened.
    QVERIFY(list->findChildren<QLineEdit *>().isEmpty());
    QCOMPARE(item->text(), QStringLiteral("C:/photos/IMG_0001.CR2"));
}

void TestMainWindowForm::listSelectsSeveralItemsWithCtrlAndShift()
{
    auto *list = child<QListWidget>("files_list");
    child<QTabWidget>("tabWidget")->setCurrentIndex(1);
    for (int i = 0; i < 6; ++i)
        list->addItem(QStringLiteral("/photos/IMG_%1.CR2").arg(i));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Clicks the middle of a row with the given keys held. The position is worked out at each
    // click, so it is right even if the list has scrolled.
    auto click = [list](int row, Qt::KeyboardModifiers modifiers) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers,
                          list->visualItemRect(list->item(row)).center());
    };
    auto selectedRows = [list] {
        QList<int> rows;
        for (const QModelIndex &index : list->selectionModel()->selectedIndexes())
            rows << index.row();
        // The selection model lists rows in the order of its ranges, which depends on the clicks.
        // Sorting makes the result comparable.
        std::sort(rows.begin(), rows.end());
        return rows;
    };

    // Each click builds on the one before. A plain click selects row 1 and sets the anchor, Shift
    // extends from there to row 3, Ctrl adds row 5 and then takes row 2 out again, and the last
    // plain click clears the rest.
    click(1, {});
    QCOMPARE(selectedRows(), QList<int>({1}));
    click(3, Qt::ShiftModifier);
    QCOMPARE(selectedRows(), QList<int>({1, 2, 3}));
    click(5, Qt::ControlModifier);
    QCOMPARE(selectedRows(), QList<int>({1, 2, 3, 5}));
    click(2, Qt::ControlModifier);
    QCOMPARE(selectedRows(), QList<int>({1, 3, 5}));
    click(0, {});
    QCOMPARE(selectedRows(), QList<int>({0}));
}

void TestMainWindowForm::logCannotBeTypedInto()
{
    auto *log = child<QPlainTextEdit>("log_plain");
    child<QTabWidget>("tabWidget")->setCurrentIndex(3);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Adds a line the way a program does, which a read-only log still accepts. The keys that
    // follow must not alter it, neither letters nor Backspace or Return.
    log->appendHtml("/out/IMG_0001.jpg created.");
    log->setFocus();
    QTest::keyClicks(log, "typed");
    QTest::keyClick(log, Qt::Key_Backspace);
    QTest::keyClick(log, Qt::Key_Return);
    QCOMPARE(log->toPlainText(), QStringLiteral("/out/IMG_0001.jpg created."));

    // Read-only still lets the mouse select the text, and the selection can be copied.
    QVERIFY(log->textInteractionFlags() & Qt::TextSelectableByMouse);
    QWidget *viewport = log->viewport();
    // A new cursor on the document stands at its start, so the rectangle marks the first line in
    // viewport coordinates and gives the height at which to drag.
    const QRect line = log->cursorRect(QTextCursor(log->document()));
    const QPoint from(1, line.center().y());
    // The drag ends near the right edge, beyond the end of the text. The cursor then snaps to the
    // end of the line and the whole line is selected.
    const QPoint to(viewport->width() - 2, line.center().y());
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    // The move event is built by hand because it must report the left button as held;
    // QTest::mouseMove has no argument for that. Without it the move would not extend the
    // selection.
    QMouseEvent drag(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &drag);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    QCOMPARE(log->textCursor().selectedText(), QStringLiteral("/out/IMG_0001.jpg created."));
    QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/out/IMG_0001.jpg created."));
}

void TestMainWindowForm::layoutFollowsResize()
{
    child<QTabWidget>("tabWidget")->setCurrentIndex(3);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    auto *tabWidget = child<QTabWidget>("tabWidget");
    auto *start = child<QPushButton>("start_btn");
    auto *page = child<QWidget>("tab_3");
    // Begins at the starting size, then grows and shrinks again, so the layout is followed in both
    // directions.
    for (const QSize &size : {QSize(714, 474), QSize(1100, 700), QSize(800, 500)}) {
        m_window->resize(size);
        // The window system may apply a new size later, so the comparison is repeated for a while.
        // The layout of the contents follows in turn and is awaited the same way.
        QTRY_COMPARE(m_window->size(), size);
        // The margin of 11 applies on each side. At 714 by 474 the tab widget therefore measures
        // 692 by 452 and starts at 11, 11.
        QTRY_COMPARE(tabWidget->geometry(), m_window->centralWidget()->rect().adjusted(11, 11, -11, -11));
        // The two expanding spacers beside the button take up all spare width, so the button stays
        // as wide as it asks to be and remains in the middle.
        QCOMPARE(start->width(), start->sizeHint().width());
        // One pixel of difference is allowed, because an odd remainder cannot be shared equally
        // between the two sides.
        QVERIFY(qAbs(start->geometry().center().x() - page->rect().center().x()) <= 1);
    }
}

void TestMainWindowForm::resourcePathsResolve_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("kind");   // "alpha" or "palette"

    QTest::newRow("the introduction picture is a 64 pixel icon file")
        << ":/velloran.ico" << QByteArray("ico") << QSize(64, 64) << "alpha";
    // No widget setting or text of the form refers to these three files. They are listed so that
    // their removal or a change of their size is noticed.
    const QList<QPair<const char *, QSize>> appIcons = {
        {":/velloran32.png", {32, 32}}, {":/velloran100.png", {100, 100}}, {":/velloran512.png", {512, 512}}};
    for (const auto &icon : appIcons)
        QTest::newRow(qPrintable(QStringLiteral("unreferenced %1 resolves").arg(icon.first)))
            << icon.first << QByteArray("png") << icon.second << "alpha";
    // The second value tells how the PNG stores its colours, which decides the image format that
    // the test expects after decoding.
    const QList<QPair<const char *, const char *>> pictograms = {
        {":/boy.png", "alpha"}, {":/flowers.png", "alpha"}, {":/info.png", "alpha"},
        {":/add.png", "palette"}, {":/plus.png", "palette"}, {":/broom.png", "alpha"},
        {":/eraser.png", "palette"}, {":/controls.png", "alpha"},
        {":/magnifying-glass.png", "alpha"}, {":/tick.png", "alpha"}, {":/play-button.png", "alpha"}};
    for (const auto &pictogram : pictograms)
        QTest::newRow(qPrintable(QStringLiteral("%1 is a 512 pixel PNG").arg(pictogram.first)))
            << pictogram.first << QByteArray("png") << QSize(512, 512) << pictogram.second;
}

void TestMainWindowForm::resourcePathsResolve()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);
    QFETCH(QString, kind);

    QVERIFY(QFile::exists(path));
    QImageReader reader(path);
    QCOMPARE(reader.format(), format);
    // An icon file can hold several images, and the reader would then show just one of them. The
    // count makes sure that the size checked below is the only one.
    if (format == "ico")
        QCOMPARE(reader.imageCount(), 1);
    QCOMPARE(reader.size(), size);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    QVERIFY(image.hasAlphaChannel());
    if (kind == "palette") {
        // Qt decodes a PNG with a palette to one byte per pixel. Transparency then lies in the
        // colour table, which is why the alpha check above holds for it as well.
        QCOMPARE(image.format(), QImage::Format_Indexed8);
    } else if (format == "ico") {
        QCOMPARE(image.depth(), 32);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file begins with a header of 6 bytes, followed by an entry of 16 bytes for each
        // image. 22 bytes cover the header and the first entry.
        const QByteArray header = file.read(22);
        QCOMPARE(header.size(), 22);
        // Puts a 16 bit number together from two bytes, the lower one first, so the bytes 32 and 0
        // give 32. The casts keep bytes above 127 from turning negative.
        auto word = [&header](int at) { return quint8(header[at]) | quint8(header[at + 1]) << 8; };
        QCOMPARE(word(2), 1);   // an icon, not a cursor
        QCOMPARE(word(4), 1);   // one image
        QCOMPARE(word(6 + 6), 32); // bits per pixel of that image
    } else {
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        QCOMPARE(image.depth(), 32);
    }

    // rcc compresses the icon file and keeps the PNG files as they are.
    const QResource resource(path);
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(),
             format == "ico" ? QResource::ZlibCompression : QResource::NoCompression);
}

void TestMainWindowForm::resourceCollectionHoldsExactlyTheFifteenFiles()
{
    // The filter keeps plain files and so leaves out directories in the resource root, which
    // libraries may add. Names are compared character by character, so velloran100.png comes
    // before velloran32.png in the expected list.
    QStringList files = QDir(":/").entryList(QDir::Files, QDir::Name);
    const QStringList expected = {"add.png", "boy.png", "broom.png", "controls.png", "eraser.png",
                                  "flowers.png", "info.png", "magnifying-glass.png", "play-button.png",
                                  "plus.png", "tick.png", "velloran.ico", "velloran100.png",
                                  "velloran32.png", "velloran512.png"};
    QCOMPARE(files, expected);
}

QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
