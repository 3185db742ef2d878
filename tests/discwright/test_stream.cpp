// Disc probing, the PCM stream and whole-track reads over the fake drive.
#include "discwright.h"

#include "FakeDrive.h"

#include <QTest>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Disc = std::unique_ptr<tvn_cd_disc_info>;

// Probes the disc and returns null on failure. The struct is filled with 0x33 first, so a field
// that the library forgets to set shows up as garbage instead of a convenient zero.
Disc probe(const char* driveText = nullptr)
{
    Disc disc(new tvn_cd_disc_info);
    std::memset(disc.get(), 0x33, sizeof *disc);
    tvn_cd_options options{};
    options.backend = 1;
    options.drive = driveText;
    if (!tvn_cd_probe_disc(&options, disc.get()))
        return nullptr;
    return disc;
}

// Lets unique_ptr close the stream at the end of scope. unique_ptr skips its deleter for a null
// pointer, so closing null has to be tested by a direct call.
struct StreamCloser {
    void operator()(tvn_cd_audio_stream* s) const { tvn_cd_close_audio_stream(s); }
};
using Stream = std::unique_ptr<tvn_cd_audio_stream, StreamCloser>;

// Opens with null options, that is with the defaults. The message is copied to err on success too,
// where it replaces the text of an earlier failure.
Stream openStream(int track, QByteArray* err = nullptr, tvn_cd_disc_info* disc = nullptr)
{
    char message[512] = "";
    Stream stream(tvn_cd_open_audio_stream(nullptr, track, disc, message, sizeof message));
    if (err)
        *err = message;
    return stream;
}

// Reads up to frames stereo frames of 4 bytes each. An empty result can mean the end or an error;
// pass result to tell 0 from -1.
QByteArray readFrames(tvn_cd_audio_stream* stream, int frames, int* result = nullptr)
{
    // Eight spare samples follow the requested ones, all preset to a marker. For 1000 frames the
    // buffer holds 2008 samples; if 10 frames arrive, samples 20 to 2007 must still carry the
    // marker.
    std::vector<int16_t> out(size_t(frames) * 2 + 8, 0x7777);
    char err[256] = "";
    const int n = tvn_cd_audio_stream_read(stream, out.data(), frames, err, sizeof err);
    if (result)
        *result = n;
    // Nothing may be written past the frames delivered.
    for (size_t i = size_t(n > 0 ? n : 0) * 2; i < out.size(); ++i) {
        // The returned word cannot equal real PCM of the expected length, so an overrun fails the
        // caller's comparison.
        if (out[i] != 0x7777)
            return QByteArray("overrun");
    }
    return n > 0 ? QByteArray(reinterpret_cast<const char*>(out.data()), n * 4) : QByteArray();
}

} // namespace

// In each test the FakeDrive is declared before any Stream. Locals are destroyed in reverse order,
// so a stream is closed while its drive still exists; keep that order in new tests.
class TestStream : public QObject
{
    Q_OBJECT

private slots:
    void discIdOfOneTrack()
    {
        FakeDrive drive;
        drive.addAudioTrack(1000);
        Disc disc = probe();
        QVERIFY(disc);
        QCOMPARE(disc->track_count, 1);
        // 1001 is start 0 + 1000 sectors + number 1. In hex, 045d9f3b xor 3e9 gives 045d9cd2, and
        // the id keeps its leading zero.
        QCOMPARE(disc->disc_id, "045d9cd2"); // 73244475 xor 1001
        QCOMPARE(disc->device, "/dev/fakecd");
        QCOMPARE(disc->album, "audio cd");
        QCOMPARE(disc->album_artist, "unknown artist");
        QCOMPARE(disc->tracks[0].number, 1);
        QCOMPARE(disc->tracks[0].start_lba, 0);
        // end_lba is exclusive: the first sector after the track, so start plus sectors.
        QCOMPARE(disc->tracks[0].end_lba, 1000);
        QCOMPARE(disc->tracks[0].sectors, 1000);
        QCOMPARE(disc->tracks[0].title, "track 01");
        QCOMPARE(disc->tracks[0].artist, "");
        // Zero-filled beyond the tracks taken.
        QCOMPARE(disc->tracks[1].number, 0);
        QCOMPARE(drive.openCount(), drive.closeCount());
    }

    void discIdFollowsTheLayout()
    {
        FakeDrive drive;
        drive.addAudioTrack(1000);
        drive.addAudioTrack(2500);
        drive.addAudioTrack(17);
        drive.setDevice("/dev/other");
        Disc a = probe();
        QVERIFY(a);
        // Reference: h = h * 131 + start + sectors + number, 32-bit.
        quint32 h = 0;
        for (int i = 0; i < 3; ++i)
            h = h * 131u + quint32(a->tracks[i].start_lba + a->tracks[i].sectors + a->tracks[i].number);
        QCOMPARE(QString::fromLatin1(a->disc_id), QString::asprintf("%08x", (3u * 73244475u) ^ h));
        Disc b = probe("/dev/sr7");
        QVERIFY(b);
        // The id depends on the layout alone, so naming another device must not change it.
        QCOMPARE(b->disc_id, a->disc_id);
        QCOMPARE(b->device, "/dev/sr7");
        QCOMPARE(drive.lastDriveText(), "/dev/sr7");
    }

    void dataTracksAreSkipped()
    {
        FakeDrive drive;
        drive.addDataTrack(3000);
        drive.addAudioTrack(1000);
        drive.addAudioTrack(500);
        Disc disc = probe();
        QVERIFY(disc);
        QCOMPARE(disc->track_count, 2);
        // Audio tracks are numbered from 1 without counting the data track, while their sector
        // addresses remain those of the disc.
        QCOMPARE(disc->tracks[0].number, 1);
        QCOMPARE(disc->tracks[0].start_lba, 3000);
        QCOMPARE(disc->tracks[0].title, "track 01");
        QCOMPARE(disc->tracks[1].number, 2);
        QCOMPARE(disc->tracks[1].end_lba, 4500);
        // The first audio track gives 4001 and the second 4502, so h is 4001 * 131 + 4502 =
        // 528633. The constant is multiplied by 2, the number of audio tracks, not by 3.
        const quint32 h = (3000u + 1000u + 1u) * 131u + (4000u + 500u + 2u);
        QCOMPARE(QString::fromLatin1(disc->disc_id), QString::asprintf("%08x", (2u * 73244475u) ^ h));
    }

    void enhancedCdEndsAudioBeforeTheSessionGap()
    {
        FakeDrive drive;
        drive.addAudioTrack(20000);
        drive.addAudioTrack(15000);
        drive.addDataTrack(5000, 11400);
        Disc disc = probe();
        QVERIFY(disc);
        QCOMPARE(disc->track_count, 2);
        QCOMPARE(disc->tracks[0].end_lba, 20000);
        // The last audio track must end where its audio does, at 20000 + 15000, and not at the
        // start of the data track beyond the gap; otherwise a rip would run into sectors without
        // audio.
        QCOMPARE(disc->tracks[1].end_lba, 35000);
        QCOMPARE(disc->tracks[1].sectors, 15000);
        QCOMPARE(drive.trackPcm(2).size(), 15000 * 2352);
    }

    void probeFailures()
    {
        FakeDrive drive;
        QVERIFY(!probe()); // no tracks at all
        drive.addDataTrack(100);
        QVERIFY(!probe()); // only data
        // From here on the disc is valid, so the next failures can only come from the faults that
        // are set.
        drive.addAudioTrack(100);
        drive.failToc("could not read linux cd toc: input/output error");
        QVERIFY(!probe());
        // Faults are cleared between the steps so that each failure has a single cause.
        drive.clearFaults();
        drive.failOpen("no linux cd drive found");
        QVERIFY(!probe());
        tvn_cd_disc_info* disc = new tvn_cd_disc_info{};
        QCOMPARE(tvn_cd_probe_disc(nullptr, disc), 0);
        tvn_cd_options options{};
        QCOMPARE(tvn_cd_probe_disc(&options, nullptr), 0);
        delete disc;
        // A disc refused after opening, for its contents or its table of contents, must still be
        // closed.
        QCOMPARE(drive.openCount(), drive.closeCount());
    }

    void streamReadsAcrossSectorAndChunkBoundaries()
    {
        FakeDrive drive;
        drive.addAudioTrack(40);
        drive.addAudioTrack(100);
        tvn_cd_disc_info* disc = new tvn_cd_disc_info{};
        Stream stream = openStream(2, nullptr, disc);
        QVERIFY(stream);
        QCOMPARE(disc->track_count, 2);
        // The stream is used after this, so it must not depend on the caller's struct.
        delete disc;
        const QByteArray track = drive.trackPcm(2);
        // Durations and positions count frames, 588 to a sector.
        QCOMPARE(tvn_cd_audio_stream_duration(stream.get()), 100 * 588);

        // 1000 frames from 100 frames before a sector boundary: 100 from one
        // sector, 900 from the following ones, in one call.
        QVERIFY(tvn_cd_audio_stream_seek(stream.get(), 588 - 100));
        int n = 0;
        QCOMPARE(readFrames(stream.get(), 1000, &n), track.mid((588 - 100) * 4, 4000));
        QCOMPARE(n, 1000);
        QCOMPARE(tvn_cd_audio_stream_position(stream.get()), 588 + 900);

        // Across the end of the 16 sectors the cache holds: one read for
        // each block of 16.
        drive.resetCounters();
        tvn_cd_audio_stream_seek(stream.get(), 0);
        const int frame = 16 * 588 - 7;
        QCOMPARE(readFrames(stream.get(), frame), track.left(frame * 4));
        QCOMPARE(drive.readCount(), 1);
        // Only 7 of these 20 frames are still cached; the other 13 need the second block.
        QCOMPARE(readFrames(stream.get(), 20), track.mid(frame * 4, 80));
        QCOMPARE(drive.readCount(), 2);
    }

    void oneDriveReadPerSixteenSectors()
    {
        FakeDrive drive;
        drive.addAudioTrack(3);
        drive.addAudioTrack(70); // 4 chunks of 16 and one of 6
        Stream stream = openStream(2);
        QVERIFY(stream);
        drive.resetCounters();
        QByteArray all;
        while (true) {
            int n = 0;
            // 333 does not divide a sector or a chunk, so the calls cut across both. The 41160
            // frames take 123 full calls and one of 201 frames, then a call that returns 0.
            QByteArray part = readFrames(stream.get(), 333, &n);
            QVERIFY(part != "overrun");
            if (n == 0)
                break;
            all += part;
        }
        QCOMPARE(all, drive.trackPcm(2));
        // Sectors 0 to 63 take four reads and the last 6 a fifth. The sector count shows that none
        // is read twice or past the end of the track.
        QCOMPARE(drive.readCount(), 5);
        QCOMPARE(drive.sectorsRead(), 70);
        // At the end: 0, and the position stays at the duration.
        int n = -2;
        readFrames(stream.get(), 10, &n);
        QCOMPARE(n, 0);
        QCOMPARE(tvn_cd_audio_stream_position(stream.get()), 70 * 588);
    }

    void seekClampsAndDropsTheCache()
    {
        FakeDrive drive;
        drive.addAudioTrack(20);
        Stream stream = openStream(1);
        QVERIFY(stream);
        QVERIFY(tvn_cd_audio_stream_seek(stream.get(), -5));
        QCOMPARE(tvn_cd_audio_stream_position(stream.get()), 0);
        // Both ends are clamped and still count as success; a seek past the end lands on the
        // duration, where a read gives 0.
        QVERIFY(tvn_cd_audio_stream_seek(stream.get(), 20 * 588 + 1000));
        QCOMPARE(tvn_cd_audio_stream_position(stream.get()), 20 * 588);
        int n = -2;
        readFrames(stream.get(), 10, &n);
        QCOMPARE(n, 0);

        drive.resetCounters();
        tvn_cd_audio_stream_seek(stream.get(), 0);
        readFrames(stream.get(), 10);
        // Frames 0 and 20 lie in the same sector, so a cache that survived the seek would need
        // only one read.
        tvn_cd_audio_stream_seek(stream.get(), 20);
        readFrames(stream.get(), 10);
        QCOMPARE(drive.readCount(), 2); // a seek empties the cache

        // A null stream, a null buffer and a request for no frames all give 0 and not -1. The
        // error buffer may be null as well.
        QCOMPARE(tvn_cd_audio_stream_seek(nullptr, 5), 0);
        QCOMPARE(tvn_cd_audio_stream_duration(nullptr), 0);
        QCOMPARE(tvn_cd_audio_stream_position(nullptr), 0);
        int16_t out[4];
        QCOMPARE(tvn_cd_audio_stream_read(stream.get(), out, 0, nullptr, 0), 0);
        QCOMPARE(tvn_cd_audio_stream_read(stream.get(), nullptr, 2, nullptr, 0), 0);
        QCOMPARE(tvn_cd_audio_stream_read(nullptr, out, 2, nullptr, 0), 0);
        tvn_cd_close_audio_stream(nullptr);
    }

    void trackChoice_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("startLba");
        // After the 10 data sectors the audio tracks start at 10, 110 and 210, and requests count
        // audio tracks only: 2 means 110.
        QTest::newRow("by number") << 2 << 110;
        QTest::newRow("zero picks the first") << 0 << 10;
        QTest::newRow("negative picks the first") << -3 << 10;
        // There are three audio tracks, so 4 is refused. The -1 is no sector but tells the test to
        // expect a failure.
        QTest::newRow("past the end") << 4 << -1;
    }

    void trackChoice()
    {
        QFETCH(int, request);
        QFETCH(int, startLba);
        FakeDrive drive;
        drive.addDataTrack(10);
        drive.addAudioTrack(100);
        drive.addAudioTrack(100);
        drive.addAudioTrack(100);
        QByteArray err;
        Stream stream = openStream(request, &err);
        if (startLba < 0) {
            QVERIFY(!stream);
            QCOMPARE(err, "cd track was not found");
            QCOMPARE(drive.openCount(), drive.closeCount());
            return;
        }
        QVERIFY2(stream, err.constData());
        // 588 frames are exactly one sector, enough to tell which track was opened.
        QCOMPARE(readFrames(stream.get(), 588), drive.sectorsPcm(startLba, 1));
        QCOMPARE(drive.closeCount(), 0); // the stream keeps the drive open
        stream.reset();
        QCOMPARE(drive.closeCount(), 1);
    }

    void streamOpenFailures()
    {
        FakeDrive drive;
        drive.failOpen("no linux cd drive found");
        QByteArray err;
        QVERIFY(!openStream(1, &err));
        QCOMPARE(err, "no linux cd drive found");
        drive.clearFaults();
        // The drive now opens but has no tracks, which must give a message of its own.
        QVERIFY(!openStream(1, &err));
        QCOMPARE(err, "disc has no readable audio tracks");
        QCOMPARE(drive.openCount(), drive.closeCount());
    }

    void streamReadFailure()
    {
        FakeDrive drive;
        drive.addAudioTrack(40);
        // The fault strikes twice: once to cut the second read below short, once to make the third
        // return -1.
        drive.failReadsAt(16, "linux cd sector read failed: input/output error", 2);
        Stream stream = openStream(1);
        QVERIFY(stream);
        // Frames before the failing chunk are delivered; the next call fails.
        int n = 0;
        readFrames(stream.get(), 16 * 588 - 10, &n);
        QCOMPARE(n, 16 * 588 - 10);
        // Ten frames are left before sector 16. Frames already copied take precedence over the
        // error, so the call returns 10 and the failure is left for the next one.
        readFrames(stream.get(), 1000, &n);
        QCOMPARE(n, 10);
        std::vector<int16_t> out(2000);
        char err[256] = "";
        QCOMPARE(tvn_cd_audio_stream_read(stream.get(), out.data(), 1000, err, sizeof err), -1);
        QCOMPARE(err, "linux cd sector read failed: input/output error");
        // A failed read does not move the position, so the caller can try again without a seek.
        QCOMPARE(tvn_cd_audio_stream_position(stream.get()), 16 * 588);
        // The fault has passed: reading again succeeds.
        QCOMPARE(readFrames(stream.get(), 10), drive.sectorsPcm(16, 1).left(40));
    }

    void c2FlagOfAStream()
    {
        FakeDrive drive;
        drive.addAudioTrack(20);
        drive.setC2Probe(true);
        // Null options choose c2 correction, so the drive is asked once and the reads then use it.
        Stream c2 = openStream(1);
        readFrames(c2.get(), 10);
        QVERIFY(drive.lastReadWasC2());
        QCOMPARE(drive.c2ProbeCount(), 1);
        // The first stream is closed before the second one is opened on the same drive.
        c2.reset();

        tvn_cd_options burst{};
        burst.correction = "burst";
        // A caller that wants no message may pass a null buffer with size 0.
        Stream plain(tvn_cd_open_audio_stream(&burst, 1, nullptr, nullptr, 0));
        readFrames(plain.get(), 10);
        QVERIFY(!drive.lastReadWasC2());
        QCOMPARE(drive.c2ProbeCount(), 1); // no probe without "c2"
    }

    void wholeTrack()
    {
        FakeDrive drive;
        drive.addDataTrack(50);
        drive.addAudioTrack(37);
        drive.addAudioTrack(20);
        tvn_cd_options options{};
        QByteArray buffer(37 * 2352, '\0');
        // A value that no correct call leaves behind, so the check on bytes proves that it was
        // written.
        size_t bytes = 99;
        char err[256] = "";
        tvn_cd_disc_info* disc = new tvn_cd_disc_info{};
        QVERIFY2(tvn_cd_read_track_pcm(&options, 1, buffer.data(), size_t(buffer.size()), &bytes, disc, err,
                                       sizeof err),
                 err);
        QCOMPARE(bytes, size_t(37 * 2352));
        QCOMPARE(buffer, drive.trackPcm(1));
        QCOMPARE(disc->track_count, 2);
        delete disc;
        // 37 sectors are read as 16 + 16 + 5.
        QCOMPARE(drive.readCount(), 3);

        // Unlike opening a stream, this call does not take 0 as the first track, and it refuses
        // null options. bytes is set to 0 on refusal, so an old count cannot be mistaken for data.
        QCOMPARE(tvn_cd_read_track_pcm(&options, 0, buffer.data(), size_t(buffer.size()), &bytes, nullptr, err,
                                       sizeof err), 0);
        QCOMPARE(err, "invalid cd playback request");
        QCOMPARE(bytes, size_t(0));
        QCOMPARE(tvn_cd_read_track_pcm(nullptr, 1, buffer.data(), 10, nullptr, nullptr, err, sizeof err), 0);
        QCOMPARE(err, "invalid cd playback request");
        QCOMPARE(tvn_cd_read_track_pcm(&options, 1, nullptr, 10, nullptr, nullptr, err, sizeof err), 0);
        QCOMPARE(err, "invalid cd playback request");
        // The disc has two audio tracks besides the data track, so 3 is past the end.
        QCOMPARE(tvn_cd_read_track_pcm(&options, 3, buffer.data(), size_t(buffer.size()), nullptr, nullptr, err,
                                       sizeof err), 0);
        QCOMPARE(err, "cd track not found");
        // One byte too few is refused outright; the track is never cut to fit.
        QCOMPARE(tvn_cd_read_track_pcm(&options, 1, buffer.data(), size_t(buffer.size()) - 1, nullptr, nullptr, err,
                                       sizeof err), 0);
        QCOMPARE(err, "cd playback buffer is too small");

        // Track 1 covers sectors 50 to 86, so 60 falls in its first chunk.
        drive.failReadsAt(60, "fake sector read failed");
        QCOMPARE(tvn_cd_read_track_pcm(&options, 1, buffer.data(), size_t(buffer.size()), &bytes, nullptr, err,
                                       sizeof err), 0);
        QCOMPARE(err, "fake sector read failed");
        QCOMPARE(bytes, size_t(0));
        // Each way out of the call, refused or failed, must leave the drive closed.
        QCOMPARE(drive.openCount(), drive.closeCount());
    }
};

// Like the other test program, this one runs without a GUI and includes its own moc output for the
// Q_OBJECT class above.
QTEST_GUILESS_MAIN(TestStream)
#include "test_stream.moc"
