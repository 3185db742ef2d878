// The window's update overlay: prompt texts, what each button does in each
// state, the download's states on a loopback host, the blur, the card's
// layout, and an offer that arrives while the lyric build holds the overlay.
#include "UiFixture.h"
#include "SettingsStore.h"

#include "LoopbackHttpServer.h"
#include "ZipFixtures.h"

#include "Launcher.h"
#include "ReleaseHost.h"
#include "UpdateCheck.h"
#include "UpdateDownload.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString latestPath = "/repos/brennick/tavrin-audio-player/releases/latest";

// Each call looks the widget up by its object name, so these strings must stay equal to the names
// the window sets.
QWidget* overlay(MainWindow& w) { return w.findChild<QWidget*>("updateOverlay"); }
QLabel* label(MainWindow& w) { return w.findChild<QLabel*>("updateOverlayLabel"); }
QLabel* notesLabel(MainWindow& w) { return w.findChild<QLabel*>("updateReleaseNotesLabel"); }
QScrollArea* notesArea(MainWindow& w) { return w.findChild<QScrollArea*>("updateReleaseNotesScroll"); }

// The overlay at a glance: the label, then each button as
// "text|enabled|shown|tooltip", then whether the progress bar shows.
QStringList overlayState(MainWindow& w)
{
    // isHidden() tells whether the widget itself was hidden. isVisible() would not do, because it
    // is false for every child of a window that is not shown, and most tests here do not show
    // theirs.
    if (overlay(w)->isHidden())
        return {"hidden"};
    // The order is fixed and the tests slice by it: entry 0 is the label, 1 to 4 are the buttons,
    // 5 is the progress bar. So mid(1, 2) gives the first two buttons.
    QStringList state{label(w)->text()};
    for (QPushButton* button : MainWindowTestAccess::updateButtons(w))
        state << QStringLiteral("%1|%2|%3|%4")
                     .arg(button->text())
                     .arg(int(button->isEnabled()))
                     .arg(int(!button->isHidden()))
                     .arg(button->toolTip());
    state << (MainWindowTestAccess::updateProgress(w)->isHidden() ? "no progress" : "progress");
    return state;
}

// Each pair is an asset's name and its download address; an empty address makes an asset that is
// listed but cannot be fetched. The release notes are fixed.
QByteArray releaseJson(const QString& tag, const QList<QPair<QString, QString>>& assets)
{
    QJsonArray list;
    for (const auto& asset : assets)
        list.append(QJsonObject{{"name", asset.first}, {"browser_download_url", asset.second}});
    return QJsonDocument(QJsonObject{{"tag_name", tag}, {"body", "notes"}, {"assets", list}}).toJson();
}

} // namespace

class MainWindowUpdatesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // 300 ms keeps the stalled downloads short. The failure text expected in buttonTable_data,
        // "no data for 0.3 seconds", follows from this value, so the two change together.
        UpdateDownload::setStallTimeoutMs(300);
    }
    void cleanupTestCase()
    {
        UpdateDownload::setStallTimeoutMs(0);
        // scriptThatDoesNotStart clears its starter itself, but a failed check returns from a test
        // at once and would skip that line, so it is cleared again here.
        setDetachedStarter({});
    }

    void promptTexts_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("shownNotes"); // empty: the notes area is hidden

        QTest::newRow("tag and notes") << " v2.5.0 " << "fixed it" << "version v2.5.0 is available; install it now?"
                                       << "release notes:\n\nfixed it";
        QTest::newRow("blank tag") << "   " << "" << "a newer version is available; install it now?" << "";
        // Line ends are made uniform: CRLF and a lone CR each become one LF, and blank space at
        // both ends is cut off. The em dash turns into "-", while the en dash (U+2013) stays.
        QTest::newRow("crlf and em dash")
            << "2.6" << QString::fromUtf8("  one \u2014 two\r\nthree\rfour \u2013 five\r\n\r\n")
            << "version 2.6 is available; install it now?"
            << QString::fromUtf8("release notes:\n\none - two\nthree\nfour \u2013 five");
        QTest::newRow("blank notes") << "2.6" << " \r\n " << "version 2.6 is available; install it now?" << "";
    }
    void promptTexts()
    {
        QFETCH(QString, tag);
        QFETCH(QString, notes);
        QFETCH(QString, question);
        QFETCH(QString, shownNotes);
        UiFixture f;
        MainWindow& w = f.makeWindow();
        // After the tag come the name and address of the base package, the same pair for base +
        // ml, and then the notes. With both pairs empty there is nothing to install.
        MainWindowTestAccess::showUpdatePrompt(w, tag, "", "", "", "", notes);
        QCOMPARE(label(w)->text(), question);
        QCOMPARE(notesLabel(w)->text(), shownNotes);
        QCOMPARE(notesArea(w)->isHidden(), shownNotes.isEmpty());
        QVERIFY(!overlay(w)->isHidden());
        // No package: "yes" is disabled and says why.
        QCOMPARE(overlayState(w).mid(1, 2),
                 (QStringList{"yes|0|1|no release zip was found", "no|1|1|"}));
    }

    // What the buttons do, state by state. Clicks are button numbers (0 is
    // "yes"/"base"); a negative number waits for the download to fail.
    void buttonTable_data()
    {
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("storedTag");

        const QString heuristic = "use heuristic|1|0|";
        const QStringList prompt{"version v2.5.0 is available; install it now?", "yes|1|1|", "no|1|1|",
                                 "ask again next time|1|1|", heuristic, "no progress"};
        // The same buttons carry new texts here: "yes" becomes "base", "no" becomes "base + ml"
        // and "ask again next time" becomes "cancel", so click 2 means "cancel" in this state.
        // Only the base package gets an address in this test, which is why the second button is
        // disabled.
        const QStringList packagePrompt{"which version do you want to install?", "base|1|1|",
                                        "base + ml|0|1|" + updateAssetName(true) + " was not found", "cancel|1|1|",
                                        heuristic, "no progress"};
        const QStringList downloading{"downloading " + updateAssetName(false) + " ...", "yes|0|1|", "no|0|1|",
                                      "ask again next time|0|1|", heuristic, "progress"};
        // After a failure "yes" stays disabled, which leaves "no" and "ask again next time" as the
        // ways out.
        const QStringList failed{"update download failed: no data for 0.3 seconds", "yes|0|1|", "no|1|1|",
                                 "ask again next time|1|1|", heuristic, "no progress"};
        QTest::newRow("prompt") << QList<int>{} << prompt << "";
        QTest::newRow("yes: package prompt") << QList<int>{0} << packagePrompt << "";
        QTest::newRow("package prompt: cancel") << QList<int>{0, 2} << QStringList{"hidden"} << "";
        QTest::newRow("no stores the tag") << QList<int>{1} << QStringList{"hidden"} << "v2.5.0";
        QTest::newRow("ask again stores nothing") << QList<int>{2} << QStringList{"hidden"} << "";
        QTest::newRow("base: downloading") << QList<int>{0, 0} << downloading << "";
        QTest::newRow("download failed") << QList<int>{0, 0, -1} << failed << "";
        // Step by step: 0 is "yes" and opens the package prompt, 0 is now "base" and starts the
        // download, -1 waits for the stall, and 1 is "no" again and stores the tag.
        QTest::newRow("failed, then no stores the tag") << QList<int>{0, 0, -1, 1} << QStringList{"hidden"} << "v2.5.0";
        QTest::newRow("failed, then ask again") << QList<int>{0, 0, -1, 2} << QStringList{"hidden"} << "";
    }
    void buttonTable()
    {
        QFETCH(QList<int>, clicks);
        QFETCH(QStringList, expected);
        QFETCH(QString, storedTag);
        LoopbackHttpServer server;
        LoopbackHttpServer::Response stalling;
        stalling.body = QByteArray(20000, 'p');
        // The server sends 100 of the 20000 bytes and then goes quiet, so the download can neither
        // finish nor fail until the stall timeout ends it.
        stalling.stall = LoopbackHttpServer::Stall::MidBody;
        stalling.stallAfterBytes = 100;
        server.setResponse("/b.zip", stalling);
        UiFixture f;
        MainWindow& w = f.makeWindow();
        MainWindowTestAccess::showUpdatePrompt(w, "v2.5.0", updateAssetName(false), server.url("/b.zip"), "", "", "");
        // The list is fetched once and used through all states, which relies on the window giving
        // its buttons new texts and not replacing them.
        const QList<QPushButton*> buttons = MainWindowTestAccess::updateButtons(w);
        for (int click : clicks) {
            if (click < 0)
                QTRY_VERIFY(label(w)->text().startsWith("update download failed: "));
            else
                buttons.at(click)->click();
        }
        // The test runs no event loop between the last click and this line, so the "base:
        // downloading" row sees the download before it can stall.
        QCOMPARE(overlayState(w), expected);
        // Pending settings have to be written out first, as the next line reads them through a
        // fresh QSettings.
        flushSettingsStore();
        QCOMPARE(QSettings().value("downloads/ignoredUpdateTag").toString(), storedTag);
        // Once hidden, the overlay must have "yes" enabled again, also after a failed download
        // that had disabled it.
        if (expected == QStringList{"hidden"})
            QCOMPARE(buttons.at(0)->isEnabled(), true);
    }

    // A question that wraps inside the centred card gets the height it
    // needs at the card's real width, not that of its preferred width.
    void wrappedLabelNotClipped()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        w.resize(1100, 700);
        w.show();
        MainWindowTestAccess::showUpdatePrompt(w, "v2.5.0", "", "", "", "", "");
        label(w)->setText("downloading tavrin-audio-player-linux.zip ...");
        MainWindowTestAccess::layoutUpdateOverlay(w);
        QTRY_VERIFY(label(w)->height() >= label(w)->heightForWidth(label(w)->width()));
        // Makes sure the text really needs more than two line heights at this width; a label on a
        // single line would pass the check above without any wrapping.
        QVERIFY(label(w)->heightForWidth(label(w)->width()) > QFontMetrics(label(w)->font()).height() * 2);
    }
    void packagePromptTooltips()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        MainWindowTestAccess::showUpdatePrompt(w, "v3", "", "", updateAssetName(true), "http://127.0.0.1:1/m.zip", "");
        MainWindowTestAccess::updateButtons(w).at(0)->click();
        QCOMPARE(overlayState(w).mid(1, 3),
                 (QStringList{"base|0|1|" + updateAssetName(false) + " was not found", "base + ml|1|1|",
                              "cancel|1|1|"}));
    }

    // The automatic check against a loopback host: the declined tag, the
    // newer release, the asset names.
    void check_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("offered");
        // The declined tag is stored as " 2.4.0" while the release is "v2.4.0": neither the space
        // nor the "v" may matter when they are compared.
        QTest::newRow("declined as 2.4.0") << "v2.4.0" << false;
        // This row and the next rest on the version the program has in the tests: 2.4.1 must be
        // newer than it and 2.3.0 must not.
        QTest::newRow("another release") << "2.4.1" << true;
        QTest::newRow("not newer") << "v2.3.0" << false;
    }
    void check()
    {
        QFETCH(QString, tag);
        QFETCH(bool, offered);
        LoopbackHttpServer server;
        setReleaseHostAddresses(server.baseUrl(), server.url("/page"));
        // The base asset is listed in upper case and still has to be recognised. The ml asset is
        // listed without an address and has to count as not found.
        server.setBody(latestPath,
                       releaseJson(tag, {{updateAssetName(false).toUpper(), server.url("/b.zip")},
                                         {updateAssetName(true), ""}}),
                       "application/json");
        UiFixture f;
        QSettings().setValue("downloads/ignoredUpdateTag", " 2.4.0");
        MainWindow& w = f.makeWindow();
        QSignalSpy replies(&MainWindowTestAccess::network(w), &QNetworkAccessManager::finished);
        MainWindowTestAccess::checkForUpdates(w); // off: nothing is asked
        f.settings.checkForUpdates = true;
        MainWindowTestAccess::checkForUpdates(w);
        // The manager reports the reply within the reply's own finished
        // signal, so the window has handled it once the spy has it.
        QVERIFY(replies.wait());
        // One request in all, although the check was called twice: the call with the setting off
        // sent nothing.
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().first().header("user-agent"), QByteArray("tavrin-audio-player"));
        if (offered) {
            QVERIFY(!overlay(w)->isHidden());
            MainWindowTestAccess::updateButtons(w).at(0)->click();
            // Only the base package had an address.
            QCOMPARE(overlayState(w).mid(1, 2).join(';'),
                     "base|1|1|;base + ml|0|1|" + updateAssetName(true) + " was not found");
        } else {
            QVERIFY(overlay(w)->isHidden());
        }
        setReleaseHostAddresses(QString(), QString());
    }

    // A downloaded package whose script cannot start: the window says so
    // and stays.
    void scriptThatDoesNotStart()
    {
        LoopbackHttpServer server;
        server.setBody("/b.zip", zipBytes({zipProgram("tavrin")}));
        QStringList started;
        // Takes the place of starting a process: it notes the program and its arguments in one
        // flat list and reports failure. It refers to the local list, so it has to be cleared
        // before the test returns.
        setDetachedStarter([&started](const QString& program, const QStringList& arguments, const QString&) {
            started << program << arguments;
            return false;
        });
        UiFixture f;
        MainWindow& w = f.makeWindow();
        MainWindowTestAccess::showUpdatePrompt(w, "v2.5.0", updateAssetName(false), server.url("/b.zip"), "", "", "");
        MainWindowTestAccess::updateButtons(w).at(0)->click();
        // The first click answers "yes"; the second presses the same button, which by then reads
        // "base" and starts the download.
        MainWindowTestAccess::updateButtons(w).at(0)->click();
        QTRY_COMPARE(label(w)->text(), QString("could not start update script"));
        setDetachedStarter({});
        // value() gives an empty string for a missing entry, so the check fails cleanly if the
        // starter was not called.
        QCOMPARE(started.value(0), QString("/bin/sh"));
        QVERIFY(started.value(1).endsWith("/cache/updates/apply-update.sh"));
        QCOMPARE(overlayState(w).mid(1, 3).join(';'), QString("yes|0|1|;no|1|1|;ask again next time|1|1|"));
    }

    void blurKeepsForeignEffects()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        QWidget* central = w.centralWidget();
        const QList<QWidget*> children = central->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        QWidget* foreign = nullptr;
        for (QWidget* child : children) {
            if (child != overlay(w) && child->objectName() != "fetchingOverlay" && !child->graphicsEffect()) {
                foreign = child;
                break;
            }
        }
        QVERIFY(foreign);
        auto* own = new QGraphicsOpacityEffect(foreign);
        // A widget holds one graphics effect, and setting another deletes the first. Blurring this
        // child would destroy its own effect, so the blur has to pass it by.
        foreign->setGraphicsEffect(own);

        MainWindowTestAccess::setUpdateBlur(w, true);
        MainWindowTestAccess::setUpdateBlur(w, true); // twice: still one blur each
        int blurred = 0;
        for (QWidget* child : children) {
            // The property marks the children that the window blurred, which tells its own blur
            // from a foreign effect.
            if (child->property("updateBlurEffect").toBool()) {
                QVERIFY(qobject_cast<QGraphicsBlurEffect*>(child->graphicsEffect()));
                QCOMPARE(qobject_cast<QGraphicsBlurEffect*>(child->graphicsEffect())->blurRadius(), 12.0);
                ++blurred;
            }
        }
        // Without this the loop above would pass even if nothing had been blurred.
        QVERIFY(blurred > 0);
        QVERIFY(!overlay(w)->graphicsEffect());
        QCOMPARE(foreign->graphicsEffect(), own);
        MainWindowTestAccess::setUpdateBlur(w, false);
        QCOMPARE(foreign->graphicsEffect(), own);
        for (QWidget* child : children)
            if (child != foreign)
                QVERIFY(!child->graphicsEffect());
    }

    void cardLayout_data()
    {
        QTest::addColumn<QSize>("area");
        QTest::addColumn<int>("cardWidth");
        QTest::addColumn<int>("notesHeight");
        // The card takes 88 % of the width, kept between 320 and 940: 200 gives 176, raised to
        // 320. The notes take 28 % of the height, kept between 80 and 260: 300 gives 84, 500 gives
        // 140, 2000 gives 560, cut to 260, and 100 gives 28, raised to 80.
        QTest::newRow("narrow: at least 320") << QSize(200, 300) << 320 << 84;
        QTest::newRow("middle: 88 %") << QSize(700, 500) << 616 << 140;
        QTest::newRow("wide: at most 940") << QSize(2400, 2000) << 940 << 260;
        QTest::newRow("low: notes at least 80") << QSize(700, 100) << 616 << 80;
    }
    void cardLayout()
    {
        QFETCH(QSize, area);
        QFETCH(int, cardWidth);
        QFETCH(int, notesHeight);
        UiFixture f;
        MainWindow& w = f.makeWindow();
        w.centralWidget()->resize(area);
        MainWindowTestAccess::layoutUpdateOverlay(w);
        QCOMPARE(overlay(w)->geometry(), QRect(QPoint(0, 0), area));
        QWidget* card = w.findChild<QWidget*>("updateCard");
        QCOMPARE(card->maximumWidth(), cardWidth);
        QCOMPARE(card->minimumWidth(), 320);
        // For the 616 px card this means 568 for the label and, below, 550 for the notes.
        QCOMPARE(label(w)->maximumWidth(), cardWidth - 48);
        QCOMPARE(notesArea(w)->maximumHeight(), notesHeight);
        QCOMPARE(notesLabel(w)->maximumWidth(), cardWidth - 66);
    }

    // A long question on a low window shrinks the title font down to 8 pt
    // and no further; a short one keeps the card's size.
    void titleFontFloor()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        QWidget* card = w.findChild<QWidget*>("updateCard");
        // pointSize() is -1 for a font set in pixels; 11 is then the expected starting size.
        const int start = card->font().pointSize() > 0 ? card->font().pointSize() : 11;
        QVERIFY(start > 8);
        // A space after every seven letters gives the text places to wrap: 600 letters make 85
        // groups with five left over.
        MainWindowTestAccess::showUpdatePrompt(w, QString(600, 'x').replace(QRegularExpression("(x{7})"), "\\1 "),
                                               "", "", "", "", "");
        w.centralWidget()->resize(400, 150);
        MainWindowTestAccess::layoutUpdateOverlay(w);
        QCOMPARE(label(w)->font().pointSize(), 8);

        // The second prompt uses the same window, so it also shows that the size shrunk for the
        // first one is not kept.
        MainWindowTestAccess::showUpdatePrompt(w, "v2", "", "", "", "", "");
        w.centralWidget()->resize(1000, 700);
        MainWindowTestAccess::layoutUpdateOverlay(w);
        QCOMPARE(label(w)->font().pointSize(), start);
    }

    // While the lyric prompt or build holds the overlay an offer waits; it
    // shows once the overlay is hidden, and the build keeps its state
    // meanwhile.
    void offerDuringLyricBuildWaits_data()
    {
        QTest::addColumn<QByteArray>("property");
        QTest::newRow("build running") << QByteArray("lyricsBuildRunning");
        QTest::newRow("build prompt") << QByteArray("lyricsBuildPrompt");
    }
    void offerDuringLyricBuildWaits()
    {
        QFETCH(QByteArray, property);
        UiFixture f;
        MainWindow& w = f.makeWindow();
        // Sets up the lyric step by hand: the property on the overlay is what makes an offer wait.
        overlay(w)->setProperty(property.constData(), true);
        label(w)->setText("building lyric timings");
        overlay(w)->show();
        MainWindowTestAccess::showUpdatePrompt(w, "v2.5.0", "", "", "", "", "notes");
        QCOMPARE(label(w)->text(), QString("building lyric timings"));
        QVERIFY(overlay(w)->property(property.constData()).toBool());
        QVERIFY(!overlay(w)->isHidden());

        MainWindowTestAccess::hideUpdateOverlay(w);
        // The waiting offer may need a turn of the event loop to come up, hence the retry. Its
        // notes must have been kept along with the tag.
        QTRY_COMPARE(label(w)->text(), QString("version v2.5.0 is available; install it now?"));
        QVERIFY(!overlay(w)->isHidden());
        QCOMPARE(notesLabel(w)->text(), QString("release notes:\n\nnotes"));
        // Shown once: hiding again leaves it hidden.
        MainWindowTestAccess::hideUpdateOverlay(w);
        // Lets anything queued by the hide run first, so that a hidden overlay really means no
        // second offer was waiting.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(overlay(w)->isHidden());
    }
};

QTEST_MAIN(MainWindowUpdatesTest)
#include "test_mainwindow_updates.moc"
