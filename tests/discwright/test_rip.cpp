// Ripping whole discs from the fake drive: files, progress, cancellation,
// failures and encoding.
#include "discwright.h"

#include "FakeDrive.h"
#include "TestAppDir.h"
#include "TestDecode.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>
#include <QtEndian>

extern "C" {
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// A copy of one progress call, kept so that a test can look at the whole sequence once the rip is
// over.
struct Report {
    int percent;
    int track;
    int trackCount;
    QString text;
};

// Records the reports of one rip and can cancel it at a chosen one. Its address travels through
// the C interface as the user argument, so the object must stay in place until the rip returns.
struct Progress {
    std::vector<Report> reports;
    int stopAt = -1; // index of the report answered with 0

    // Static because the library takes a plain function pointer; the object comes back through
    // user. The report is stored before the answer is chosen, so its index is size - 1: with
    // stopAt 4 the fifth report is answered with 0 and is still in the list. With -1 no index
    // matches and the rip runs on.
    static int callback(const tvn_cd_progress_info* info, void* user)
    {
        auto* self = static_cast<Progress*>(user);
        // The text is copied, so nothing here relies on info living past the call. A null text
        // becomes an empty string.
        self->reports.push_back(Report{info->percent, info->track, info->track_count,
                                       QString::fromUtf8(info->text ? info->text : "")});
        return int(self->reports.size()) - 1 == self->stopAt ? 0 : 1;
    }
};

// Lists files by path relative to folder. Hidden ones count too, so a leftover with a dot name
// would fail a comparison. Directory walks have no fixed order, hence the sort. Empty directories
// do not show, and a missing folder gives an empty list.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A file that cannot be opened reads as empty, so a missing file fails the caller's content check
// and needs no error path here.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A three-track disc; the middle track spans several 16-sector chunks and
// ends in a partial one.
void threeTracks(FakeDrive& drive)
{
    // 72 sectors in all, read as 16 + 4, 16 + 16 + 13 and 7. The read counts, report indexes and
    // percentages expected below follow from these lengths, so change them together.
    drive.addAudioTrack(20);
    drive.addAudioTrack(45);
    drive.addAudioTrack(7);
}

// One rip request with everything its raw pointers refer to. options.dest points into dest, which
// is a member for that reason; a test that puts its own string into options must keep that string
// alive until run() returns.
struct Rip {
    QByteArray dest;
    tvn_cd_options options{};
    Progress progress;
    char err[1024] = "";

    explicit Rip(const TestAppDir& dir) : dest(QFile::encodeName(dir.filePath("rips")))
    {
        options.backend = 1;
        options.dest = dest.constData();
        options.verify = 1;
        options.album = "Album";
        options.artist = "Artist";
    }

    // Nonzero on success; on failure 0, with the reason in err.
    int run() { return tvn_cd_rip_disc(&options, &Progress::callback, &progress, err, sizeof err); }
    // Taken from dest and not from options.dest, so it still names the original folder after a
    // test has redirected the request.
    QString folder() const { return QFile::decodeName(dest); }
};

} // namespace

// Qt Test runs each private slot as a test, apart from initTestCase, which runs first, and the
// _data slots, which supply rows to the test of the same name. A FakeDrive is never handed to the
// library: having one in scope is what puts it in place of the real drive.
class TestRip : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        av_log_set_level(AV_LOG_ERROR);
    }

    void ripsToWav()
    {
        TestAppDir dir;
        FakeDrive drive;
        threeTracks(drive);
        Rip rip(dir);
        rip.options.genre = "Jazz";
        QVERIFY2(rip.run(), rip.err);
        // Success must leave the message empty, not just return nonzero.
        QCOMPARE(rip.err, "");

        // No pattern is set, so this also pins the default layout of artist folder, album folder
        // and two-digit track number.
        const QStringList expected{"Artist/Album/01 - track 01.wav", "Artist/Album/02 - track 02.wav",
                                   "Artist/Album/03 - track 03.wav"};
        QCOMPARE(filesUnder(rip.folder()), expected);
        for (int t = 1; t <= 3; ++t) {
            const QByteArray file = readFile(rip.folder() + "/" + expected[t - 1]);
            const QByteArray pcm = drive.trackPcm(t);
            QCOMPARE(file.left(4), QByteArray("RIFF"));
            // Offset 40 of the header holds the size of the audio data alone, while offset 4 holds
            // the size of everything after the first 8 bytes and so covers the INFO chunk too.
            QCOMPARE(qFromLittleEndian<quint32>(file.constData() + 40), quint32(pcm.size()));
            QCOMPARE(qFromLittleEndian<quint32>(file.constData() + 4), quint32(file.size() - 8));
            // The audio follows the 44-byte header; the INFO chunk comes after it.
            QVERIFY(file.mid(44, pcm.size()) == pcm);
            const QByteArray info = file.mid(44 + pcm.size());
            QVERIFY(info.startsWith("LIST"));
            // The explicit lengths are needed because the literals contain zero bytes. The INAM
            // size is 9 for the eight characters of "track 01" and their terminator; 15 bytes are
            // compared here (4 + 4 + 7) before the digit is added.
            QVERIFY(info.contains(QByteArray("INAM\x09\0\0\0track 0", 15) + QByteArray::number(t)));
            QVERIFY(info.contains(QByteArray("IGNR\x05\0\0\0Jazz\0", 13)));
        }

        const std::vector<Report>& r = rip.progress.reports;
        // The opening report, one for each of the 2, 3 and 1 chunks, and the closing one.
        QVERIFY(r.size() >= 2 + 2 + 3 + 1);
        QCOMPARE(r.front().percent, 0);
        QCOMPARE(r.front().track, 0);
        QCOMPARE(r.front().trackCount, 3);
        QCOMPARE(r.front().text, "linux c2 unavailable, using secure retries");
        QCOMPARE(r.back().percent, 100);
        QCOMPARE(r.back().track, 3);
        QCOMPARE(r.back().text, "rip complete");
        // Neither percent nor track may ever step back, including from the opening report's track
        // 0 to track 1.
        for (size_t i = 1; i < r.size(); ++i) {
            QVERIFY(r[i].percent >= r[i - 1].percent);
            QVERIFY(r[i].track >= r[i - 1].track);
            QCOMPARE(r[i].trackCount, 3);
        }
        QCOMPARE(r[1].text, "ripping track 1 of 3");
        // A report counts the chunk just read: 16 of 72 sectors give 22 after integer division.
        QCOMPARE(r[1].percent, 16 * 100 / 72);
        QCOMPARE(r[r.size() - 2].text, "ripping track 3 of 3");
        QCOMPARE(r[r.size() - 2].percent, 100);
        // One read per chunk, although verify is set: a clean disc costs no extra reads.
        QCOMPARE(drive.readCount(), 2 + 3 + 1);
        QCOMPARE(drive.openCount(), 1);
        QCOMPARE(drive.closeCount(), 1);
        QCOMPARE(drive.ejectCount(), 0);
    }

    void ripsToFlac()
    {
        TestAppDir dir;
        FakeDrive drive;
        threeTracks(drive);
        Rip rip(dir);
        rip.options.format = "flac";
        rip.options.pattern = "{track} {title}";
        rip.options.eject = 1;
        QVERIFY2(rip.run(), rip.err);
        QCOMPARE(filesUnder(rip.folder()), (QStringList{"1 track 01.flac", "2 track 02.flac", "3 track 03.flac"}));
        for (int t = 1; t <= 3; ++t) {
            // arg() replaces both %1 markers, so t = 2 gives "/2 track 02.flac".
            const Decoded decoded = decode(rip.folder() + QString("/%1 track 0%1.flac").arg(t));
            QCOMPARE(decoded.codec, "flac");
            QVERIFY(decoded.s16 == drive.trackPcm(t));
        }
        // The checks in the loop run only if the report turns up, so the flag makes sure that it
        // did.
        bool encodingReported = false;
        for (const Report& report : rip.progress.reports) {
            if (report.text == "encoding track 2 of 3") {
                encodingReported = true;
                QCOMPARE(report.track, 2);
                // Encoding starts after the track is read and adds no progress of its own: 20 + 45
                // = 65 of 72 sectors give 90.
                QCOMPARE(report.percent, 65 * 100 / 72);
            }
        }
        QVERIFY(encodingReported);
        QCOMPARE(drive.ejectCount(), 1);
    }

    void cancelling_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<int>("stopAt");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("at the opening report") << QByteArray("wav") << 0 << QStringList();
        // WAV has no encoding reports, so indexes 1 and 2 belong to track 1 and 3 to 5 to track 2.
        // Index 4 stops at its second chunk, with only track 1 finished.
        QTest::newRow("in the middle of track 2") << QByteArray("wav") << 4 << QStringList{"01.wav"};
        // Reports: opening, 2 chunks of track 1, encoding track 1, 3 chunks of track 2, encoding track 2.
        QTest::newRow("before encoding track 2") << QByteArray("mp3") << 7 << QStringList{"01.mp3"};
    }

    void cancelling()
    {
        QFETCH(QByteArray, format);
        QFETCH(int, stopAt);
        TestAppDir dir;
        FakeDrive drive;
        threeTracks(drive);
        Rip rip(dir);
        rip.options.pattern = "{track:2}";
        rip.options.format = format.constData();
        rip.progress.stopAt = stopAt;
        QCOMPARE(rip.run(), 0);
        QCOMPARE(rip.err, "cancelled");
        QTEST(filesUnder(rip.folder()), "left");
        // No report may follow the one that was answered with 0.
        QCOMPARE(int(rip.progress.reports.size()), stopAt + 1);
        QCOMPARE(drive.openCount(), drive.closeCount());
        if (stopAt == 0)
            QCOMPARE(drive.readCount(), 0);
    }

    void readFailureLeavesNoPartialFile()
    {
        TestAppDir dir;
        FakeDrive drive;
        threeTracks(drive);
        // Sector 20 of track 2 lies in its second chunk (16 to 31), so part of the track has
        // already been read when the failure comes.
        drive.failReadsAt(drive.trackStart(2) + 20, "linux cd sector read failed: input/output error");
        Rip rip(dir);
        rip.options.pattern = "{track:2}";
        QCOMPARE(rip.run(), 0);
        QCOMPARE(rip.err, "linux cd sector read failed: input/output error");
        QCOMPARE(filesUnder(rip.folder()), QStringList{"01.wav"});
        // The length stops the comparison before the INFO chunk that follows the audio.
        QCOMPARE(readFile(rip.folder() + "/01.wav").mid(44, 20 * 2352), drive.trackPcm(1));
        QCOMPARE(drive.openCount(), drive.closeCount());
    }

    void collidingNamesFailBeforeWriting()
    {
        TestAppDir dir;
        FakeDrive drive;
        threeTracks(drive);
        Rip rip(dir);
        // Without a track or title field every track gets the same name.
        rip.options.pattern = "{album}";
        QCOMPARE(rip.run(), 0);
        QCOMPARE(QString::fromUtf8(rip.err),
                 QString("tracks 1 and 2 would both be written to %1/Album.wav").arg(rip.folder()));
        QCOMPARE(drive.readCount(), 0);
        // Not even the opening report is sent: the names are checked before progress starts.
        QVERIFY(rip.progress.reports.empty());
        QVERIFY(filesUnder(rip.folder()).isEmpty());
        QCOMPARE(drive.openCount(), drive.closeCount());
    }

    void replacesAnEarlierRip()
    {
        TestAppDir dir;
        FakeDrive drive;
        drive.addAudioTrack(5);
        Rip rip(dir);
        rip.options.pattern = "t";
        // QFile does not create missing directories, so the folder has to exist before the old
        // file is opened.
        QDir().mkpath(rip.folder());
        QFile old(rip.folder() + "/t.wav");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'x'));
        // Closing flushes the buffered bytes, so the old file is complete on disk before the rip
        // meets it.
        old.close();
        QVERIFY2(rip.run(), rip.err);
        QCOMPARE(readFile(rip.folder() + "/t.wav").mid(44, 5 * 2352), drive.trackPcm(1));
        // A single entry also shows that no temporary or backup file stays behind.
        QCOMPARE(filesUnder(rip.folder()), QStringList{"t.wav"});
    }

    void openingText_data()
    {
        QTest::addColumn<int>("probe"); // -1 none (linux), 0 refused, 1 works
        QTest::addColumn<QByteArray>("correction");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("probes");
        QTest::addColumn<bool>("c2Reads");
        QTest::newRow("linux, c2") << -1 << QByteArray() << "linux c2 unavailable, using secure retries" << 0
                                   << false;
        QTest::newRow("linux, secure") << -1 << QByteArray("secure") << "ripping with linux secure retries" << 0
                                       << false;
        QTest::newRow("c2 drive") << 1 << QByteArray("c2") << "ripping with c2 correction" << 1 << true;
        QTest::newRow("drive refusing c2") << 0 << QByteArray("c2") << "ripping with secure retries" << 1 << false;
        QTest::newRow("burst asks no probe") << 1 << QByteArray("burst") << "ripping with secure retries" << 0
                                             << false;
    }

    void openingText()
    {
        QFETCH(int, probe);
        QFETCH(QByteArray, correction);
        TestAppDir dir;
        FakeDrive drive;
        drive.addAudioTrack(3);
        // For -1 the fake is left as constructed, which is the case with no probe at all.
        if (probe >= 0)
            drive.setC2Probe(probe == 1);
        Rip rip(dir);
        // A null QByteArray becomes a null pointer, which stands for the default; the first row
        // shows that the default asks for c2.
        rip.options.correction = correction.isNull() ? nullptr : correction.constData();
        QVERIFY2(rip.run(), rip.err);
        QTEST(rip.progress.reports.front().text, "text");
        QTEST(drive.c2ProbeCount(), "probes");
        QTEST(drive.lastReadWasC2(), "c2Reads");
    }

    void refusedRequests()
    {
        TestAppDir dir;
        FakeDrive drive;
        threeTracks(drive);
        // The old text shows that a refusal overwrites the buffer.
        char err[256] = "stale";
        QCOMPARE(tvn_cd_rip_disc(nullptr, nullptr, nullptr, err, sizeof err), 0);
        QCOMPARE(err, "rip request is empty");
        tvn_cd_options options{};
        options.backend = 2; // a custom command is never run here
        QCOMPARE(tvn_cd_rip_disc(&options, nullptr, nullptr, err, sizeof err), 0);
        QCOMPARE(err, "destination is empty");

        Rip rip(dir);
        drive.failOpen("no linux cd drive found");
        QCOMPARE(rip.run(), 0);
        QCOMPARE(rip.err, "no linux cd drive found");
        // Without this the open failure would hide the folder error tested next.
        drive.clearFaults();

        // A regular file stands where a parent directory is needed, so the folder cannot be
        // created, whatever the user's permissions.
        QFile blocker(dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QByteArray blocked = QFile::encodeName(dir.filePath("blocker/rips"));
        rip.options.dest = blocked.constData();
        QCOMPARE(rip.run(), 0);
        QCOMPARE(rip.err, "could not create destination folder");
        QCOMPARE(drive.openCount(), drive.closeCount());

        // Nothing fits in a one-byte buffer but its terminator.
        char tiny[1] = {'x'};
        QCOMPARE(tvn_cd_rip_disc(nullptr, nullptr, nullptr, tiny, sizeof tiny), 0);
        QCOMPARE(tiny[0], '\0');
    }

    // The real Linux backend given a device that is no block device: it is
    // refused before it is opened, with the system's text for that.
    void linuxBackendOnANonDrive()
    {
        // No FakeDrive is created here, so the calls reach the real backend.
        TestAppDir dir;
        Rip rip(dir);
        rip.options.drive = "/dev/null";
        // The system's text is looked up instead of written out because it differs between C
        // libraries. It is copied into the QByteArray at once, since strerror may reuse its
        // buffer.
        const QByteArray refused = QByteArray("could not open linux cd drive: ") + strerror(ENOTBLK);
        QCOMPARE(rip.run(), 0);
        QCOMPARE(rip.err, refused.constData());
        QVERIFY(rip.progress.reports.empty());
        char err[256] = "";
        QVERIFY(!tvn_cd_open_audio_stream(&rip.options, 1, nullptr, err, sizeof err));
        QCOMPARE(err, refused.constData());
        tvn_cd_disc_info* disc = new tvn_cd_disc_info{};
        QCOMPARE(tvn_cd_probe_disc(&rip.options, disc), 0);
        delete disc;
    }

    void withoutADrive()
    {
        // With a real drive present the results would depend on its disc. QSKIP returns from the
        // whole test, not just from the loop.
        for (const char* device : {"/dev/cdrom", "/dev/sr0", "/dev/sr1", "/dev/dvd", "/dev/cdrw"}) {
            if (QFile::exists(device))
                QSKIP("this machine has a cd drive");
        }
        TestAppDir dir;
        Rip rip(dir);
        QCOMPARE(rip.run(), 0);
        QCOMPARE(rip.err, "no linux cd drive found");
        char err[256] = "";
        // Null options must search for a drive just as options without a device do.
        QVERIFY(!tvn_cd_open_audio_stream(nullptr, 1, nullptr, err, sizeof err));
        QCOMPARE(err, "no linux cd drive found");
        tvn_cd_disc_info* disc = new tvn_cd_disc_info{};
        QCOMPARE(tvn_cd_probe_disc(&rip.options, disc), 0);
        QCOMPARE(disc->track_count, 0);
        delete disc;
        // Room for one sector of 2352 bytes, so the request is valid and the failure comes from
        // the drive search.
        QByteArray buffer(2352, '\0');
        QCOMPARE(tvn_cd_read_track_pcm(&rip.options, 1, buffer.data(), 2352, nullptr, nullptr, err, sizeof err), 0);
        QCOMPARE(err, "no linux cd drive found");
        const QByteArray missing = QFile::encodeName(dir.filePath("no-such-device"));
        // A named device is tried as given, so the message changes from finding no drive to
        // failing to open this one.
        rip.options.drive = missing.constData();
        QCOMPARE(rip.run(), 0);
        QCOMPARE(QString::fromUtf8(rip.err), "could not open linux cd drive: No such file or directory");
    }
};

// The tests need no GUI, only a QCoreApplication. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRip)
#include "test_rip.moc"
