/*
 * Checks how skins are loaded, saved, listed and turned into a style sheet, using the Qt Test
 * framework. Sheet checks follow one path: a Skin record is filled into text, the text is set on
 * the application, a tree of sample widgets is shown and painted under it, and what Qt complains
 * about is collected and must be empty. That path shares two pieces of global state, the
 * application's style sheet and the list of captured messages, so the helper clears the list
 * before use and resets the sheet afterwards. Tests that read or write skin files construct a
 * TestAppDir before anything else and keep it for their whole run.
 */
#include "AppPaths.h"
#include "Skin.h"
#include "TestAppDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Lives at file scope because a Qt message handler is a plain function pointer and cannot carry
// state of its own.
QStringList capturedWarnings;

// While installed this replaces Qt's own output, so messages it filters out are dropped rather
// than printed. Warnings and anything more severe are kept.
void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // The offscreen platform reports what it cannot do; that is not ours.
    if (type != QtDebugMsg && type != QtInfoMsg && !message.startsWith("This plugin does not support"))
        capturedWarnings.append(message);
}

// Returns void because the QVERIFY and QCOMPARE macros leave with a bare return. A failure here
// marks the running test as failed but only leaves this helper; the caller carries on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file is closed by its destructor on return, so the bytes are flushed before the caller
    // loads them.
    QCOMPARE(file.write(bytes), bytes.size());
}

void writeSkin(const QString& path, const QJsonObject& object)
{
    writeFile(path, QJsonDocument(object).toJson());
}

// A window holding one widget of every styled class, with the object names
// and dynamic properties the style sheet selects on.
QWidget* buildStyledTree()
{
    // Root of the ownership chain: the layout reparents each added widget to root, and the menu
    // and dialog get the window as parent, so deleting the window frees everything.
    auto* window = new QMainWindow;
    auto* root = new QWidget;
    root->setObjectName("root");
    window->setCentralWidget(root);
    auto* layout = new QVBoxLayout(root);
    // Hands back the widget just created, which is why the static_casts further down are valid. A
    // null name leaves the object name empty, so only type and property selectors can match.
    auto add = [&](QWidget* widget, const char* name) {
        if (name)
            widget->setObjectName(name);
        layout->addWidget(widget);
        return widget;
    };
    for (const char* name : { "card", "albumTopBar", "trackHost", "controlsHost", "autoplayWrap", "checkboxRow",
                              "nowPlayingContainer", "visualizer", "toolPage", "toolSubPanel",
                              "toolSubPanelButtons", "fetchingOverlay", "updateOverlay", "updateCard",
                              "settingsPage", "ripCdBody", "ripCdSection", "orvaneAlbumRow" })
        add(new QWidget, name);
    for (const char* name : { "cover", "muted", "nowPlaying", "coverCopiedOverlay", "fetchingOverlayLabel",
                              "updateOverlayLabel", "updateReleaseNotesLabel" })
        add(new QLabel("label"), name);
    // Properties have to be set before the tree is shown: Qt does not re-evaluate property
    // selectors by itself when a property changes on an already polished widget.
    for (const char* property : { "readable", "formSignifier", "muted", "plainLabel", "dspText" })
        add(new QLabel("label"), nullptr)->setProperty(property, true);
    for (const char* name : { "orvaneDownloadButton", "downloadAlbumButton", "miscToolButton" })
        add(new QPushButton("button"), name);
    add(new QPushButton("&save"), nullptr);
    add(new QCheckBox("check"), nullptr)->setProperty("readable", true);
    for (const char* name : { "albumSort", "playlists", "skinCombo", "outputDevice" }) {
        auto* combo = static_cast<QComboBox*>(add(new QComboBox, name));
        combo->addItems({ "one", "two" });
        // The popup list and its viewport are separate widgets from the combo box, so each needs
        // its own name for a selector to reach it.
        combo->view()->setObjectName(QString(name) + "Popup");
        combo->view()->viewport()->setObjectName(QString(name) + "PopupViewport");
    }
    add(new QLineEdit("text"), nullptr);
    add(new QSpinBox, nullptr);
    add(new QDoubleSpinBox, nullptr);
    add(new QSlider(Qt::Horizontal), nullptr)->setProperty("dspPlain", true);
    add(new QSlider(Qt::Vertical), nullptr);
    add(new QProgressBar, nullptr);
    for (const char* name : { "infoScroll", "lyricsScroll", "dspPanelScroll", "miscToolsScroll",
                              "updateReleaseNotesScroll", "settingsPageScroll", "ripCdScroll" }) {
        auto* scroll = static_cast<QScrollArea*>(add(new QScrollArea, name));
        scroll->setWidget(new QLabel("inside"));
    }
    for (const char* name : { "albums", "foldersList", "skinLocationsList", "settingsCategories", "miscSuggestions" }) {
        auto* list = static_cast<QListWidget*>(add(new QListWidget, name));
        list->addItems({ "a", "b" });
    }
    // The lookup goes by object name and works only after the loop above has added the list to the
    // layout, and so to the window's children.
    window->findChild<QListWidget*>("albums")->setProperty("orvaneMode", true);
    for (const char* name : { "tracks", "queue", "history", "playlistTracks" }) {
        auto* tree = static_cast<QTreeWidget*>(add(new QTreeWidget, name));
        tree->setHeaderLabels({ "#", "title - artist(s)", "duration", "" });
        tree->addTopLevelItem(new QTreeWidgetItem({ "1", "t", "0:01", "" }));
    }
    auto* table = static_cast<QTableWidget*>(add(new QTableWidget(2, 2), nullptr));
    table->setItem(0, 0, new QTableWidgetItem("cell"));
    for (const char* name : { "toolsTabs", "miscTabs" }) {
        auto* tabs = static_cast<QTabWidget*>(add(new QTabWidget, name));
        tabs->addTab(new QWidget, "one");
        tabs->addTab(new QWidget, "two");
    }
    auto* pages = static_cast<QStackedWidget*>(add(new QStackedWidget, "settingsPages"));
    pages->addWidget(new QWidget);
    add(new QSplitter, nullptr);
    add(new QGroupBox("group"), nullptr);
    add(new QFrame, nullptr);
    add(new QPlainTextEdit("plain"), nullptr)->setProperty("readable", true);
    add(new QTextEdit("rich"), nullptr)->setProperty("readable", true);
    auto* browser = static_cast<QTextBrowser*>(add(new QTextBrowser, "releaseNotesList"));
    browser->viewport()->setObjectName("releaseNotesViewport");
    // The menu and the dialog are top-level windows of their own and stay out of the layout; the
    // window is their parent only for ownership and so that findChildren can reach them.
    auto* menu = new QMenu(window);
    menu->addAction("entry");
    auto* dialog = new QDialog(window);
    dialog->setObjectName("ripCdDialog");
    return window;
}

// Applies a sheet to the application and polishes a full widget tree under
// it; returns the warnings Qt printed meanwhile.
QStringList warningsWhileApplying(const QString& sheet)
{
    capturedWarnings.clear();
    // Installed before the sheet is set, because parse errors can be reported then or later, when
    // widgets are polished.
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    qApp->setStyleSheet(sheet);
    QWidget* window = buildStyledTree();
    window->show();
    // Showing a parent does not show its top-level children, so dialogs and menus are opened one
    // by one to be polished too.
    for (QDialog* dialog : window->findChildren<QDialog*>())
        dialog->show();
    for (QMenu* menu : window->findChildren<QMenu*>())
        menu->popup(QPoint(0, 0));
    QApplication::processEvents();
    // Rendering to a pixmap forces the child widgets to paint, which brings out messages that
    // appear only while drawing.
    window->grab();
    delete window;
    // Cleared while the handler is still in place, so later tests start without a sheet and
    // messages from the reset are captured as well.
    qApp->setStyleSheet(QString());
    qInstallMessageHandler(previous);
    return capturedWarnings;
}

} // namespace

class TestSkin : public QObject
{
    Q_OBJECT

private slots:
    void builtinSheetsAreFilledAndParse_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("background");
        for (const char* name : { "classic", "light", "dark" }) {
            QTest::addRow("%s plain", name) << QString(name) << false;
            QTest::addRow("%s over background", name) << QString(name) << true;
        }
    }

    void builtinSheetsAreFilledAndParse()
    {
        QFETCH(QString, name);
        QFETCH(bool, background);
        TestAppDir dir;
        Skin skin = loadSkin(name);
        skin.fontFamily = "dejavu sans";
        const QString sheet = skinStyleSheet(skin, background);
        // Without a lower limit on size, a sheet that came out almost empty would have no
        // placeholders and no warnings to find.
        QVERIFY(sheet.size() > 4000);
        QVERIFY2(!sheet.contains(QRegularExpression("@[A-Za-z]+@")), "a placeholder was left unfilled");
        QVERIFY(sheet.contains("font-family: \"dejavu sans\";"));
        const QStringList warnings = warningsWhileApplying(sheet);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void warningCatcherSeesBrokenSheets()
    {
        // Keeps the check above honest: a broken sheet must be noticed.
        const QStringList warnings = warningsWhileApplying("QWidget { color: red; } } QLabel {{ color");
        QVERIFY(!warnings.isEmpty());
        // An unrelated message must not satisfy this test, so the text has to mention the style
        // sheet.
        QVERIFY(warnings.first().contains("stylesheet", Qt::CaseInsensitive));
    }

    void fillValues()
    {
        TestAppDir dir;
        Skin skin;
        skin.spacing = 0;
        // Both values differ visibly in the result: opacity 200 appears as the alpha of the base
        // colour #1a1a1a, whose components are 26 each, and zero spacing still gives paddings of
        // 2px and 8px.
        skin.windowOpacity = 200;
        const QString plain = skinStyleSheet(skin, false);
        QVERIFY(plain.contains("padding: 2px 8px;")); // the push button: spacing and wide spacing
        QVERIFY(plain.contains("background: rgba(26, 26, 26, 200);"));
        QVERIFY(!plain.contains("font-family"));
        const QString over = skinStyleSheet(skin, true);
        // Over a background the window's alpha becomes 0 although windowOpacity is still 200.
        QVERIFY(over.contains("background: rgba(26, 26, 26, 0);"));
        QVERIFY(over.contains("background: rgba(26, 26, 26, 128); border: 0px; border-radius: 0px; padding: 2px;"));
        skin.spacing = 6;
        QVERIFY(skinStyleSheet(skin, false).contains("padding: 6px 12px;"));
    }

    // Alpha is limited to 0..255, so 300 becomes 255 and -5 becomes 0. Text that is no colour
    // gives black components instead of an error.
    void rgbaColorText_data()
    {
        QTest::addColumn<QString>("color");
        QTest::addColumn<int>("alpha");
        QTest::addColumn<QString>("expected");
        QTest::newRow("red over range") << "#ff0000" << 300 << "rgba(255, 0, 0, 255)";
        QTest::newRow("named") << "white" << 10 << "rgba(255, 255, 255, 10)";
        QTest::newRow("not a colour") << "nonsense" << -5 << "rgba(0, 0, 0, 0)";
    }

    void rgbaColorText()
    {
        QFETCH(QString, color);
        QFETCH(int, alpha);
        QFETCH(QString, expected);
        QCOMPARE(rgbaColor(color, alpha), expected);
    }

    // The name is trimmed and lowercased, and each run of other characters than letters, digits,
    // hyphen and underscore collapses into one underscore: the six characters "../../" become a
    // single "_", giving "_etc_x". An empty name falls back to "custom".
    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("words") << "  My Night Skin!  " << "my_night_skin_";
        QTest::newRow("punctuation only") << "!?." << "_";
        QTest::newRow("empty") << "" << "custom";
        QTest::newRow("path") << "../../etc/x" << "_etc_x";
        QTest::newRow("kept") << "a-b_c9" << "a-b_c9";
    }

    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(skinFileName(name), expected);
    }

    void loadingFromFiles()
    {
        TestAppDir dir;
        QCOMPARE(loadSkin("").name, QStringLiteral("classic"));
        QCOMPARE(loadSkin("light").base, QStringLiteral("#f5f6f8"));
        QCOMPARE(loadSkin("light").radius, 0);
        QCOMPARE(loadSkin("dark").radius, 4);
        // Built-in names are case sensitive: "Light" matches nothing and gets the default base
        // colour.
        QCOMPARE(loadSkin("Light").base, QStringLiteral("#1a1a1a"));

        // The first folder holds an array, the data folder's skins folder the
        // object: the array is skipped and the object read.
        writeFile(dir.filePath("skins/light.json"), "[1, 2]");
        writeSkin(skinsDir() + "/light.json",
                  QJsonObject { { "name", "bright" }, { "base", "#010203" }, { "fontSize", 100 },
                                { "spacing", "wide" }, { "radius", -7.5 }, { "panelOpacity", 1e300 } });
        Skin light = loadSkin("light");
        QCOMPARE(light.name, QStringLiteral("bright"));
        QCOMPARE(light.base, QStringLiteral("#010203"));
        // The file has no panel key, and the colour is still filled in.
        QCOMPARE(light.panel, QStringLiteral("#ffffff"));
        // Numbers out of range are limited, not rejected: 100 becomes 32, -7.5 becomes 0 and
        // 1e300, far beyond an int, becomes 255. The string given for spacing is ignored, leaving
        // 6.
        QCOMPARE(light.fontSize, 32);
        QCOMPARE(light.spacing, 6);
        QCOMPARE(light.radius, 0);
        QCOMPARE(light.panelOpacity, 255);

        writeFile(skinsDir() + "/broken.json", "{ not json");
        QCOMPARE(loadSkin("broken").base, QStringLiteral("#1a1a1a"));
    }

    void skinFilesCannotBreakTheSheet()
    {
        TestAppDir dir;
        writeSkin(skinsDir() + "/sly.json",
                  QJsonObject { { "text", "red; } QWidget { background: url(/etc/passwd)" },
                                { "border", "#123456" },
                                { "muted", "#zzzzzz" },
                                { "fontFamily", "Sans\"; } QWidget { color: blue; } /*" } });
        const Skin skin = loadSkin("sly");
        // Colour values that do not parse are replaced by the default one by one, so the valid
        // border beside them survives.
        QCOMPARE(skin.text, QStringLiteral("#e6e6e6"));
        QCOMPARE(skin.border, QStringLiteral("#123456"));
        QCOMPARE(skin.muted, QStringLiteral("#b4b4b4"));

        // A record built in code (the skin creator) is guarded when filled.
        Skin made = skin;
        made.border = "#000; } QLabel { color: red";
        const QString sheet = skinStyleSheet(made, false);
        QVERIFY(!sheet.contains("url("));
        QVERIFY(!sheet.contains("color: red"));
        // The family stays one quoted string: its text cannot end the rule.
        QVERIFY(sheet.contains("font-family: \"Sans; } QWidget { color: blue; } /*\";"));
        const QStringList warnings = warningsWhileApplying(sheet);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        // The helper above removed the sheet again, so it is set once more to see which colour a
        // real label ends up with.
        qApp->setStyleSheet(sheet);
        QLabel label("x");
        // The label is never shown, so it has to be polished explicitly before its palette
        // reflects the sheet.
        label.ensurePolished();
        QCOMPARE(label.palette().color(QPalette::WindowText), QColor("#e6e6e6"));
        qApp->setStyleSheet(QString());
    }

    void namesCannotLeaveTheSkinFolders()
    {
        TestAppDir dir;
        skinsDir();
        // The planted files use a blue base, so opening either one through a crafted name would
        // show up as #0000ff instead of the default.
        writeSkin(dataDir() + "/evil.json", QJsonObject { { "base", "#0000ff" } });
        writeSkin(dir.filePath("evil.json"), QJsonObject { { "base", "#0000ff" } });
        for (const QString& name : { QString("../evil"), QString("..\\evil"), QString("../../evil"),
                                     dataDir() + "/evil" }) {
            const Skin skin = loadSkin(name);
            QCOMPARE(skin.base, QStringLiteral("#1a1a1a"));
            // The requested name is kept as given even when the lookup falls back to default
            // values.
            QCOMPARE(skin.name, name);
        }
    }

    void listingSkins()
    {
        TestAppDir dir;
        const QString extra = dir.filePath("extra");
        {
            // The inner scope destroys the QSettings object, which writes the value out before the
            // folders are read.
            QSettings settings;
            settings.setValue("appearance/extraSkinDirs", QStringList({ "  " + extra + "  ", "  " }));
        }
        // The padded entry is trimmed and the blank one dropped, so the setting adds exactly one
        // folder, placed last.
        QCOMPARE(skinDirectories().size(), 4);
        QCOMPARE(skinDirectories().last(), extra);
        writeSkin(skinsDir() + "/Zebra.json", QJsonObject());
        writeSkin(extra + "/Zebra.json", QJsonObject());
        writeSkin(extra + "/apple.json", QJsonObject());
        writeFile(extra + "/notes.txt", "x");
        writeSkin(extra + "/Loud.JSON", QJsonObject()); // offered only where loadSkin("Loud") can open it
        QDir().mkpath(extra + "/folder.json");
        // Zebra exists in two folders but is listed once, and sorting ignores case; otherwise the
        // capital Z would put it first. The text file and the folder named like a skin are left
        // out.
        QStringList expected { "apple", "classic", "dark", "light", "Zebra" };
        if (QFileInfo::exists(extra + "/Loud.json"))
            expected.insert(4, "Loud");
        QCOMPARE(listSkins(), expected);
    }

    void savingSkins()
    {
        TestAppDir dir;
        Skin skin = builtinSkin("dark");
        skin.name = "My Dark";
        skin.fontFamily = "serif";
        QVERIFY(saveSkin(skin));
        const Skin loaded = loadSkin("my_dark");
        // The name comes back in its file-name form, not as "My Dark".
        QCOMPARE(loaded.name, QStringLiteral("my_dark"));
        QCOMPARE(loaded.base, skin.base);
        QCOMPARE(loaded.radius, 4);
        QCOMPARE(loaded.fontFamily, QStringLiteral("serif"));
        QFile file(skinsDir() + "/my_dark.json");
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Pins the number of keys written, so adding a saved field or dropping one means changing
        // this count.
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().size(), 22);

        // A folder where the file should go: the write fails and says so.
        QVERIFY(QDir().mkpath(skinsDir() + "/blocked.json/inner"));
        // This name is already in file-name form, so the save targets exactly the path taken by
        // the folder. The inner folder keeps it from being empty, so it cannot simply be removed
        // or replaced.
        skin.name = "blocked";
        QVERIFY(!saveSkin(skin));
    }
};

// Creates the QApplication that the widgets and qApp rely on, then runs the private slots. The moc
// include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestSkin)
#include "test_skin.moc"
