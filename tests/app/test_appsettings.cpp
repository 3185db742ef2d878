/*
 * Checks how an AppSettings record is filled from the settings store and written back, including
 * values that are out of range, misspelt, damaged or absent. Each test first makes a TestAppDir,
 * which gives it a config folder of its own, and only then touches QSettings. Raw values go in
 * through a short-lived QSettings or by editing the INI text, a record loads them, and a save
 * followed by a flush brings the result back to the file for comparison. The last test checks the
 * background image helpers on real files.
 */
#include "AppSettings.h"
#include "SettingsStore.h"
#include "TestAppDir.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSettings>
#include <QTest>

#include <cmath>

class TestAppSettings : public QObject
{
    Q_OBJECT

private:
    // Stores raw texts (as a damaged or hand-edited file would hold them),
    // loads a record, saves it back and returns what the store holds then.
    static QVariant roundTrip(const QString& key, const QVariant& stored)
    {
        {
            // The inner scope ends this object before the load, which makes QSettings write out
            // its pending change.
            QSettings settings;
            settings.setValue(key, stored);
        }
        AppSettings record;
        record.load();
        record.save();
        // A save may leave its changes pending in the store; the flush puts them in the file
        // before a new QSettings reads the key.
        flushSettingsStore();
        return QSettings().value(key);
    }

private slots:
    void emptyStoreGivesDefaultsAndSaveWritesEveryKey()
    {
        TestAppDir dir;
        AppSettings loaded;
        loaded.load();
        const AppSettings defaults;
        QCOMPARE(loaded.volume, defaults.volume);
        QCOMPARE(loaded.trackFormat, QStringList({ "cover", "artist", "track" }));
        QCOMPARE(loaded.skin, QStringLiteral("classic"));
        QCOMPARE(loaded.savedInterfaceMode, QStringLiteral("gui"));
        QCOMPARE(loaded.dsp, DspSettings());
        // Loading must not write: the defaults live in the record alone until the first save.
        QVERIFY(QSettings().allKeys().isEmpty());

        {
            QSettings settings;
            // Save has to leave keys it does not know alone. This one must still be there
            // afterwards, and it is taken out of the list before the record's own keys are
            // counted.
            settings.setValue("orvane/duration/abc", 42); // a key of someone else
        }
        loaded.save();
        flushSettingsStore();
        QSettings settings;
        QStringList keys = settings.allKeys();
        QVERIFY(keys.removeOne("orvane/duration/abc"));
        // An exact count, so a setting added to the record must also raise AppSettingsKeyCount,
        // and a key that save forgets fails here.
        QCOMPARE(keys.size(), AppSettingsKeyCount);
        QVERIFY(keys.contains("lastfm/sessionKey"));
        QVERIFY(keys.contains("dsp/eq"));
        QCOMPARE(settings.value("dsp/eq").toList().size(), 10);

        AppSettings again;
        // Load replaces what the record already holds: the 0.3 set here must give way to the
        // stored 1.0.
        again.volume = 0.3;
        again.load();
        QCOMPARE(again.volume, 1.0);
        QCOMPARE(again.dsp, DspSettings());
    }

    void loadClampsAndNormalises_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("expected");
        // The stored values are texts, as an INI file yields them, while the type of the expected
        // value decides what the result is converted to before comparing.
        QTest::newRow("volume above") << "playback/volume" << QVariant("1.5") << QVariant(1.0);
        QTest::newRow("volume below") << "playback/volume" << QVariant("-0.2") << QVariant(0.0);
        QTest::newRow("rate above") << "playback/outputSampleRate" << QVariant("500000") << QVariant(384000);
        QTest::newRow("rate below") << "playback/outputSampleRate" << QVariant("4000") << QVariant(8000);
        QTest::newRow("channels") << "playback/outputChannels" << QVariant("9") << QVariant(8);
        QTest::newRow("album cover not a number") << "appearance/albumCoverSize" << QVariant("big") << QVariant(16);
        QTest::newRow("album cover above") << "appearance/albumCoverSize" << QVariant("200") << QVariant(96);
        // Unlike the album cover size above, which stops at 96, this size has no upper limit at
        // 5000 and comes back unchanged.
        QTest::newRow("cover size free") << "appearance/coverSize" << QVariant("5000") << QVariant(5000);
        QTest::newRow("refresh not a number") << "advanced/visualizerRefreshMs" << QVariant("x") << QVariant(1);
        QTest::newRow("slope") << "advanced/visualizerSlopeDbPerOctave" << QVariant("-30") << QVariant(-24.0);
        QTest::newRow("factor") << "advanced/visualizerFactor" << QVariant("0.01") << QVariant(0.05);
        QTest::newRow("progress refresh") << "advanced/progressBarRefreshMs" << QVariant("2") << QVariant(8);
        QTest::newRow("drive poll") << "advanced/drivePollIntervalMs" << QVariant("40000") << QVariant(30000);
        QTest::newRow("debounce") << "advanced/rescanDebounceMs" << QVariant("0") << QVariant(1);
        QTest::newRow("mode any case") << "lowend/savedInterfaceMode" << QVariant("LowEnd") << QVariant("lowend");
        QTest::newRow("mode other") << "lowend/savedInterfaceMode" << QVariant("console") << QVariant("gui");
        QTest::newRow("renamed skin") << "appearance/skin" << QVariant("expired grape") << QVariant("grape");
        QTest::newRow("renamed skin 2") << "appearance/skin" << QVariant("solar dusk") << QVariant("solar");
        // Old skin names are matched with their exact case, so this spelling is not taken for the
        // renamed skin and stays as it is.
        QTest::newRow("skin other case") << "appearance/skin" << QVariant("Expired Grape") << QVariant("Expired Grape");
        // Damaged files: a NaN survives std::clamp, so non-finite numbers
        // must fall back to the defaults before clamping.
        QTest::newRow("volume nan") << "playback/volume" << QVariant("nan") << QVariant(1.0);
        QTest::newRow("volume inf") << "playback/volume" << QVariant("inf") << QVariant(1.0);
        // This row tells the fallback from a clamp: clamping minus infinity would give the lower
        // bound 0.05, as in the row for 0.01, but the default 1.0 is expected.
        QTest::newRow("factor -inf") << "advanced/visualizerFactor" << QVariant("-inf") << QVariant(1.0);
        QTest::newRow("slope nan") << "advanced/visualizerSlopeDbPerOctave" << QVariant("nan") << QVariant(4.5);
        QTest::newRow("dsp width nan") << "dsp/stereoWidth" << QVariant("nan") << QVariant(1.0);
        QTest::newRow("dsp high cut inf") << "dsp/highCut" << QVariant("inf") << QVariant(20000.0);
        // Among the DSP numbers only non-finite ones are shown to be replaced; a finite preamp,
        // however low, passes through.
        QTest::newRow("dsp preamp unclamped") << "dsp/preamp" << QVariant("-90") << QVariant(-90.0);
    }

    void loadClampsAndNormalises()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, expected);
        TestAppDir dir;
        QVariant actual = roundTrip(key, stored);
        // The store may give the value back as text, so it is converted in place to the expected
        // type first: "384000" becomes the integer 384000. A text that does not convert fails
        // here.
        QVERIFY(actual.convert(expected.metaType()));
        QCOMPARE(actual, expected);
    }

    void equaliserList()
    {
        TestAppDir dir;
        {
            QSettings settings;
            settings.setValue("dsp/eq", QVariantList({ 1.5, -2.0, QString("nan"), 4.0, QString("inf") }));
        }
        AppSettings record;
        record.load();
        // Non-finite entries become 0.0 in their own place, so the bands after them do not shift,
        // and a list of five stays five long.
        QCOMPARE(record.dsp.eq, QList<double>({ 1.5, -2.0, 0.0, 4.0, 0.0 }));

        // One value written by hand reads back as text, not as a list.
        {
            QSettings settings;
            settings.setValue("dsp/eq", QString("-1.5"));
        }
        AppSettings single;
        single.load();
        // A single number makes a list of one band; it is not padded to ten.
        QCOMPARE(single.dsp.eq, QList<double>({ -1.5 }));
        {
            QSettings settings;
            settings.setValue("dsp/eq", QString());
        }
        AppSettings blank;
        blank.load();
        // An empty text counts as no equaliser at all and gives ten flat bands, as the empty list
        // below does too.
        QCOMPARE(blank.dsp.eq, QList<double>(10, 0.0));

        {
            QSettings settings;
            settings.setValue("dsp/eq", QVariantList());
        }
        AppSettings fresh;
        fresh.load();
        QCOMPARE(fresh.dsp.eq, QList<double>(10, 0.0));
    }

    void saveAndLoadKeepEveryField()
    {
        TestAppDir dir;
        AppSettings record;
        // The INI format separates list entries with commas, so the second folder shows that a
        // comma inside a name does not split it in two.
        record.folders = QStringList({ "/music/a", "/music/b, with comma" });
        record.volume = 0.25;
        record.location = "/downloads";
        record.savedInterfaceMode = "lowend";
        record.extraSkinDirs = QStringList({ "/skins" });
        record.sessionKey = "k";
        record.dsp.enabled = true;
        record.dsp.preamp = -3.5;
        // Index 9 is the last band, which exists because a new record starts with ten.
        record.dsp.eq[9] = 6.0;
        record.save();
        // No flush comes between save and load, so load must see saved values whether or not they
        // have reached the file.
        AppSettings loaded;
        loaded.load();
        QCOMPARE(loaded.folders, record.folders);
        QCOMPARE(loaded.volume, 0.25);
        QCOMPARE(loaded.location, record.location);
        QCOMPARE(loaded.savedInterfaceMode, QStringLiteral("lowend"));
        QCOMPARE(loaded.extraSkinDirs, record.extraSkinDirs);
        QCOMPARE(loaded.sessionKey, record.sessionKey);
        QCOMPARE(loaded.dsp, record.dsp);
    }

    // A save touches the file only when the store differs from the record;
    // what it completes or normalises is written once and then left alone.
    void saveWritesOnlyWhatDiffers_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored"); // the key's line as a hand-edited file holds it; empty: no line
        QTest::addColumn<bool>("rewritten");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("unchanged") << "playback/volume" << "volume=1" << false << QVariant(1.0);
        QTest::newRow("missing key") << "playback/volume" << "" << true << QVariant(1.0);
        QTest::newRow("out of range") << "playback/volume" << "volume=1.5" << true << QVariant(1.0);
        QTest::newRow("renamed skin") << "appearance/skin" << "skin=solar dusk" << true << QVariant("solar");
        // "1" already means true, but save spells it "true", so the line counts as different and
        // is rewritten once.
        QTest::newRow("other spelling") << "playback/autoplay" << "autoplay=1" << true << QVariant("true");
        // QSettings writes an empty list as @Invalid() and reads it back as an invalid value; save
        // must take that as equal to no folders.
        QTest::newRow("empty list") << "library/folders" << "folders=@Invalid()" << false << QVariant();
        // A list of one is stored as plain text and reads back as a string, not a list, yet must
        // still compare equal to the record.
        QTest::newRow("one folder") << "library/folders" << "folders=/music" << false << QVariant("/music");
        // The bands read back as texts while the record holds doubles, so the comparison has to
        // look past the types.
        QTest::newRow("equaliser") << "dsp/eq" << "eq=0, 0, 0, 0, 0, 0, 0, 0, 0, 0" << false
                                   << QVariant(QStringList(10, "0"));
    }

    void saveWritesOnlyWhatDiffers()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(bool, rewritten);
        QFETCH(QVariant, expected);
        TestAppDir dir;
        AppSettings complete;
        complete.folders = QStringList({ "/music" });
        if (key == "library/folders" && stored == "folders=@Invalid()")
            complete.folders.clear();
        // A full save first, so that every other key is present in its normal spelling and only
        // the edited line can cause a rewrite.
        complete.save();
        flushSettingsStore();
        const QString path = QSettings().fileName();

        // The file as a person might have edited it: the key's line replaced.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        // For "playback/volume" this gives the heading "[playback]" and the line start "volume=".
        const QString group = "[" + key.section('/', 0, 0) + "]\n";
        const QString name = key.section('/', 1) + "=";
        const qsizetype groupAt = text.indexOf(group.toUtf8());
        QVERIFY(groupAt >= 0);
        // The search starts at the group, so a key of the same name in an earlier group is not
        // hit, and the newline in front ties the match to a line start. Adding 1 steps over that
        // newline; a failed search gives -1 + 1 = 0, which the next check catches.
        const qsizetype lineAt = text.indexOf("\n" + name.toUtf8(), groupAt) + 1;
        QVERIFY(lineAt > 0);
        const qsizetype lineEnd = text.indexOf('\n', lineAt);
        // The span includes the line's own newline, so an empty replacement removes the line
        // without leaving a blank one.
        text.replace(lineAt, lineEnd - lineAt + 1, stored.isEmpty() ? QByteArray() : stored.toUtf8() + "\n");

        const auto writeAged = [&](const QByteArray& bytes) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(out.write(bytes), bytes.size());
            QVERIFY(out.flush()); // or closing would write, and stamp, after the time is set
            // An old time, so that any rewrite shows whatever the clock's grain.
            QVERIFY(out.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
        };
        // Time and bytes together: a rewrite with identical contents still shows, because it
        // replaces the old time stamp.
        const auto fileState = [&] {
            QFile in(path);
            return qMakePair(QFileInfo(path).lastModified(), in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray());
        };
        writeAged(text);
        const auto before = fileState();

        AppSettings record;
        record.load();
        record.save();
        flushSettingsStore();
        const auto after = fileState();
        QCOMPARE(after != before, rewritten);
        QCOMPARE(QSettings().value(key), expected);

        // Once complete and normalised, the next start leaves the file alone.
        writeAged(after.second);
        // The file was aged again with the contents the first save left, so a second write would
        // show in its time even for rows that were just rewritten.
        const auto settled = fileState();
        AppSettings again;
        again.load();
        again.save();
        flushSettingsStore();
        QCOMPARE(fileState(), settled);
    }

    void backgroundImageChecks()
    {
        TestAppDir dir;
        const QString image = dir.filePath("back.png");
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(image));
        const QString text = dir.filePath("notes.txt");
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture\n");
        file.close();

        // A blank path is acceptable as a setting, meaning no image, but there is nothing in it to
        // use.
        QVERIFY(isAcceptableBackgroundImage("   "));
        QVERIFY(!isUsableBackgroundImage("   "));
        QVERIFY(!isAcceptableBackgroundImage(text));
        QVERIFY(!isUsableBackgroundImage(text));
        QVERIFY(isUsableBackgroundImage(image));
        QVERIFY(isAcceptableBackgroundImage(image));
        QVERIFY(!isUsableBackgroundImage(dir.filePath("missing.png")));
        // A folder exists under its path, so existence alone is not enough to be usable.
        QVERIFY(!isUsableBackgroundImage(dir.path()));
    }
};

// No GUI application is needed, since QImage works without one.
QTEST_GUILESS_MAIN(TestAppSettings)
#include "test_appsettings.moc"
