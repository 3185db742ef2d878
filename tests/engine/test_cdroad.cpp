/*
 * Checks that decodeAudioFile turns a tvncd URL into a disc track's samples, or into an error text
 * with no samples. Each data row builds its own FakeDrive with the same three tracks. The drive is
 * never passed to decodeAudioFile, so it must exist, with tracks and faults set, before the call.
 */
#include "AudioDecoder.h"
#include "FakeDrive.h"

#include <QTest>
#include <QtEndian>

// The CD road of the whole-track decoder against the fake drive.
class TestCdRoad : public QObject
{
    Q_OBJECT

    static void addDisc(FakeDrive& drive)
    {
        // The lengths differ, so decoding the wrong track shows up in the frame count.
        drive.addAudioTrack(200);
        drive.addAudioTrack(150);
        drive.addAudioTrack(300);
    }

private slots:
    void decodesATrack_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("44.1 kHz stereo") << 44100 << 2;
        QTest::newRow("48 kHz stereo") << 48000 << 2;
        QTest::newRow("16 kHz mono") << 16000 << 1;
        QTest::newRow("six channels") << 44100 << 6;
    }

    void decodesATrack()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        FakeDrive drive;
        addDisc(drive);
        const DecodedAudio audio = decodeAudioFile("tvncd://track?track=3&drive=/dev/sr0&disc=abc", rate, channels);
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QCOMPARE(drive.lastDriveText(), QStringLiteral("/dev/sr0"));
        QCOMPARE(audio.sampleRate, rate);
        QCOMPARE(audio.channels, channels);
        const QByteArray pcm = drive.trackPcm(3);
        const qint64 frames = 300LL * 588;
        QCOMPARE(pcm.size(), qsizetype(frames * 4));
        // 300 sectors of 588 frames make 176400 frames, or 4 seconds: 192000 at 48 kHz, 64000 at
        // 16 kHz.
        QCOMPARE(audio.frameCount(), frames * rate / 44100);
        QVERIFY(audio.samples == pcm16ToFloat(pcm.constData(), pcm.size(), rate, channels));
        // At the disc's own rate nothing is resampled, so samples can be checked against the raw
        // PCM without relying on pcm16ToFloat. With six channels, left and right are expected in
        // the first two.
        if (rate == 44100) {
            for (qint64 i = 0; i < frames; i += 101) {
                const float left = qFromLittleEndian<qint16>(pcm.constData() + 4 * i) / 32768.0f;
                const float right = qFromLittleEndian<qint16>(pcm.constData() + 4 * i + 2) / 32768.0f;
                QCOMPARE(audio.samples[i * channels], left);
                QCOMPARE(audio.samples[i * channels + 1], right);
            }
        }
    }

    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::newRow("track not on the disc") << "" << "tvncd://track?track=4" << "cd track not found";
        // Open and TOC failures give this general text instead of the drive's own words; a sector
        // read error keeps its text.
        QTest::newRow("drive does not open") << "open" << "tvncd://track?track=1" << "could not read audio cd";
        QTest::newRow("unreadable toc") << "toc" << "tvncd://track?track=1" << "could not read audio cd";
        QTest::newRow("read error gives the library's text")
            << "read" << "tvncd://track?track=2" << "fake sector read failed";
        QTest::newRow("no track") << "" << "tvncd://track?drive=/dev/sr0" << "invalid cd track path";
    }

    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, url);
        QFETCH(QString, error);
        FakeDrive drive;
        addDisc(drive);
        // An empty fault leaves the drive working, so the URL alone must cause the error.
        if (fault == "open")
            drive.failOpen("no linux cd drive found");
        else if (fault == "toc")
            drive.failToc("could not read the table of contents");
        else if (fault == "read")
            drive.failReadsAt(drive.trackStart(2) + 20);
        const DecodedAudio audio = decodeAudioFile(url, 44100, 2);
        QCOMPARE(audio.error, error);
        // Even with the bad sector 20 sectors into the track, no partial audio may come back.
        QVERIFY(audio.samples.isEmpty());
        QCOMPARE(drive.openCount(), drive.closeCount());
    }
};

QTEST_GUILESS_MAIN(TestCdRoad)
#include "test_cdroad.moc"
