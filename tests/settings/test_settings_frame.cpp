// The settings dialog's frame: quiet construction, the two rows that open a
// dialog instead of a page, the untouched round trip, list heights, rescan.
#include "SettingsTestSupport.h"
#include "TestAppDir.h"

#include <QLayout>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QScreen>
#include <QtTest>

#include <memory>

using A = SettingsDialogTestAccess;

namespace {

// Every key the record writes, as the store reads it back.
QMap<QString, QVariant> storedKeys(const AppSettings& record)
{
    {
        // The inner scope ends this store before the record is saved. Clearing first keeps keys
        // left by an earlier call out of the map. It wipes the application's settings, and both
        // tests that get here create a TestAppDir beforehand.
        QSettings store;
        store.clear();
    }
    record.save();
    QSettings store;
    QMap<QString, QVariant> keys;
    const QStringList names = store.allKeys();
    for (const QString& key : names)
        keys.insert(key, store.value(key));
    return keys;
}

// Compares through the saved keys, so a field added to save() is covered without a change here. A
// failing check returns from this helper but not from the test that called it, which is why the
// callers make it their last statement.
void compareRecords(const AppSettings& actual, const AppSettings& expected)
{
    const QMap<QString, QVariant> a = storedKeys(actual);
    const QMap<QString, QVariant> e = storedKeys(expected);
    // Comes before the loop, which walks the expected keys alone and would miss a surplus key in
    // the actual record.
    QCOMPARE(a.keys(), e.keys());
    for (auto it = e.constBegin(); it != e.constEnd(); ++it)
        QVERIFY2(a.value(it.key()) == it.value(), qPrintable(it.key()));
    QVERIFY(actual.dsp == expected.dsp);
}

// A record where every field differs from its default and lies inside the
// range its widget accepts; the DSP values lie off the panel's grid.
AppSettings unusualSettings()
{
    AppSettings s;
    // Deliberately not in alphabetical order, so a dialog that sorted the folders would fail the
    // round trip.
    s.folders = {QStringLiteral("/music/b"), QStringLiteral("/music/a")};
    s.autoplay = false;
    s.volume = 0.37;
    s.coverSize = 200;
    s.showTrackNumbers = false;
    s.showTrackArtists = false;
    s.showTrackHeader = false;
    // Already in the order the dialog writes, artist before album before track. The reverse order
    // would come back rearranged and fail the untouched round trip.
    s.trackFormat = {QStringLiteral("artist"), QStringLiteral("album")};
    s.showCoverWindow = false;
    s.showVisualizer = false;
    s.showAlbumCovers = false;
    s.albumCoverSize = 64;
    s.fillBackground = false;
    s.restore = false;
    s.preferPauseOverPlay = true;
    s.scanOnStart = false;
    s.gaplessQueue = false;
    s.watchMountedVolumes = false;
    s.showPlaybackErrors = false;
    s.includeIncompleteMetadata = true;
    s.extendedSearch = true;
    s.orvaneCoverCache = false;
    s.location = QStringLiteral("/downloads");
    s.checkForUpdates = false;
    s.richPresence = false;
    s.lyricsUseMl = false;
    s.visualizerRefreshMs = 50;
    // One decimal, because the dialog rounds this value to tenths. Something like 2.26 would come
    // back as 2.3.
    s.visualizerSlopeDbPerOctave = -3.5;
    s.visualizerFactor = 2.25;
    s.visualizerWeighting = QStringLiteral("bass");
    s.progressBarRefreshMs = 100;
    s.gpuAnimatedBackground = false;
    s.saveMode = false;
    s.savedInterfaceMode = QStringLiteral("lowend");
    // One of the names the device lister returns in initTestCase.
    s.outputDeviceName = QStringLiteral("Speakers");
    s.outputSampleRate = 44100;
    s.outputChannels = 6;
    s.drivePollIntervalMs = 5000;
    s.rescanDebounceMs = 1200;
    s.skin = QStringLiteral("dark");
    s.albumSortMode = QStringLiteral("release date");
    s.backgroundImage = QStringLiteral("/pictures/b.png");
    s.extraSkinDirs = {QStringLiteral("/skins/one")};
    s.username = QStringLiteral("listener");
    s.sessionKey = QStringLiteral("0123456789abcdef");
    s.dsp.enabled = true;
    s.dsp.preamp = -3.57;
    s.dsp.stereoWidth = 0.29;
    // Below the panel's minimum of 2000, and the equaliser below has three bands with one at 40
    // dB. They survive because an untouched dialog returns the stored DSP block, not the panel's
    // reading of it.
    s.dsp.highCut = 1000.0;
    s.dsp.eq = {1.25, -2.0, 40.0};
    return s;
}

} // namespace

class SettingsFrameTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        keepReleaseNotesLocal();
        setOutputDeviceLister([] { return QStringList{QStringLiteral("Speakers"), QStringLiteral("Headphones")}; });
    }

    void opensOnTheLibraryPageWithoutSignals()
    {
        TestAppDir app;
        SettingsDialog dialog(unusualSettings(), nullptr);
        // Held through pointers because a QSignalSpy is a QObject and cannot be copied or moved
        // into a vector.
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        const QMetaObject* meta = dialog.metaObject();
        // Starting at methodOffset limits the search to what the dialog's own class declares and
        // leaves out the signals inherited from QDialog and QWidget.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                spies.push_back(std::make_unique<QSignalSpy>(&dialog, meta->method(i)));
        }
        // Guards the loop below against passing with no spies. Adding or removing a signal on the
        // dialog means changing this number.
        QCOMPARE(int(spies.size()), 10);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Lets queued work run first, so that a late emission is still counted.
        QCoreApplication::processEvents();
        for (const auto& spy : spies)
            QCOMPARE(spy->count(), 0);
        QCOMPARE(A::categories(dialog)->currentRow(), 0);
        QCOMPARE(A::pages(dialog)->currentIndex(), 0);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("settings"));
        QCOMPARE(A::categories(dialog)->item(3)->text(), QStringLiteral("dsp \u2197"));
        QCOMPARE(A::categories(dialog)->item(5)->text(), QStringLiteral("skin creator \u2197"));
    }

    // The rows that use the key start directly above their arrow row, since a single Down press
    // has to reach it. The click rows can start anywhere else.
    void arrowRowsOpenTheirDialogAndRestoreTheRow_data()
    {
        QTest::addColumn<int>("startRow");
        QTest::addColumn<int>("arrowRow");
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<QString>("title");
        QTest::newRow("dsp by click from appearance") << 1 << 3 << false << QStringLiteral("dsp");
        QTest::newRow("dsp by down from playback") << 2 << 3 << true << QStringLiteral("dsp");
        QTest::newRow("skin creator by click from library") << 0 << 5 << false << QStringLiteral("skin creator");
        QTest::newRow("skin creator by down from integration") << 4 << 5 << true << QStringLiteral("skin creator");
    }

    void arrowRowsOpenTheirDialogAndRestoreTheRow()
    {
        QFETCH(int, startRow);
        QFETCH(int, arrowRow);
        QFETCH(bool, byKey);
        QFETCH(QString, title);
        TestAppDir app;
        SettingsDialog dialog(AppSettings(), nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QListWidget* list = A::categories(dialog);
        list->setCurrentRow(startRow);
        QCOMPARE(A::pages(dialog)->currentIndex(), startRow);
        // Attached after the starting row is set, so that move is not part of the count.
        QSignalSpy rowChanges(list, &QListWidget::currentRowChanged);

        QStringList opened;
        ModalAnswerer robot([&](QWidget* w) {
            opened << w->windowTitle();
            // Rejecting is queued so that the dialog's opening can finish before it is closed.
            QTimer::singleShot(0, w, [w] { static_cast<QDialog*>(w)->reject(); });
        });
        if (byKey) {
            list->setFocus();
            QTest::keyClick(list, Qt::Key_Down);
        } else {
            // visualItemRect gives viewport coordinates, so the click goes to the viewport and not
            // to the list, whose frame would shift it.
            const QRect rect = list->visualItemRect(list->item(arrowRow));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        }
        // Comparing the whole list also fails if the dialog opened twice.
        QCOMPARE(opened, QStringList{title});
        QCOMPARE(list->currentRow(), startRow);
        QCOMPARE(A::pages(dialog)->currentIndex(), startRow);
        // The row moved to the arrow and back, but only the first move was
        // handled: the return happens with the list's signals blocked.
        QCOMPARE(rowChanges.count(), 1);
        QVERIFY(A::creatorText(dialog).isEmpty());
        // The highlight follows the page too, once the click has finished.
        QTRY_COMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(startRow)});
        // Checked again because restoring the highlight happens later and must neither move the
        // current row nor emit another change.
        QCOMPARE(list->currentRow(), startRow);
        QCOMPARE(rowChanges.count(), 1);
    }

    void untouchedRoundTripGivesTheCopyBack()
    {
        TestAppDir app;
        const AppSettings original = unusualSettings();
        SettingsDialog dialog(original, nullptr);
        compareRecords(dialog.settings(), original);
    }

    // The rows carry a name only; the test body builds the stored and expected records for each.
    void untouchedRoundTripNormalises_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("track format order and foreign words") << "trackFormat";
        QTest::newRow("device spelled default") << "device";
        QTest::newRow("out-of-range sizes") << "sizes";
        QTest::newRow("unknown weighting") << "weighting";
        QTest::newRow("texts with blanks") << "blanks";
    }

    void untouchedRoundTripNormalises()
    {
        QFETCH(QString, field);
        TestAppDir app;
        // Both records start from the defaults, and a branch sets only what matters. Where
        // expected is left alone, as for the device DEFAULT and the weighting A, the stored value
        // has to fall back to the default.
        AppSettings stored;
        AppSettings expected;
        if (field == QLatin1String("trackFormat")) {
            // "Cover" is not a known word here and is dropped, and the other three come back as
            // artist, album, track.
            stored.trackFormat = {QStringLiteral("track"), QStringLiteral("Cover"), QStringLiteral("album"),
                                  QStringLiteral("artist")};
            expected.trackFormat = {QStringLiteral("artist"), QStringLiteral("album"), QStringLiteral("track")};
        } else if (field == QLatin1String("device")) {
            stored.outputDeviceName = QStringLiteral("DEFAULT");
        } else if (field == QLatin1String("sizes")) {
            // Most of these are pulled to the nearest limit, such as 40 up to 48 and 200 down to
            // 96. The slope is different: 2.26 is in range and is rounded to 2.3.
            stored.coverSize = 40;
            expected.coverSize = 48;
            stored.albumCoverSize = 200;
            expected.albumCoverSize = 96;
            stored.visualizerRefreshMs = 0;
            expected.visualizerRefreshMs = 1;
            stored.rescanDebounceMs = 60000;
            expected.rescanDebounceMs = 30000;
            stored.outputSampleRate = 4000;
            expected.outputSampleRate = 8000;
            stored.visualizerSlopeDbPerOctave = 2.26;
            expected.visualizerSlopeDbPerOctave = 2.3;
            stored.visualizerFactor = 0.01;
            expected.visualizerFactor = 0.05;
        } else if (field == QLatin1String("weighting")) {
            stored.visualizerWeighting = QStringLiteral("A");
        } else {
            stored.backgroundImage = QStringLiteral("  /p/b.png \t");
            expected.backgroundImage = QStringLiteral("/p/b.png");
            stored.location = QStringLiteral(" /d ");
            expected.location = QStringLiteral("/d");
            stored.username = QStringLiteral(" me ");
            expected.username = QStringLiteral("me");
            stored.sessionKey = QStringLiteral(" k ");
            expected.sessionKey = QStringLiteral("k");
        }
        SettingsDialog dialog(stored, nullptr);
        compareRecords(dialog.settings(), expected);
    }

    void listHeights()
    {
        QListWidget list;
        fitListHeight(&list, 170);
        // An empty list has no row to measure, so its height is estimated as one line of text plus
        // 12, with the frame counted on both sides and 2 spare pixels.
        const int oneRow = QFontMetrics(list.font()).height() + 12 + 2 * list.frameWidth() + 2;
        QCOMPARE(list.height(), oneRow);
        QCOMPARE(list.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        // Twenty rows need more than 170 pixels, so the limit decides the height in the next
        // check.
        for (int i = 0; i < 20; ++i)
            list.addItem(QStringLiteral("/music/folder %1").arg(i));
        fitListHeight(&list, 170);
        QCOMPARE(list.height(), 170);
        list.clear();
        list.addItem(QStringLiteral("/music"));
        fitListHeight(&list, 170);
        // With a row present, its real size hint replaces the estimate from the font.
        QCOMPARE(list.height(), list.sizeHintForRow(0) + 2 * list.frameWidth() + 2);
        // A null list must be accepted; returning without a crash is the whole check.
        fitListHeight(nullptr, 170);
    }

    void advancedPageIsNeverCutOff()
    {
        TestAppDir app;
        SettingsDialog dialog(AppSettings(), nullptr);
        dialog.resize(dialog.minimumSize());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        A::categories(dialog)->setCurrentRow(7);
        auto* scroll = dialog.findChild<QScrollArea*>(QStringLiteral("settingsPageScroll"));
        // Polled, because the width may be settled in a later pass of the event loop and not
        // during the row change.
        QTRY_VERIFY(scroll->minimumWidth() > 0);
        QTRY_VERIFY(scroll->widget()->width() <= scroll->viewport()->width());
        QAbstractButton* all = findButton(scroll->widget(), QStringLiteral("delete all app data"));
        // The button's right edge, translated into viewport coordinates. A value above the
        // viewport's width would mean the button is cut off.
        const QPoint right = all->mapTo(scroll->viewport(), QPoint(all->width(), 0));
        QVERIFY(right.x() <= scroll->viewport()->width());

        // A caller sizing the dialog below what its pages need (the window
        // gives it a share of the screen) still gets whole words.
        dialog.resize(300, 200);
        A::categories(dialog)->setCurrentRow(1);
        QWidget* appearance = A::pages(dialog)->widget(1);
        QTRY_VERIFY(appearance->isVisible());
        QCoreApplication::processEvents();
        const QList<QLabel*> labels = appearance->findChildren<QLabel*>();
        for (QLabel* label : labels) {
            // A label narrower than its size hint would have its text clipped.
            if (label->text() == QLatin1String("cover") || label->text() == QLatin1String("visualizer"))
                QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
        }
        // The dialog was asked to be 300 wide and must have ended up at least as wide as its
        // layout needs.
        QVERIFY(dialog.width() >= dialog.layout()->minimumSize().width());
        QCOMPARE(dialog.minimumHeight(), 436);
    }

    void longStoredNamesKeepTheDialogOnScreen()
    {
        TestAppDir app;
        AppSettings s;
        // Both names come to 300 characters: 5 + 295 here and 7 + 293 for the device. A widget
        // that sized itself to its text would push the dialog past the screen.
        s.skin = QStringLiteral("skin ") + QString(295, QLatin1Char('k'));
        s.outputDeviceName = QStringLiteral("device ") + QString(293, QLatin1Char('d'));
        SettingsDialog dialog(s, nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const int available = dialog.screen()->availableGeometry().width();
        for (int row : {1, 2}) {
            A::categories(dialog)->setCurrentRow(row);
            QCoreApplication::processEvents();
            QVERIFY2(dialog.minimumWidth() <= available, qPrintable(QString::number(dialog.minimumWidth())));
            QVERIFY2(dialog.width() <= available, qPrintable(QString::number(dialog.width())));
        }
        // The buttons stay on the dialog; the names are kept whole.
        QAbstractButton* cancel = findButton(&dialog, QStringLiteral("cancel"));
        QVERIFY(cancel->mapTo(&dialog, QPoint(cancel->width(), 0)).x() <= dialog.width());
        QCOMPARE(dialog.settings().skin, s.skin);
        // The lister does not offer this device, yet its name must be returned as stored.
        QCOMPARE(dialog.settings().outputDeviceName, s.outputDeviceName);
    }

    void rescanEmitsEachTimeAndStaysOpen()
    {
        TestAppDir app;
        SettingsDialog dialog(AppSettings(), nullptr);
        dialog.show();
        QSignalSpy rescans(&dialog, &SettingsDialog::rescanRequested);
        QAbstractButton* rescan = findButton(&dialog, QStringLiteral("rescan"));
        QVERIFY(rescan);
        rescan->click();
        rescan->click();
        QCOMPARE(rescans.count(), 2);
        QVERIFY(dialog.isVisible());
        // Zero is also the result of a dialog that has not been closed, so this together with the
        // visibility check shows that rescan did not accept it.
        QCOMPARE(dialog.result(), 0);
    }
};

QTEST_MAIN(SettingsFrameTest)
#include "test_settings_frame.moc"
