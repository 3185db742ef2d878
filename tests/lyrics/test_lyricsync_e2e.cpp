#include "LyricSync.h"
#include "SpeechTrack.h"
#include "TestAppDir.h"
#include "WavFile.h"

#include <QStandardPaths>
#include <QTest>

// Spoken lines (espeak-ng) placed at known times over a background chord,
// written to a WAV file and timed by the built-in road from decoding on.
class TestLyricSyncEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void spokenLinesAreFound_data()
    {
        QTest::addColumn<QList<qint64>>("pauses");
        QTest::addColumn<QList<int>>("knownMisses");
        // Even breaths between lines: every start within 400 ms.
        QTest::newRow("even pauses") << QList<qint64>{1500} << QList<int>{};
        // Uneven ones. The refined search expects the gap between two line
        // starts to follow the text length of the earlier line, scaled so the
        // lines fill the voiced part of the track. "so I keep on going on"
        // follows a long line after a pause of only 900 ms: its true start
        // comes at about 0.69 of the expected gap, which costs more than
        // the later syllable onsets inside the same phrase, whose boundary
        // evidence is as good. The line is placed late, on its last words,
        // but never outside its own phrase.
        QTest::newRow("uneven pauses") << QList<qint64>{1200, 2500, 900, 1800} << QList<int>{3};
    }

    void spokenLinesAreFound()
    {
        QFETCH(QList<qint64>, pauses);
        QFETCH(QList<int>, knownMisses);
        if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
            QSKIP("espeak-ng is not installed");
        const QStringList texts = {
            QStringLiteral("walking down the empty road tonight"), QStringLiteral("counting every single light"),
            QStringLiteral("nobody is waiting there for me"),       QStringLiteral("so I keep on going on"),
            QStringLiteral("the river knows my name"),              QStringLiteral("and it carries me along the way"),
            QStringLiteral("hold on"),                              QStringLiteral("until the morning comes again"),
        };
        QList<speech::PlacedLine> placed;
        DecodedAudio audio;
        QVERIFY(speech::buildTrack(texts, 3000, pauses, 3000, &audio, &placed));
        const qint64 duration = audio.samples.size() / audio.channels * 1000 / audio.sampleRate;

        TestAppDir app;
        const QString wav = app.filePath(QStringLiteral("spoken.wav"));
        QVERIFY(writeWav(wav, audio));

        const LyricsSyncResult result = syncLyrics(texts.join(QLatin1Char('\n')), wav, duration, false, {}, {});
        QCOMPARE(result.status, QStringLiteral("heuristic lyric sync"));
        const QList<LyricLine>& timed = result.lines;
        QCOMPARE(timed.size(), placed.size());
        QStringList errors;
        for (int i = 0; i < timed.size(); ++i)
            errors << QString::number(timed[i].startMs - placed[i].atMs);
        qInfo("start errors per line, ms: %s", qPrintable(errors.join(QLatin1Char(' '))));
        for (int i = 0; i < timed.size(); ++i) {
            const qint64 error = timed[i].startMs - placed[i].atMs;
            QVERIFY(timed[i].endMs > timed[i].startMs);
            if (knownMisses.contains(i)) {
                QVERIFY2(error >= -400 && timed[i].startMs < placed[i].endMs,
                         qPrintable(QStringLiteral("line %1 left its own phrase, off by %2 ms").arg(i).arg(error)));
                QEXPECT_FAIL("", "the spacing model outweighs a line start after an unusually short pause", Continue);
            }
            QVERIFY2(qAbs(error) <= 400, qPrintable(QStringLiteral("line %1 is off by %2 ms").arg(i).arg(error)));
        }
    }
};

QTEST_GUILESS_MAIN(TestLyricSyncEndToEnd)
#include "test_lyricsync_e2e.moc"
