// The info-line readers of Track: which keys match in which case, which line
// wins, and what a missing or padded line gives.

#include "Track.h"

#include <QtTest>

// Qt Test calls readers() once for each row of readers_data(); a row holds the lines of one track
// and the answer expected from each reader. Missing or unusable lines give defaults: an empty
// list, an empty string or the track's own number.
class TrackInfoTest : public QObject
{
    Q_OBJECT

private slots:
    void readers_data()
    {
        // Names and types here must match the QFETCH and QTEST calls in readers(), because columns
        // are looked up by name at run time.
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("cdTrack");
        QTest::addColumn<QStringList>("alternates");
        QTest::addColumn<bool>("cdStream");
        QTest::addColumn<int>("cdTrackNumber");
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QString>("remoteSource");

        // trackNo is 5 in every row, the fallback of a missing "cd.track: ".
        QTest::newRow("no lines") << QStringList{} << true << QStringList{} << true << 5 << QString() << QString();
        // A "cd.file: true" line turns isCdStream() off although cdTrack is set, and "07" reads as
        // 7 in place of trackNo 5.
        QTest::newRow("exact keys")
            << QStringList{"audio alternate: http://h/a.mp3", "cd.file: true", "cd.track: 07", "cd.drive: /dev/sr1",
                           "remote source: http://h/a.flac"}
            << true << QStringList{"http://h/a.mp3"} << false << 7 << QString("/dev/sr1") << QString("http://h/a.flac");
        // The CD keys match in any case; the catalogue's keys only exactly.
        QTest::newRow("capital keys")
            << QStringList{"Audio Alternate: http://h/a.mp3", "CD.FILE: TRUE", "CD.Track: 3", "CD.DRIVE: /dev/sr0",
                           "Remote Source: http://h/a.flac"}
            << true << QStringList{} << false << 3 << QString("/dev/sr0") << QString();
        // Blanks on both sides of a value are dropped, so " 12 " still reads as 12.
        QTest::newRow("blanks around values")
            << QStringList{"audio alternate:   http://h/b.ogg  ", "cd.file:  true ", "cd.track:  12 ", "cd.drive:  auto "}
            << true << QStringList{"http://h/b.ogg"} << false << 12 << QString("auto") << QString();
        // Every alternate counts, in order; of the others the first wins.
        QTest::newRow("repeated lines")
            << QStringList{"audio alternate: one", "cd.track: 2", "audio alternate: two", "cd.track: 9",
                           "cd.file: false", "cd.file: true", "remote source: first", "remote source: second"}
            << true << QStringList{"one", "two"} << true << 2 << QString() << QString("first");
        // Text that is no number counts like a missing line, so the result is trackNo 5.
        QTest::newRow("not a number") << QStringList{"cd.track: seven"} << true << QStringList{} << true << 5
                                      << QString() << QString();
        // The blank after the colon belongs to the key. Without it neither line is recognised: the
        // track stays a stream and has no alternate.
        QTest::newRow("key without blank") << QStringList{"cd.file:true", "audio alternate:x"} << true << QStringList{}
                                           << true << 5 << QString() << QString();
        // With cdTrack false the track is no stream, although the same line leaves a CD track one.
        QTest::newRow("not a cd track") << QStringList{"cd.file: false"} << false << QStringList{} << false << 5
                                        << QString() << QString();
    }

    void readers()
    {
        QFETCH(QStringList, lines);
        QFETCH(bool, cdTrack);
        Track track;
        track.trackNo = 5;
        track.cdTrack = cdTrack;
        track.metadata = lines;
        // QTEST returns at the first mismatch, so the readers below it go unchecked for that row.
        QTEST(track.audioAlternates(), "alternates");
        QTEST(track.isCdStream(), "cdStream");
        QTEST(track.cdTrackNumber(), "cdTrackNumber");
        QTEST(track.cdDrive(), "drive");
        QTEST(track.remoteSource(), "remoteSource");
    }
};

QTEST_GUILESS_MAIN(TrackInfoTest)
#include "test_track_info.moc"
