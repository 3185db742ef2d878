// Convert arguments and output names, conversions with the real ffmpeg, and
// the duplicate keys.
#include "FileTools.h"

#include "AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Compares argument lists, output names and duplicate groups with literal expectations, then runs
// ffmpeg on generated sine files to prove that the planned names and arguments work together. In
// the conversion test, convertOutputPaths picks the names, convertArguments turns each pair into a
// command line, QProcess runs it, and FileVerifier checks the results. The tests share no state:
// those that write files use a QTemporaryDir of their own. When findFfmpeg returns nothing,
// initTestCase skips the whole class, including the tests that start no process.
QByteArray readAll(const QString& path)
{
    // A file that cannot be opened reads the same as an empty one, so a check against expected
    // non-empty bytes also fails when the file is missing.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    // The result of mkpath needs no check: without the folder, the open below fails. The bytes are
    // flushed when the QFile goes out of scope, so callers can read the file as soon as this
    // returns.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs the verifier to its end and returns the failures.
QStringList verify(const QStringList& paths, int limitMs = 30000)
{
    FileVerifier verifier(findFfmpeg(), paths);
    verifier.setTimeLimitMs(limitMs);
    // The spy must be connected before start(), or a finished signal emitted during that call
    // would be missed.
    QSignalSpy done(&verifier, &FileVerifier::finished);
    verifier.start();
    // A signal already recorded must not be waited for again, since wait() looks for a new one and
    // would sit out its full 60 seconds.
    if (done.isEmpty())
        done.wait(60000);
    return verifier.failures();
}

Track track(const QString& artist, const QString& album, const QString& title, qint64 ms, const QString& path)
{
    Track t;
    // An empty artist leaves the list empty instead of holding one empty string; the album artist
    // and unknown artist rows below depend on that.
    if (!artist.isEmpty())
        t.artists = {artist};
    t.album = album;
    t.title = title;
    t.durationMs = ms;
    t.path = path;
    return t;
}

} // namespace

class TestFileTools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (findFfmpeg().isEmpty())
            QSKIP("ffmpeg is not installed");
    }

    void arguments()
    {
        // List comparisons are exact in content and order. Order matters to ffmpeg too: options
        // apply to the next file named, so the codec options stand between the input and the
        // output path.
        QCOMPARE(convertFormats(), (QStringList{"flac", "wav", "mp3", "opus"}));
        QCOMPARE(convertArguments("/m/a.flac", "opus", "/o/a.opus"),
                 (QStringList{"-n", "-i", "/m/a.flac", "-codec:a", "libopus", "-b:a", "160k", "/o/a.opus"}));
        QCOMPARE(convertArguments("/m/a.flac", "mp3", "/o/a.mp3"),
                 (QStringList{"-n", "-i", "/m/a.flac", "-codec:a", "libmp3lame", "-q:a", "2", "/o/a.mp3"}));
        // With wav and flac no codec is given, and ffmpeg chooses one from the output's extension.
        QCOMPARE(convertArguments("/m/a.mp3", "wav", "/o/a.wav"), (QStringList{"-n", "-i", "/m/a.mp3", "/o/a.wav"}));
        QCOMPARE(convertArguments("/m/a.mp3", "flac", "/o/a.flac"), (QStringList{"-n", "-i", "/m/a.mp3", "/o/a.flac"}));
        QCOMPARE(verifyArguments("/m/a.flac"),
                 (QStringList{"-nostdin", "-xerror", "-v", "error", "-err_detect", "crccheck", "-progress", "pipe:1",
                              "-i", "/m/a.flac", "-map", "0:a", "-f", "null", "-"}));
        // Passing true drops -xerror, the option that makes ffmpeg stop at the first error; the
        // other options stay the same.
        QCOMPARE(verifyArguments("/m/a.wav", true),
                 (QStringList{"-nostdin", "-v", "error", "-err_detect", "crccheck", "-progress", "pipe:1", "-i",
                              "/m/a.wav", "-map", "0:a", "-f", "null", "-"}));
    }

    // Outputs never meet a source, an existing file or each other.
    void outputNames()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath("out");
        QVERIFY(writeBytes(dir.filePath("one/x.flac"), "1"));
        QVERIFY(writeBytes(dir.filePath("two/x.flac"), "2"));
        QVERIFY(writeBytes(dir.filePath("one/my   song.flac"), "3"));
        QVERIFY(writeBytes(dir.filePath("one/   .flac"), "4"));
        QVERIFY(writeBytes(out + "/my song.mp3", "taken"));
        const QStringList names = convertOutputPaths({dir.filePath("one/x.flac"), dir.filePath("two/x.flac"),
                                                      dir.filePath("one/my   song.flac"), dir.filePath("one/   .flac")},
                                                     out, "mp3");
        // Both x.flac sources want x.mp3, which is not on disk, so the second gets (2) only
        // because the first has claimed the name. "my   song" collapses to "my song", whose mp3
        // does exist, hence (2) again. A stem of blanks alone becomes "untitled".
        QCOMPARE(names, (QStringList{out + "/x.mp3", out + "/x (2).mp3", out + "/my song (2).mp3",
                                     out + "/untitled.mp3"}));
        // In place, in its own format: the source is never the output.
        QCOMPARE(convertOutputPaths({dir.filePath("one/x.flac")}, dir.filePath("one"), "flac"),
                 QStringList{dir.filePath("one/x (2).flac")});
    }

    // Three files to opus with the real ffmpeg: decodable outputs; an output
    // that already exists and a source converted in place stay as they were.
    void conversions()
    {
        QTemporaryDir dir;
        QStringList sources;
        for (const char* name : {"a", "b", "c"}) {
            const QString made = AudioFixtures::makeSineFile(dir.path(), name, "flac", 0.4);
            QVERIFY(!made.isEmpty());
            sources << made;
        }
        const QString out = dir.filePath("out");
        QVERIFY(QDir().mkpath(out));
        // These bytes are not audio on purpose: they show later whether anything wrote to the
        // file.
        QVERIFY(writeBytes(out + "/a.opus", "already here"));
        const QStringList outputs = convertOutputPaths(sources, out, "opus");
        QCOMPARE(outputs, (QStringList{out + "/a (2).opus", out + "/b.opus", out + "/c.opus"}));
        // execute() blocks until ffmpeg exits and returns a negative value when it cannot start or
        // crashes, so 0 means a completed run. The log level goes in front, leaving the arguments
        // under test as they were built.
        for (int i = 0; i < sources.size(); ++i)
            QCOMPARE(QProcess::execute(findFfmpeg(), QStringList{"-v", "error"} + convertArguments(sources.at(i), "opus",
                                                                                                     outputs.at(i))),
                     0);
        QCOMPARE(verify(outputs), QStringList());
        QCOMPARE(readAll(out + "/a.opus"), QByteArray("already here"));

        // Taken before the in-place conversion, so that the comparisons below can reveal a change
        // to the source.
        const QByteArray source = readAll(sources.first());
        const QString inPlace = convertOutputPaths({sources.first()}, dir.path(), "flac").first();
        QCOMPARE(inPlace, dir.filePath("a (2).flac"));
        QCOMPARE(QProcess::execute(findFfmpeg(), QStringList{"-v", "error"}
                                                     + convertArguments(sources.first(), "flac", inPlace)),
                 0);
        QCOMPARE(readAll(sources.first()), source);

        // Should a name be taken after it was chosen, ffmpeg leaves it alone.
        QVERIFY(QProcess::execute(findFfmpeg(), QStringList{"-v", "quiet"}
                                                    + convertArguments(sources.at(1), "opus", out + "/a.opus"))
                != 0);
        QCOMPARE(readAll(out + "/a.opus"), QByteArray("already here"));
        // Names a source directly as the output, going around convertOutputPaths, so -n alone has
        // to protect it.
        QVERIFY(QProcess::execute(findFfmpeg(), QStringList{"-v", "quiet", "-n", "-i", sources.at(1), sources.first()})
                != 0);
        QCOMPARE(readAll(sources.first()), source);
    }

    void duplicateKeys_data()
    {
        // Each row gives the tracks in order and the groups of paths expected from them; an empty
        // list means that no two tracks match.
        QTest::addColumn<QList<Track>>("tracks");
        QTest::addColumn<QList<QStringList>>("groups");
        // Besides case and blanks, this row shows 1000 and 1999 ms falling into one step.
        QTest::newRow("case and spacing fold")
            << QList<Track>{track("The  Band", "Live", "Song One", 1000, "/m/1.flac"),
                            track("the band", " live ", "song   one", 1999, "/m/2.mp3")}
            << QList<QStringList>{{"/m/1.flac", "/m/2.mp3"}};
        QTest::newRow("1999 and 2000 ms are different steps")
            << QList<Track>{track("a", "b", "c", 1999, "/m/1.flac"), track("a", "b", "c", 2000, "/m/2.flac")}
            << QList<QStringList>{};
        // The -5 counts as 0 and joins the second track, while 2000 ms lies beyond that step.
        QTest::newRow("unknown length is step 0")
            << QList<Track>{track("a", "b", "c", -5, "/m/1.flac"), track("a", "b", "c", 0, "/m/2.flac"),
                            track("a", "b", "c", 2000, "/m/3.flac")}
            << QList<QStringList>{{"/m/1.flac", "/m/2.flac"}};
        Track remote = track("a", "b", "c", 10, "https://h/c.mp3");
        remote.remoteSite = true;
        // All three have the same texts and length, but only the first qualifies, and a single
        // track makes no group.
        QTest::newRow("remote never, empty path never")
            << QList<Track>{track("a", "b", "c", 10, "/m/1.flac"), remote, track("a", "b", "c", 10, "")}
            << QList<QStringList>{};
        // Without track artists the album artist is used, and "A" folds to match "a". The third
        // track has neither, so it matches the one literally named "Unknown Artist".
        Track byAlbumArtist = track("", "b", "c", 10, "/m/2.flac");
        byAlbumArtist.albumArtist = QStringLiteral("A");
        QTest::newRow("artist text: album artist, then unknown artist")
            << QList<Track>{track("a", "b", "c", 10, "/m/1.flac"), byAlbumArtist, track("", "b", "c", 10, "/m/3.flac"),
                            track("Unknown Artist", "b", "c", 10, "/m/4.flac"), track("x", "y", "z", 1, "/m/5.flac"),
                            track("x", "y", "z", 1, "/m/6.flac")}
            << QList<QStringList>{{"/m/1.flac", "/m/2.flac"}, {"/m/3.flac", "/m/4.flac"}, {"/m/5.flac", "/m/6.flac"}};
    }

    void duplicateKeys()
    {
        QFETCH(QList<Track>, tracks);
        QFETCH(QList<QStringList>, groups);
        // The length comes from a callback instead of being read by duplicateGroups itself. The
        // comparison also fixes the order of the groups and of the paths within them.
        QCOMPARE(duplicateGroups(tracks, [](const Track& t) { return t.durationMs; }), groups);
    }
};

QTEST_GUILESS_MAIN(TestFileTools)
#include "test_file_tools.moc"
