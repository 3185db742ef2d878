// The window's tag and file tools: which files they act on, the tag editor,
// fill and rename, convert, verify and the duplicate finder, driven through
// their dialogs and boxes.
#include "UiFixture.h"

#include "AudioFixtures.h"
#include "FileTools.h"
#include "Launcher.h"
#include "ListWidgets.h"
#include "ModalRobot.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <fileref.h>
#include <tpropertymap.h>

namespace {

// Ids become text so that QCOMPARE works on string lists and can print the entry that differs.
QStringList idsOf(const QList<Track>& tracks)
{
    QStringList ids;
    for (const Track& t : tracks)
        ids << QString::number(t.id);
    return ids;
}

// Reads the tag from the file on disk rather than from the library, so a test sees what was really
// saved. A file that can't be opened and a key that is absent both give an empty list.
QStringList tagValues(const QString& path, const char* key)
{
    TagLib::FileRef ref(QFile::encodeName(path).constData());
    QStringList values;
    if (ref.isNull() || !ref.file())
        return values;
    const TagLib::PropertyMap map = ref.file()->properties();
    const auto it = map.find(key);
    if (it != map.end())
        for (const TagLib::String& value : it->second)
            values << QString::fromStdString(value.to8Bit(true));
    return values;
}

// Gives one key a single value and saves the file. False means the file could not be opened or the
// save failed, so callers wrap the call in QVERIFY.
bool setTag(const QString& path, const char* key, const QString& value)
{
    TagLib::FileRef ref(QFile::encodeName(path).constData());
    if (ref.isNull() || !ref.file())
        return false;
    // setProperties replaces the whole set of properties, so the change starts from the existing
    // map to keep the file's other tags.
    TagLib::PropertyMap map = ref.file()->properties();
    map.replace(key, TagLib::StringList(TagLib::String(value.toUtf8().constData(), TagLib::String::UTF8)));
    ref.file()->setProperties(map);
    return ref.save();
}

// An unreadable file gives an empty array, just as an empty file does.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Shows the album holding `paths` and selects their rows in the given
// order, as the listener would; the track tree becomes the view used last.
void selectTracks(MainWindow& window, const QStringList& paths)
{
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    QList<int> ids;
    for (const QString& path : paths)
        ids << MainWindowTestAccess::trackForPath(window, path).id;
    // An id of -1 marks a path the library doesn't know, so callers must scan first. A failed
    // QVERIFY by default returns from this helper only, and the calling test carries on.
    QVERIFY(!ids.contains(-1));
    for (int row = 0; row < albums->count(); ++row) {
        // The row carries its album index in UserRole, so the lookup doesn't rely on the list
        // showing albums in the scanner's order. Only the first path picks the album; paths from
        // another album would find no row below.
        const int index = albums->item(row)->data(Qt::UserRole).toInt();
        if (scanner.albums().at(index).trackIds.contains(ids.first())) {
            albums->setCurrentRow(row);
            break;
        }
    }
    // setSelected adds to what is already selected, so rows left from an earlier call have to go
    // first.
    tree->clearSelection();
    // The ids form the outer loop so that rows are selected in the caller's order. With the loops
    // swapped they would be selected from top to bottom, and selectionFallbacks could not check
    // the order of picking.
    for (int id : ids)
        for (int row = 0; row < tree->topLevelItemCount(); ++row)
            if (tree->topLevelItem(row)->data(0, Qt::UserRole).toInt() == id)
                tree->topLevelItem(row)->setSelected(true);
    MainWindowTestAccess::activeList(window) = 2;
}

// Answers every message box with its default and records it.
std::function<void(QWidget*)> recordBoxes(ModalRobot*& robot, QMessageBox::StandardButton answer = QMessageBox::Ok)
{
    // The robot is held by reference to a pointer because the callback is needed to construct the
    // robot it later uses. Callers declare a null pointer, build the robot, then assign its
    // address; this must be done before a message box opens, and the pointer must outlive the
    // callback.
    return [&robot, answer](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            robot->answer(box, answer);
    };
}

} // namespace

class TestWindowFileTools : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test, failed ones included. convertThroughTheDialogs installs a starter that
    // captures its locals by reference, so it must not stay in place once that test has returned.
    void cleanup() { setDetachedStarter({}); }

    // Selected rows in the order picked, else the tree's current row, else
    // the playing track; with none of them, a box and nothing else.
    void selectionFallbacks()
    {
        UiFixture fixture(1, 3, 4000);
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
        auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
        // Together these steps remove the sources a selection could come from: no current album,
        // no selected album, and a last used view other than the track tree.
        albums->setCurrentRow(-1);
        albums->clearSelection();
        MainWindowTestAccess::activeList(window) = 0;
        QVERIFY(MainWindowTestAccess::selectedLocalTracks(window).isEmpty());

        ModalRobot* robot = nullptr;
        ModalRobot boxes(recordBoxes(robot));
        robot = &boxes;
        MainWindowTestAccess::fillMissingTags(window);
        MainWindowTestAccess::convertFiles(window);
        MainWindowTestAccess::editTags(window);
        // The list is compared whole, so a second box from one of the three calls would fail too.
        // The entries follow the order of the calls, each as title and text joined by a bar.
        QCOMPARE(boxes.boxes, (QStringList{"tagging|select local tracks first", "files|select local tracks first",
                                           "tagging|select a local track first"}));

        const int playing = MainWindowTestAccess::trackForPath(window, fixture.paths.at(1)).id;
        MainWindowTestAccess::startTrack(window, playing);
        // The engine takes up the track asynchronously, so the playing fallback can only be
        // checked once it reports the path.
        QTRY_COMPARE(fixture.engine().currentTrack().path, fixture.paths.at(1));
        QCOMPARE(idsOf(MainWindowTestAccess::selectedLocalTracks(window)), QStringList{QString::number(playing)});

        albums->setCurrentRow(0);
        albums->clearSelection();
        MainWindowTestAccess::activeList(window) = 0;
        tree->clearSelection();
        // NoUpdate makes the third row current without selecting it. The second track is still
        // playing, so getting the third back shows that the current row wins over the playing
        // track.
        tree->setCurrentItem(tree->topLevelItem(2), 0, QItemSelectionModel::NoUpdate);
        QCOMPARE(MainWindowTestAccess::selectedLocalTracks(window).size(), 1);
        QCOMPARE(MainWindowTestAccess::selectedLocalTracks(window).first().path, fixture.paths.at(2));

        // Picked against the row order, third then first, so a result sorted by row would fail.
        selectTracks(window, {fixture.paths.at(2), fixture.paths.at(0)});
        QStringList paths;
        for (const Track& t : MainWindowTestAccess::selectedLocalTracks(window))
            paths << t.path;
        QCOMPARE(paths, (QStringList{fixture.paths.at(2), fixture.paths.at(0)}));
        fixture.engine().stop();
    }

    // The editor writes only what was changed: an untagged file saved as it
    // is gains no "unknown artist", and retitling keeps both artists.
    void editorWritesOnlyChangedFields()
    {
        UiFixture fixture(1, 1, 200);
        const QString folder = fixture.musicDir() + "/tagged";
        QVERIFY(QDir().mkpath(folder));
        const QString bare = AudioFixtures::makeSineFile(folder, "bare", "flac", 0.3);
        const QString two = AudioFixtures::makeSineFile(folder, "two", "mp3", 0.3);
        QVERIFY(!bare.isEmpty() && !two.isEmpty());
        // The WAV sharing the encoded file's name would otherwise be scanned as a further track.
        QFile::remove(folder + "/bare.wav");
        QFile::remove(folder + "/two.wav");
        QVERIFY(setTag(two, "TITLE", "old"));
        // This is one stored value that the library splits into two artists and the editor shows
        // as "a, b". Writing the shown text back would therefore alter the file, which the check
        // after retitling would catch.
        QVERIFY(setTag(two, "ARTIST", "a; b"));
        QVERIFY(setTag(two, "ALBUM", "pair"));
        // Files without full tags are left out of the library unless this is on, and selectTracks
        // could then not find the bare file.
        fixture.settings.includeIncompleteMetadata = true;
        MainWindow& window = fixture.makeWindow();
        window.show();
        MainWindowTestAccess::scanner(window).setIncludeIncomplete(true);
        fixture.scan();

        QString artistShown;
        // Runs the editor once. editTags blocks while its dialog is open, and the robot's callback
        // works inside that time. The line edits are found by position, title first and artist
        // second; an empty newTitle leaves the fields as they were shown.
        auto edit = [&](const QString& newTitle) {
            ModalRobot robot([&](QWidget* modal) {
                if (modal->objectName() != QLatin1String("editTagsDialog"))
                    return;
                const QList<QLineEdit*> edits = modal->findChildren<QLineEdit*>();
                artistShown = edits.at(1)->text();
                if (!newTitle.isEmpty())
                    edits.at(0)->setText(newTitle);
                // The click is queued so that it comes after this callback has returned. With the
                // dialog as context, the call is dropped if the dialog is destroyed first.
                QTimer::singleShot(0, modal, [modal] {
                    modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
                });
            });
            MainWindowTestAccess::editTags(window);
        };

        selectTracks(window, {bare});
        // Taken before the editor opens, so the later comparison covers the whole file: even a
        // rewrite that left the artist empty would show.
        const QByteArray bareBytes = readAll(bare);
        edit(QString());
        QCOMPARE(artistShown, QStringLiteral("unknown artist"));
        QVERIFY(tagValues(bare, "ARTIST").isEmpty());
        QCOMPARE(readAll(bare), bareBytes);

        selectTracks(window, {two});
        edit(QStringLiteral("retitled"));
        QCOMPARE(artistShown, QStringLiteral("a, b"));
        QCOMPARE(tagValues(two, "TITLE"), QStringList{"retitled"});
        QCOMPARE(tagValues(two, "ARTIST"), QStringList{"a; b"});
        // The save schedules a rescan that shows the new title.
        QTRY_COMPARE(MainWindowTestAccess::trackForPath(window, two).title, QStringLiteral("retitled"));
        QCOMPARE(MainWindowTestAccess::trackForPath(window, two).artists, (QStringList{"a", "b"}));
    }

    void fillAndRename()
    {
        UiFixture fixture(1, 2, 200);
        const QString folder = fixture.musicDir() + "/loose";
        QVERIFY(QDir().mkpath(folder));
        const QString song = AudioFixtures::makeSineFile(folder, "05 my song", "mp3", 0.3);
        QVERIFY(!song.isEmpty());
        QFile::remove(folder + "/05 my song.wav");
        fixture.settings.includeIncompleteMetadata = true;
        MainWindow& window = fixture.makeWindow();
        window.show();
        MainWindowTestAccess::scanner(window).setIncludeIncomplete(true);
        fixture.scan();

        ModalRobot* robot = nullptr;
        // The rename asks for confirmation first, so the answer here is Yes rather than the
        // helper's default Ok.
        ModalRobot boxes(recordBoxes(robot, QMessageBox::Yes));
        robot = &boxes;
        selectTracks(window, {song});
        MainWindowTestAccess::fillMissingTags(window);
        // The title comes from the file name "05 my song.mp3", with the leading number and the
        // extension dropped.
        QCOMPARE(tagValues(song, "TITLE"), QStringList{"my song"});
        // The library's stand-ins for missing tags are not written.
        QVERIFY(tagValues(song, "ARTIST").isEmpty());
        QVERIFY(tagValues(song, "ALBUM").isEmpty());
        // Filled once, nothing is left to fill.
        MainWindowTestAccess::fillMissingTags(window);
        QCOMPARE(boxes.boxes, (QStringList{"tagging|filled missing tags for 1 track",
                                           "tagging|filled missing tags for 0 tracks"}));
        QTRY_COMPARE(MainWindowTestAccess::trackForPath(window, song).title, QStringLiteral("my song"));

        boxes.boxes.clear();
        selectTracks(window, fixture.paths);
        MainWindowTestAccess::renameFilesFromTags(window);
        QCOMPARE(boxes.boxes, (QStringList{"files|rename selected files from their tags", "files|renamed 2 files"}));
        // The new name is the track number padded to two digits, a dash and the title, with folder
        // and extension kept: track 1 titled "track 1" becomes "01 - track 1.wav".
        QVERIFY(QFileInfo::exists(fixture.musicDir() + "/album 1/01 - track 1.wav"));
        QVERIFY(QFileInfo::exists(fixture.musicDir() + "/album 1/02 - track 2.wav"));
        // The library learns the new paths through a rescan, and selectTracks needs an id for
        // them. The file then already has the name its tags give, so the next rename counts 0.
        QTRY_VERIFY(MainWindowTestAccess::trackForPath(window, fixture.musicDir() + "/album 1/01 - track 1.wav").id >= 0);
        boxes.boxes.clear();
        selectTracks(window, {fixture.musicDir() + "/album 1/01 - track 1.wav"});
        MainWindowTestAccess::renameFilesFromTags(window);
        QCOMPARE(boxes.boxes.last(), QStringLiteral("files|renamed 0 files"));
    }

    // Three files to opus: the format box, the folder box, three starts with
    // the arguments, three decodable outputs.
    void convertThroughTheDialogs()
    {
        if (findFfmpeg().isEmpty())
            QSKIP("ffmpeg is not installed");
        UiFixture fixture(1, 3, 400);
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        QTemporaryDir out;
        QList<QStringList> started;
        setDetachedStarter([&](const QString& program, const QStringList& args, const QString&) {
            started << args;
            return QProcess::execute(program, args) == 0;
        });
        ModalRobot* robot = nullptr;
        ModalRobot answers([&](QWidget* modal) {
            if (auto* input = qobject_cast<QInputDialog*>(modal)) {
                QCOMPARE(input->comboBoxItems(), (QStringList{"flac", "wav", "mp3", "opus"}));
                input->setTextValue(QStringLiteral("opus"));
                QTimer::singleShot(0, input, &QDialog::accept);
            } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
                // fileNameEdit is the name field inside Qt's own widget-based file dialog, so this
                // relies on the native dialog not being used. The queued accept still reaches the
                // file dialog's override, which reads the folder from that field.
                files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(out.path());
                QTimer::singleShot(0, files, &QDialog::accept);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                robot->answer(box, QMessageBox::Ok);
            }
        });
        robot = &answers;
        selectTracks(window, fixture.paths);
        MainWindowTestAccess::convertFiles(window);
        QCOMPARE(answers.boxes, QStringList{"files|started 3 conversions"});
        QCOMPARE(started.size(), 3);
        QStringList outputs;
        for (int i = 0; i < 3; ++i) {
            // The number is padded to two digits, so i = 0 gives "01.opus" and i = 2 gives
            // "03.opus".
            outputs << QDir(out.path()).filePath(QStringLiteral("%1.opus").arg(i + 1, 2, 10, QLatin1Char('0')));
            // The order matters to ffmpeg: options placed after the input apply to the output that
            // follows them. The -n option makes it refuse to overwrite an existing file.
            QCOMPARE(started.at(i), (QStringList{"-n", "-i", fixture.paths.at(i), "-codec:a", "libopus", "-b:a", "160k",
                                                 outputs.last()}));
        }
        FileVerifier check(findFfmpeg(), outputs);
        // The spy is attached before start so that the finished signal can't be missed.
        QSignalSpy done(&check, &FileVerifier::finished);
        check.start();
        QVERIFY(done.wait(30000));
        QCOMPARE(check.failures(), QStringList());
    }

    // A cut file is listed by name; a good one passes; the modal progress
    // dialog is up while the children run.
    void verifyThroughTheProgressDialog()
    {
        if (findFfmpeg().isEmpty())
            QSKIP("ffmpeg is not installed");
        UiFixture fixture(1, 1, 200);
        const QString folder = fixture.musicDir() + "/check";
        QVERIFY(QDir().mkpath(folder));
        QRandomGenerator random(3);
        // 44100 frames a second times 2 channels times 2 seconds gives 176400 samples. The fixed
        // seed repeats the same noise on each run, with values from -0.3 to just under 0.3. Noise
        // compresses poorly, so half of the encoded file still ends well inside the audio.
        QList<float> noise(44100 * 2 * 2);
        for (float& s : noise)
            s = float(random.generateDouble() * 0.6 - 0.3);
        QVERIFY(AudioFixtures::writeWav(folder + "/noise.wav", noise, 2, 44100));
        QVERIFY(AudioFixtures::encode(folder + "/noise.wav", "flac", folder + "/good.flac"));
        QFile::remove(folder + "/noise.wav");
        // One album, so both rows show in the track tree together.
        QVERIFY(setTag(folder + "/good.flac", "ALBUM", "check"));
        QVERIFY(setTag(folder + "/good.flac", "ARTIST", "v"));
        // Read after tagging, so the cut copy carries the same album and artist; FLAC keeps its
        // tags ahead of the audio, where the cut doesn't reach them.
        const QByteArray bytes = readAll(folder + "/good.flac");
        {
            // The inner scope closes the file, which flushes it to disk before the scan reads it.
            QFile cut(folder + "/cut.flac");
            QVERIFY(cut.open(QIODevice::WriteOnly));
            cut.write(bytes.left(bytes.size() / 2));
        }
        MainWindow& window = fixture.makeWindow();
        window.show();
        // The test gives these files no title, so the scanner has to accept incomplete tags.
        MainWindowTestAccess::scanner(window).setIncludeIncomplete(true);
        fixture.scan();

        ModalRobot* robot = nullptr;
        QStringList progressTitles;
        ModalRobot answers([&](QWidget* modal) {
            // The progress dialog is only noted, not answered: it has to close by itself when the
            // verification ends.
            if (qobject_cast<QProgressDialog*>(modal))
                progressTitles << modal->windowTitle();
            else if (auto* box = qobject_cast<QMessageBox*>(modal))
                robot->answer(box, QMessageBox::Ok);
        });
        robot = &answers;
        selectTracks(window, {folder + "/good.flac", folder + "/cut.flac"});
        MainWindowTestAccess::verifyFiles(window);
        // The second run leaves out the cut file, so the two boxes show both outcomes, the failing
        // one listing the bare file name without its folder.
        selectTracks(window, {folder + "/good.flac"});
        MainWindowTestAccess::verifyFiles(window);
        QCOMPARE(answers.boxes,
                 (QStringList{"files|failed verification:\ncut.flac", "files|all selected files verified"}));
        QVERIFY(!progressTitles.isEmpty());
        QCOMPARE(progressTitles.first(), QStringLiteral("files"));
    }

    void duplicatesDialog()
    {
        UiFixture fixture(2, 2, 300);
        // A second copy of a file: same tags, same length.
        QVERIFY(QFile::copy(fixture.paths.at(0), fixture.musicDir() + "/album 1/copy.wav"));
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        QString shown;
        ModalRobot robot([&](QWidget* modal) {
            if (modal->objectName() != QLatin1String("dedupeDialog"))
                return;
            QCOMPARE(modal->windowTitle(), QStringLiteral("dedupe"));
            // The text is copied while the dialog exists, since it is closed before findDuplicates
            // returns.
            shown = modal->findChild<QPlainTextEdit*>()->toPlainText();
            QTimer::singleShot(0, modal, [modal] {
                modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
        });
        MainWindowTestAccess::findDuplicates(window);
        QStringList group{QDir::toNativeSeparators(fixture.paths.at(0)),
                          QDir::toNativeSeparators(fixture.musicDir() + "/album 1/copy.wav")};
        group.sort();
        // Both lists are sorted because the order inside a group doesn't matter here. Blank lines
        // are dropped, and the exact match also shows that the fixture's other tracks are not
        // listed.
        QStringList lines = shown.split('\n', Qt::SkipEmptyParts);
        lines.sort();
        QCOMPARE(lines, group);

        QFile::remove(fixture.musicDir() + "/album 1/copy.wav");
        // The finder works from the library, so the removed copy has to be scanned out before the
        // second search.
        fixture.scan();
        MainWindowTestAccess::findDuplicates(window);
        QCOMPARE(shown, QStringLiteral("no likely duplicates found"));
    }
};

// Supplies main with the application object that widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_MAIN(TestWindowFileTools)
#include "test_window_filetools.moc"
