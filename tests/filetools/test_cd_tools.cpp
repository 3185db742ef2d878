// CD tools without a drive: tracks built from hand-made disc records, the
// lookup lines, file names, the rip dialog's request and preview, the
// progress callback, the ripped-file listing and renames, and the eject
// commands.
#include "AudioFixtures.h"
#include "CdDialogs.h"
#include "CdEject.h"
#include "CdTracks.h"
#include "FileNames.h"
#include "Launcher.h"
#include "RipRun.h"
#include "TestAppDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <cstring>
#include <memory>

namespace {

// Made on the heap because the record is large, with 99 tracks that each hold long texts. Zeroed,
// its counts are 0 and its text fields are empty strings.
std::unique_ptr<tvn_cd_disc_info> emptyDisc()
{
    auto disc = std::make_unique<tvn_cd_disc_info>();
    std::memset(disc.get(), 0, sizeof(tvn_cd_disc_info));
    return disc;
}

// The array size is deduced from the field, so one helper serves fields of different lengths. A
// text that is too long is cut to N - 1 bytes and the last byte stays NUL: 300 bytes put into a
// field of 256 leave 255.
template <std::size_t N>
void setField(char (&field)[N], const QByteArray& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.constData(), std::min<std::size_t>(N - 1, std::size_t(text.size())));
}

// A disc of one track with the given texts.
std::unique_ptr<tvn_cd_disc_info> oneTrackDisc(const QByteArray& device, const QByteArray& discId,
                                               const QByteArray& album, const QByteArray& albumArtist, int number,
                                               int sectors, const QByteArray& title, const QByteArray& artist)
{
    auto disc = emptyDisc();
    disc->track_count = 1;
    setField(disc->device, device);
    setField(disc->disc_id, discId);
    setField(disc->album, album);
    setField(disc->album_artist, albumArtist);
    tvn_cd_track_info& track = disc->tracks[0];
    track.number = number;
    track.start_lba = 150;
    // The end is the first sector after the track: 13500 sectors from 150 give 13650.
    track.end_lba = 150 + sectors;
    track.sectors = sectors;
    setField(track.title, title);
    setField(track.artist, artist);
    return disc;
}

QString tagTitle(const QString& path)
{
    TagLib::FileRef file(QFile::encodeName(path).constData());
    return file.isNull() || !file.tag() ? QString("<none>")
                                        : QString::fromUtf8(file.tag()->title().to8Bit(true).c_str());
}

// Lists the folder itself, not its subfolders, sorted by name so that the result can be compared
// as a whole.
QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

} // namespace

// The slots share no members, so each one builds its own records, folders and dialogs. A slot
// ending in _data fills the table for the slot of the same name, which then runs once for each
// row.
class TestCdTools : public QObject
{
    Q_OBJECT

private slots:
    // The first eight columns fill the disc record and the rest are the expected results. The
    // values of a row must follow the column order exactly, type by type. In the "texts" row the
    // literal is split after \x9f, because the hex escape would otherwise take the following e as
    // one more digit.
    void builder_data()
    {
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<QByteArray>("discId");
        QTest::addColumn<QByteArray>("album");
        QTest::addColumn<QByteArray>("albumArtist");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("sectors");
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("artist");
        // Expected.
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("driveLine");
        QTest::addColumn<QString>("discLine");
        QTest::addColumn<QString>("releaseDate");
        QTest::addColumn<QString>("albumText");
        QTest::addColumn<QString>("albumArtistText");
        QTest::addColumn<QString>("titleText");
        QTest::addColumn<QStringList>("artists");

        // A second of cd audio is 75 sectors, so 13500 / 75 gives 180 s, shown as 3:00. The artist
        // is empty, so the album artist takes its place.
        QTest::newRow("three minutes") << QByteArray("/dev/sr0") << QByteArray("0a1b2c3d") << QByteArray("audio cd")
                                       << QByteArray("unknown artist") << 5 << 13500 << QByteArray("track 05")
                                       << QByteArray() << qint64(180000) << "05. 3:00"
                                       << "tvncd://track?track=5&drive=/dev/sr0&disc=0a1b2c3d"
                                       << "cd.drive: /dev/sr0" << "cd.disc id: 0a1b2c3d" << "cd0a1b2c3d"
                                       << "audio cd" << "unknown artist" << "track 05"
                                       << QStringList{"unknown artist"};
        // 74 * 1000 / 75 is 986.67, cut to 986 ms. The lookup line shows whole seconds, hence
        // 0:00.
        QTest::newRow("under a second") << QByteArray("/dev/sr0") << QByteArray("0a1b2c3d") << QByteArray("a")
                                        << QByteArray("b") << 1 << 74 << QByteArray("t") << QByteArray("x")
                                        << qint64(986) << "01. 0:00"
                                        << "tvncd://track?track=1&drive=/dev/sr0&disc=0a1b2c3d"
                                        << "cd.drive: /dev/sr0" << "cd.disc id: 0a1b2c3d" << "cd0a1b2c3d" << "a"
                                        << "b" << "t" << QStringList{"x"};
        // 4500 / 75 is exactly 60 s, which must carry over to 1:00 and not show as 0:60.
        QTest::newRow("one minute") << QByteArray("/dev/sr0") << QByteArray("0a1b2c3d") << QByteArray("a")
                                    << QByteArray("b") << 3 << 4500 << QByteArray("t") << QByteArray("x")
                                    << qint64(60000) << "03. 1:00"
                                    << "tvncd://track?track=3&drive=/dev/sr0&disc=0a1b2c3d"
                                    << "cd.drive: /dev/sr0" << "cd.disc id: 0a1b2c3d" << "cd0a1b2c3d" << "a" << "b"
                                    << "t" << QStringList{"x"};
        // Without a device the path has no drive item at all, not an empty one, while the metadata
        // line says "auto".
        QTest::newRow("no device") << QByteArray() << QByteArray("0a1b2c3d") << QByteArray("a") << QByteArray("b")
                                   << 2 << 750 << QByteArray("t") << QByteArray("x") << qint64(10000) << "02. 0:10"
                                   << "tvncd://track?track=2&disc=0a1b2c3d"
                                   << "cd.drive: auto" << "cd.disc id: 0a1b2c3d" << "cd0a1b2c3d" << "a" << "b" << "t"
                                   << QStringList{"x"};
        // Without a disc id the path has no disc item. The release date shrinks to the bare "cd",
        // and the metadata line is kept with nothing after its colon.
        QTest::newRow("no disc id") << QByteArray("/dev/sr1") << QByteArray() << QByteArray("a") << QByteArray("b")
                                    << 2 << 750 << QByteArray("t") << QByteArray("x") << qint64(10000) << "02. 0:10"
                                    << "tvncd://track?track=2&drive=/dev/sr1"
                                    << "cd.drive: /dev/sr1" << "cd.disc id: " << "cd" << "a" << "b" << "t"
                                    << QStringList{"x"};
        // Empty album texts get the stock names, and the artist follows the album artist's stock
        // name. An empty title becomes "track" without a number, unlike the blank one in the next
        // row.
        QTest::newRow("neither") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << 3 << 750
                                 << QByteArray() << QByteArray() << qint64(10000) << "03. 0:10"
                                 << "tvncd://track?track=3"
                                 << "cd.drive: auto" << "cd.disc id: " << "cd" << "audio cd" << "unknown artist"
                                 << "track" << QStringList{"unknown artist"};
        // A title of white space only is not empty in the record, but nothing is left after
        // simplifying, and here the fallback carries the two-digit track number.
        QTest::newRow("blank title") << QByteArray("/dev/sr0") << QByteArray("0a1b2c3d") << QByteArray("a")
                                     << QByteArray("b") << 7 << 750 << QByteArray("  \t ") << QByteArray("x")
                                     << qint64(10000) << "07. 0:10"
                                     << "tvncd://track?track=7&drive=/dev/sr0&disc=0a1b2c3d"
                                     << "cd.drive: /dev/sr0" << "cd.disc id: 0a1b2c3d" << "cd0a1b2c3d" << "a" << "b"
                                     << "track 07" << QStringList{"x"};
        // The album artist as stored (not simplified) is the fallback
        // artist; the album texts are not simplified either.
        QTest::newRow("texts") << QByteArray("/dev/sr0") << QByteArray("0a1b2c3d") << QByteArray(" Alte  Lieder")
                               << QByteArray(" Ann  Lee ") << 12 << 750
                               << QByteArray("  Gr\xc3\xbc\xc3\x9f" "e\tan  alle ") << QByteArray()
                               << qint64(10000) << "12. 0:10"
                               << "tvncd://track?track=12&drive=/dev/sr0&disc=0a1b2c3d"
                               << "cd.drive: /dev/sr0" << "cd.disc id: 0a1b2c3d" << "cd0a1b2c3d" << " Alte  Lieder"
                               << " Ann  Lee " << QString::fromUtf8("Grüße an alle") << QStringList{"Ann Lee"};
        // An ampersand would end the query item early, so it is written as %26; the space and the
        // slashes stay as they are.
        QTest::newRow("odd device") << QByteArray("/dev/my cd&1") << QByteArray("0a1b2c3d") << QByteArray("a")
                                    << QByteArray("b") << 1 << 750 << QByteArray("t") << QByteArray("x")
                                    << qint64(10000) << "01. 0:10"
                                    << "tvncd://track?track=1&drive=/dev/my cd%261&disc=0a1b2c3d"
                                    << "cd.drive: /dev/my cd&1" << "cd.disc id: 0a1b2c3d" << "cd0a1b2c3d" << "a"
                                    << "b" << "t" << QStringList{"x"};
    }

    void builder()
    {
        QFETCH(QByteArray, device);
        QFETCH(QByteArray, discId);
        QFETCH(QByteArray, album);
        QFETCH(QByteArray, albumArtist);
        QFETCH(int, number);
        QFETCH(int, sectors);
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, artist);
        const auto disc = oneTrackDisc(device, discId, album, albumArtist, number, sectors, title, artist);

        const QList<Track> tracks = cdTracksFromDiscInfo(*disc);
        QCOMPARE(tracks.size(), 1);
        const Track& t = tracks.first();
        QCOMPARE(t.id, -1);
        QCOMPARE(t.discNo, 1);
        QCOMPARE(t.trackNo, number);
        QTEST(t.durationMs, "durationMs");
        // The lookup line is made from the raw record, not from the Track, so both see the same
        // sectors but format them separately.
        QTEST(cdLookupTrackLine(disc->tracks[0]), "lookup");
        QTEST(t.path, "path");
        QTEST(t.releaseDate, "releaseDate");
        QTEST(t.album, "albumText");
        QTEST(t.albumArtist, "albumArtistText");
        QTEST(t.title, "titleText");
        QTEST(t.artists, "artists");
        QVERIFY(t.metadataComplete && t.cdTrack && !t.remoteSite);
        QVERIFY(t.coverPath.isEmpty() && t.unsyncedLyrics.isEmpty());
        QFETCH(QString, driveLine);
        QFETCH(QString, discLine);
        // The list is compared as a whole, so the order of the lines counts as much as their text.
        QCOMPARE(t.metadata, (QStringList{"source: cd", driveLine, discLine, QString("cd.track: %1").arg(number),
                                          "cd.start lba: 150", QString("cd.end lba: %1").arg(150 + sectors),
                                          "audio.sample rate: 44100 hz", "audio.channels: 2"}));
        // The path reads back into the same items.
        const QUrlQuery query{QUrl(t.path)};
        QCOMPARE(query.queryItemValue("track").toInt(), number);
        // In rows without a device the item is missing and reads as an empty string, which equals
        // the empty device name, so the check holds for them too.
        QCOMPARE(query.queryItemValue("drive", QUrl::FullyDecoded), QFile::decodeName(device));
    }

    // Fields filled to the brim, with no NUL, are read within their sizes;
    // a track count out of range is kept within the track table.
    void damagedRecords()
    {
        auto disc = emptyDisc();
        // Fills the numbers as well as the texts, so no field is ended by a NUL. The counts, track
        // numbers and sectors are then set to usable values; the start and end sectors keep the
        // fill.
        std::memset(disc.get(), 'x', sizeof(tvn_cd_disc_info));
        // More than the 99 entries of the table, so a loop that trusted the count would run past
        // its end.
        disc->track_count = 150;
        for (int i = 0; i < TVN_CD_MAX_TRACKS; ++i) {
            disc->tracks[i].number = i + 1;
            // 61 seconds, the 1:01 expected in the last lookup line.
            disc->tracks[i].sectors = 75 * 61;
        }
        const QList<Track> tracks = cdTracksFromDiscInfo(*disc);
        QCOMPARE(tracks.size(), TVN_CD_MAX_TRACKS);
        QCOMPARE(tracks.last().trackNo, 99);
        // Exactly 256 characters: reading must stop at the end of the field, although the bytes of
        // the next field are also x.
        QCOMPARE(tracks.first().album, QString(256, 'x'));
        QCOMPARE(tracks.first().albumArtist, QString(256, 'x'));
        QCOMPARE(tracks.first().title, QString(256, 'x'));
        QCOMPARE(tracks.first().artists, QStringList{QString(256, 'x')});
        QVERIFY(tracks.first().metadata.contains("cd.drive: " + QString(64, 'x')));
        QCOMPARE(tracks.first().releaseDate, "cd" + QString(64, 'x'));

        const QStringList lines = cdLookupLines(*disc);
        QCOMPARE(lines.mid(0, 4), (QStringList{"drive: " + QString(64, 'x'), "disc id: " + QString(64, 'x'),
                                               "tracks: 99", ""}));
        // Four lines come before the tracks: drive, disc id, count and an empty one.
        QCOMPARE(lines.size(), 4 + 99);
        QCOMPARE(lines.last(), QString("99. 1:01"));

        // A negative count is taken as 0: no tracks come out, and the lookup still has its four
        // leading lines.
        disc->track_count = -3;
        QVERIFY(cdTracksFromDiscInfo(*disc).isEmpty());
        QCOMPARE(cdLookupLines(*disc).size(), 4);
        QCOMPARE(cdLookupLines(*disc).at(2), QString("tracks: 0"));

        tvn_cd_track_info negative{};
        negative.number = 4;
        // -7500 sectors would be -100 s; the line shows 0:00 instead of a negative time.
        negative.sectors = -7500;
        QCOMPARE(cdLookupTrackLine(negative), QString("04. 0:00"));
    }

    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "song" << "song";
        QTest::newRow("runs of unsafe") << "a/b:c" << "a_b_c";
        // All nine characters stand in one run and become one underscore. In the row above, the
        // two unsafe characters are apart and get one each.
        QTest::newRow("all nine") << "a\\/:*?\"<>|b" << "a_b";
        QTest::newRow("white space") << "  a \t  b  " << "a b";
        QTest::newRow("trailing dots") << "end..." << "end";
        // Trailing dots are dropped, which leaves nothing here, so the stock name steps in as it
        // does for an empty name.
        QTest::newRow("only dots") << "..." << "untitled";
        QTest::newRow("empty") << "" << "untitled";
        // The %1 must come through unchanged; it would be replaced if the name were ever used as a
        // pattern for QString::arg.
        QTest::newRow("percent") << "100%1 done" << "100%1 done";
    }

    void safeNames()
    {
        QFETCH(QString, name);
        QTEST(safeFileBaseName(name), "expected");
    }

    void uniquePaths()
    {
        QTemporaryDir dir;
        const QString free = dir.filePath("song.flac");
        QCOMPARE(uniqueFilePath(free), free);
        // Opening for writing creates each file, and the temporary QFile closes it again at once.
        for (const char* name : {"song.flac", "song (2).flac", "noext", "a%2b.wav"})
            QVERIFY(QFile(dir.filePath(name)).open(QIODevice::WriteOnly));
        // Numbering starts at 2 and goes before the suffix. "song.flac" and "song (2).flac" both
        // exist, so 3 is the first free number.
        QCOMPARE(uniqueFilePath(free), dir.filePath("song (3).flac"));
        QCOMPARE(uniqueFilePath(dir.filePath("noext")), dir.filePath("noext (2)"));
        // The %2 in the name has to stay literal text while the number is added.
        QCOMPARE(uniqueFilePath(dir.filePath("a%2b.wav")), dir.filePath("a%2b (2).wav"));
    }

    void ejectCommands()
    {
        // This command is only built and compared, never started.
        const CdEjectCommand windows = powerShellCdEjectCommand();
        QCOMPARE(windows.program, QString("powershell.exe"));
        QCOMPARE(windows.arguments,
                 (QStringList{"-NoProfile", "-Command",
                              "$d=(New-Object -ComObject WMPlayer.OCX.7).cdromCollection;if($d.Count -gt 0)"
                              "{$d.Item(0).Eject()}"}));
        QCOMPARE(cdEjectCommand().program, QString("eject"));
        QVERIFY(cdEjectCommand().arguments.isEmpty());

        QStringList seen;
        bool starts = true;
        // Takes the place of the real starter, so no process is run. Appending the argument list
        // adds its elements, so an empty list adds nothing and the record is just the program and
        // the empty folder.
        setDetachedStarter([&](const QString& program, const QStringList& arguments, const QString& dir) {
            seen << program << arguments << dir;
            return starts;
        });
        QVERIFY(requestCdEject());
        QCOMPARE(seen, (QStringList{"eject", ""}));
        // requestCdEject passes on the starter's answer, so a failed start has to come back as
        // false.
        starts = false;
        QVERIFY(!requestCdEject());
        // The lambda refers to local variables, so it has to be taken out before they go.
        setDetachedStarter({});
    }

    // Both "c2" and "secure" set the secure flag; only "burst" turns it off. The text itself is
    // passed on in each case.
    void ripOptions_data()
    {
        QTest::addColumn<QString>("correction");
        QTest::addColumn<int>("secure");
        QTest::newRow("c2") << "c2" << 1;
        QTest::newRow("secure") << "secure" << 1;
        QTest::newRow("burst") << "burst" << 0;
    }

    void ripOptions()
    {
        QFETCH(QString, correction);
        TestAppDir app;
        RipDialogFields f;
        std::unique_ptr<QDialog> dialog(buildRipDialog(nullptr, AppSettings(), &f));
        // These are the defaults before any edit. The edits below change each of them, so a value
        // that was not read from the dialog shows up.
        QCOMPARE(f.format->currentText(), QString("wav"));
        QCOMPARE(f.naming->text(), QString("{album artist}/{album}/{track:02} - {title}"));
        QVERIFY(f.verify->isChecked() && !f.eject->isChecked());

        f.destination->setText("  /music/rips  ");
        f.drive->setText(" /dev/sr0 ");
        f.format->setCurrentText("flac");
        f.metadata->setCurrentText("none");
        f.correction->setCurrentText(correction);
        f.naming->setText(" {track} {title} ");
        f.album->setText(" Album ");
        f.albumArtist->clear();
        f.genre->clear();
        f.year->setText("1999");
        f.verify->setChecked(false);
        f.eject->setChecked(true);

        tvn_cd_options options;
        // Filled with a non-zero pattern, so that a member ripOptionsFromDialog forgets to set
        // does not pass for a proper 0 or null pointer.
        std::memset(&options, 0x55, sizeof(options));
        RipOptionTexts texts;
        // The options hold bare char pointers into the byte arrays in texts, so texts must live,
        // unchanged, for as long as the options are used.
        ripOptionsFromDialog(f, &options, &texts);
        QCOMPARE(options.backend, 1);
        QCOMPARE(QByteArray(options.dest), QByteArray("/music/rips"));
        QCOMPARE(QByteArray(options.drive), QByteArray("/dev/sr0"));
        QCOMPARE(QByteArray(options.format), QByteArray("flac"));
        QCOMPARE(QByteArray(options.metadata), QByteArray("none"));
        QCOMPARE(QByteArray(options.correction), correction.toUtf8());
        QTEST(int(options.secure), "secure");
        QVERIFY(options.custom_command == nullptr);
        // Destination and drive are trimmed above, but the naming pattern and the album are passed
        // on with their blanks.
        QCOMPARE(QByteArray(options.pattern), QByteArray(" {track} {title} "));
        QCOMPARE(QByteArray(options.album), QByteArray(" Album "));
        // A cleared field becomes an empty string and not a null pointer, in contrast to
        // custom_command, which is null.
        QVERIFY(options.artist && *options.artist == '\0');
        QVERIFY(options.genre && *options.genre == '\0');
        QCOMPARE(QByteArray(options.year), QByteArray("1999"));
        QCOMPARE(options.verify, 0);
        QCOMPARE(options.eject, 1);
        // Compares the addresses, not the texts: the option must point into texts and not at a
        // buffer of its own.
        QVERIFY(options.dest == texts.dest.constData());
    }

    void planPreview()
    {
        TestAppDir app;
        RipDialogFields f;
        std::unique_ptr<QDialog> dialog(buildRipDialog(nullptr, AppSettings(), &f));
        // Nothing is clicked between the edits: the preview has to follow each change by itself.
        // With no drive typed in, it speaks of the first cd drive.
        f.destination->setText("/music/rips");
        QCOMPARE(f.plan->toPlainText(),
                 QString("discwright in-house wav rip from first cd drive to /music/rips using c2 correction and "
                         "cd-text/manual metadata"));
        f.format->setCurrentText("flac");
        QVERIFY(f.plan->toPlainText().startsWith("discwright in-house flac rip"));
        f.drive->setText("/dev/sr1");
        QVERIFY(f.plan->toPlainText().contains("from /dev/sr1 to"));
        // Blanks alone count as no destination, and the message takes the place of the whole plan.
        f.destination->setText("   ");
        QCOMPARE(f.plan->toPlainText(), QString("destination is empty"));

        // "show advanced" shows the second section and says so.
        QPushButton* toggle = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "show advanced")
                toggle = button;
        QVERIFY(toggle);
        // isHidden tells whether the section itself was hidden. The dialog is never shown here, so
        // isVisible would be false in both states.
        QVERIFY(f.format->parentWidget()->isHidden());
        toggle->click();
        QVERIFY(!f.format->parentWidget()->isHidden());
        QCOMPARE(toggle->text(), QString("hide advanced"));
        toggle->click();
        QCOMPARE(toggle->text(), QString("show advanced"));
    }

    void progressCallback()
    {
        auto dialog = std::make_unique<QProgressDialog>("starting cd rip ...", "cancel", 0, 100);
        // With auto reset on, a progress dialog resets itself on reaching its maximum, and the
        // value of 100 expected below would be lost.
        dialog->setAutoReset(false);
        RipProgressContext context;
        context.dialog = dialog.get();

        // The cases run in order on one dialog and build on each other. -5 is raised to 0, a null
        // text becomes "ripping cd", 150 is cut to 100, and the 99 after it changes the label but
        // leaves the value at 100.
        struct Case {
            int percent;
            const char* text;
            int value;
            QString label;
        };
        // A progress dialog ignores its maximum before any other value, as
        // the library's first report (0) always comes first.
        // The value never goes back (the library reports 100 after the last
        // sector and 99 when it then encodes the last track).
        const Case cases[] = {{-5, "ripping with c2 correction", 0, "ripping with c2 correction"},
                              {42, nullptr, 42, "ripping cd"},
                              {150, "ripping track 2 of 2", 100, "ripping track 2 of 2"},
                              {99, "encoding track 2 of 2", 100, "encoding track 2 of 2"}};
        for (const Case& c : cases) {
            const tvn_cd_progress_info info{c.percent, 1, 2, c.text};
            const int before = dialog->value();
            // The answer 1 means go on. The update is only posted, so the value must still be the
            // old one when the call returns.
            QCOMPARE(ripProgressCallback(&info, &context), 1);
            // Nothing touches the dialog on the calling thread.
            QCOMPARE(dialog->value(), before);
            // Runs the event loop until the posted update has arrived. The value is then checked
            // without waiting, so label and value have to change together.
            QTRY_COMPARE(dialog->labelText(), c.label);
            QCOMPARE(dialog->value(), c.value);
        }

        // A record posted after the dialog is gone reaches nothing.
        const tvn_cd_progress_info late{10, 1, 2, "late"};
        // The order matters: the update is posted first, then the dialog is deleted, and only then
        // are events handled. The context's pointer must have become null by itself.
        QCOMPARE(ripProgressCallback(&late, &context), 1);
        dialog.reset();
        QCoreApplication::processEvents();
        QVERIFY(!context.dialog);

        // A missing record is no reason to stop, so the rip goes on. A missing context or a set
        // cancel flag gives 0, which asks for the stop.
        QCOMPARE(ripProgressCallback(nullptr, &context), 1);
        QCOMPARE(ripProgressCallback(&late, nullptr), 0);
        context.cancelled = true;
        QCOMPARE(ripProgressCallback(&late, &context), 0);
    }

    void rippedFiles()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("artist/album"));
        // Taken before the files are made, so their own times are not older than the start, apart
        // from the two that are set back below.
        const QDateTime start = QDateTime::currentDateTime();
        for (const char* name : {"artist/album/02 - b.flac", "artist/album/01 - a.FLAC", "artist/album/c.wav",
                                    "old.flac", "B.flac"})
            QVERIFY(QFile(dir.filePath(name)).open(QIODevice::WriteOnly));
        QFile old(dir.filePath("old.flac"));
        QVERIFY(old.open(QIODevice::ReadWrite));
        // Three seconds before the start is outside the grace, so this file must be left out
        // although its suffix fits.
        QVERIFY(old.setFileTime(start.addSecs(-3), QFileDevice::FileModificationTime));
        old.close();
        // Just inside the two seconds' grace.
        QFile recent(dir.filePath("B.flac"));
        QVERIFY(recent.open(QIODevice::ReadWrite));
        QVERIFY(recent.setFileTime(start.addMSecs(-1500), QFileDevice::FileModificationTime));
        recent.close();

        // The suffix is matched without regard to case, so "Flac" finds both .flac and .FLAC.
        // Subfolders are searched, c.wav does not fit, and the capital B sorts before the small a.
        QCOMPARE(listRippedFiles(dir.path(), start, "Flac"),
                 (QStringList{dir.filePath("B.flac"), dir.filePath("artist/album/01 - a.FLAC"),
                              dir.filePath("artist/album/02 - b.flac")}));
        // An empty format accepts any suffix: five files were made, and only the old one drops
        // out.
        QCOMPARE(listRippedFiles(dir.path(), start, "").size(), 4);
        QVERIFY(listRippedFiles(dir.filePath("missing"), start, "flac").isEmpty());
    }

    // The ripped-tracks table: proposed titles, and what save does with
    // each row's edits.
    void rippedTracksTable()
    {
        if (!AudioFixtures::ffmpegAvailable())
            QSKIP("ffmpeg is needed to make flac files");
        QTemporaryDir dir;
        QString error;
        QStringList files;
        for (const char* name : {"01 - first", "02 - second", "03 - third", "04 - fourth", "05 - fifth", "taken"}) {
            const QString path = AudioFixtures::makeSineFile(dir.path(), name, "flac", 0.1, 44100, 2, &error);
            QVERIFY2(!path.isEmpty(), qPrintable(error));
            // Clears away any wav of the same name, since the folder listing at the end expects
            // flac files only.
            QFile::remove(dir.filePath(QString(name) + ".wav"));
            files << path;
        }
        // An empty file that occupies the name row 0 will ask for.
        QVERIFY(QFile(dir.filePath("song.flac")).open(QIODevice::WriteOnly));
        {
            // The inner scope closes the file before its title is read back through its path.
            TagLib::FileRef tagged(QFile::encodeName(files.at(4)).constData());
            tagged.tag()->setTitle("Tagged Title");
            QVERIFY(tagged.save());
        }
        // With no title in the tag, the file name gives it, without its leading number and dash.
        QCOMPARE(proposedRipTitle(files.at(0)), QString("first"));
        // A title in the tag wins over the file name.
        QCOMPARE(proposedRipTitle(files.at(4)), QString("Tagged Title"));
        // No such file exists, so only the name counts. One leading number with its separator
        // goes, "12." here, and the 5 stays; the double blank is then simplified.
        QCOMPARE(proposedRipTitle(dir.filePath("12.5_ x  y.wav")), QString("5_ x y"));

        QTableWidget* table = nullptr;
        // Only the first five files become rows; "taken" is kept out for the target checks at the
        // end.
        std::unique_ptr<QDialog> dialog(buildRippedTracksDialog(nullptr, files.mid(0, 5), &table));
        QCOMPARE(table->rowCount(), 5);
        QCOMPARE(table->item(0, 0)->text(), QString("01 - first.flac"));
        QCOMPARE(table->item(0, 0)->data(Qt::UserRole).toString(), files.at(0));
        auto edit = [&](int row, int column) { return qobject_cast<QLineEdit*>(table->cellWidget(row, column)); };
        QCOMPARE(edit(0, 1)->text(), QString("first"));
        QCOMPARE(edit(0, 2)->text(), QString("01 - first.flac"));
        // The name field keeps the path it started from, so a row can still be traced to its file
        // after the text is edited.
        QCOMPARE(edit(0, 2)->property("originalPath").toString(), files.at(0));

        edit(0, 2)->setText(" song ");        // "song.flac" is taken: "song (2).flac"
        edit(1, 2)->setText("fresh");         // keeps its suffix
        edit(2, 2)->setText("a/b:c.flac");    // only the last part, made safe
        edit(3, 1)->setText("  New Title ");  // title only; own name kept
        edit(4, 1)->clear();
        edit(4, 2)->clear();
        // Retitles and renames the files on disk row by row from the edits above.
        saveRippedTrackEdits(table);

        QCOMPARE(filesIn(dir.path()), (QStringList{"04 - fourth.flac", "05 - fifth.flac", "b_c.flac", "fresh.flac",
                                                   "song (2).flac", "song.flac", "taken.flac"}));
        // Still 0 bytes, so the file that already had the name was not overwritten.
        QCOMPARE(QFileInfo(dir.filePath("song.flac")).size(), qint64(0));
        // Only the name was edited in row 0; its proposed title is written to the tag all the
        // same.
        QCOMPARE(tagTitle(dir.filePath("song (2).flac")), QString("first"));
        QCOMPARE(tagTitle(dir.filePath("04 - fourth.flac")), QString("New Title"));
        // Clearing both fields changes nothing: the file keeps its name and the tag its title.
        QCOMPARE(tagTitle(dir.filePath("05 - fifth.flac")), QString("Tagged Title"));

        // The target is only the wished-for path and may already exist, as it does here; the save
        // is what moves on to "song (2).flac".
        QCOMPARE(rippedTrackTarget(files.at(5), "song"), dir.filePath("song.flac"));
        // A backslash also parts folders, so only the last piece counts, and a typed suffix
        // replaces the file's own.
        QCOMPARE(rippedTrackTarget(files.at(5), "x\\y.mp3"), dir.filePath("y.mp3"));
        QCOMPARE(rippedTrackTarget(files.at(5), "..."), dir.filePath("untitled.flac"));
        // Unsafe characters are dropped from the suffix, not turned into underscores: "f|l:a*c"
        // becomes "flac".
        QCOMPARE(rippedTrackTarget(files.at(5), "name.f|l:a*c"), dir.filePath("name.flac"));
    }
};

QTEST_MAIN(TestCdTools)
#include "test_cd_tools.moc"
