// The tag editor through its own dialog and save path: a field counts as
// edited only when the listener changed it, so a title edit leaves lyrics
// with CRLF line ends (which the dialog's text box shows with LF) and every
// other frame exactly as they were.
#include "UiFixture.h"

#include "Id3Fixtures.h"
#include "ModalRobot.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QtTest>

using namespace Id3Fixtures;

namespace {

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Shows the album holding `path` and selects its row, as the listener would.
void selectTrack(MainWindow& window, const QString& path)
{
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    auto* albums = window.findChild<QListWidget*>(QStringLiteral("albums"));
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    const int id = MainWindowTestAccess::trackForPath(window, path).id;
    QVERIFY(id >= 0);
    // An album is found through its row's UserRole value, which indexes scanner.albums(); the row
    // number itself may differ from that index. If several albums held the track, the last
    // matching row would stay current.
    for (int row = 0; row < albums->count(); ++row)
        if (scanner.albums().at(albums->item(row)->data(Qt::UserRole).toInt()).trackIds.contains(id))
            albums->setCurrentRow(row);
    // Dropping the earlier selection first leaves the wanted track as the only one the editor is
    // opened for.
    tree->clearSelection();
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        if (tree->topLevelItem(row)->data(0, Qt::UserRole).toInt() == id)
            tree->topLevelItem(row)->setSelected(true);
    MainWindowTestAccess::activeList(window) = 2;
}

} // namespace

class TestWindowTagEdits : public QObject
{
    Q_OBJECT

private slots:
    // Each row's number is both the tag version written into the file and the version expected
    // after the save.
    void titleEditKeepsCrlfLyricsAndEveryFrame_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("id3v2.3") << 3;
        QTest::newRow("id3v2.4") << 4;
    }

    void titleEditKeepsCrlfLyricsAndEveryFrame()
    {
        QFETCH(int, version);
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (ffmpeg.isEmpty())
            QSKIP("ffmpeg is not installed");
        UiFixture fixture(1, 1, 200);
        const QString folder = fixture.musicDir() + "/crlf";
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/song.mp3";
        // With "-id3v2_version 0" ffmpeg writes no ID3v2 tag of its own, so the tag put in front
        // of the audio below is the only one.
        QCOMPARE(QProcess::execute(ffmpeg, {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5",
                                            "-c:a", "libmp3lame", "-id3v2_version", "0", path}),
                 0);
        // Values that a needless rewrite could alter: a track number with its total, a genre with
        // a numeric prefix, two COMM frames that differ by language, and lyrics ending in CRLF.
        QList<Frame> frames{{"TIT2", latin1Text("Old Title")},
                            {"TPE1", latin1Text("Singer")},
                            {"TALB", latin1Text("Record")},
                            {"TRCK", latin1Text("3/12")},
                            {"TCON", latin1Text("(17)Rock")},
                            {"COMM", languageText("eng", "", "english note")},
                            {"COMM", languageText("deu", "", "deutsche notiz")},
                            {"USLT", languageText("eng", "", "line one\r\nline two\r\n")}};
        // ID3v2.4 dropped these two frames, so version 3 is tested with 10 frames and version 4
        // with 8.
        if (version == 3)
            frames << Frame{"TRDA", latin1Text("1st January")} << Frame{"TSIZ", latin1Text("4242")};
        {
            // The audio is read before the file is opened for writing, since WriteOnly truncates
            // it. The block's end closes the file, so the scan reads it complete.
            QFile file(path);
            const QByteArray audio = readAll(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(tag(version, frames) + audio);
        }
        MainWindow& window = fixture.makeWindow();
        window.show();
        fixture.scan();
        QCOMPARE(MainWindowTestAccess::trackForPath(window, path).title, QStringLiteral("Old Title"));
        // Without CRLF in the scanned lyrics the test would prove nothing about keeping it.
        QVERIFY(MainWindowTestAccess::trackForPath(window, path).unsyncedLyrics.contains("\r\n"));

        selectTrack(window, path);
        QString lyricsShown;
        // The robot must exist before editTags() opens the dialog. It ignores other modals, and
        // clicks Ok from a later event loop turn, after this callback has returned.
        ModalRobot robot([&](QWidget* modal) {
            if (modal->objectName() != QLatin1String("editTagsDialog"))
                return;
            lyricsShown = modal->findChild<QPlainTextEdit*>()->toPlainText();
            // The title is taken to be the first line edit found, so this depends on the order of
            // the dialog's fields.
            modal->findChildren<QLineEdit*>().at(0)->setText(QStringLiteral("New Title"));
            QTimer::singleShot(0, modal, [modal] {
                modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
        });
        MainWindowTestAccess::editTags(window);
        // The box shows 17 characters where the frame holds 20: both CRs and the final line break
        // are gone. Comparing the box with the stored text would therefore report an edit nobody
        // made.
        QCOMPARE(lyricsShown, QStringLiteral("line one\nline two"));

        int versionAfter = 0;
        const QList<Frame> after = fileFrames(path, &versionAfter);
        QCOMPARE(versionAfter, version);
        // Equal sizes keep after.at(i) in range below, where the frames' order is checked as well
        // as their bytes.
        QCOMPARE(after.size(), frames.size());
        for (int i = 0; i < frames.size(); ++i) {
            QCOMPARE(after.at(i).first, frames.at(i).first);
            if (frames.at(i).first == "TIT2")
                QCOMPARE(after.at(i).second, latin1Text("New Title"));
            else
                QVERIFY2(after.at(i).second == frames.at(i).second, frames.at(i).first.constData());
        }
        // Polled, because the window's own track may take the new title only after the file has
        // been written.
        QTRY_COMPARE(MainWindowTestAccess::trackForPath(window, path).title, QStringLiteral("New Title"));
    }
};

QTEST_MAIN(TestWindowTagEdits)
#include "test_window_tag_edits.moc"
