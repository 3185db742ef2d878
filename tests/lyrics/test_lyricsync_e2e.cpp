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
        QTest::addColumn<qint64>("tolerance");
        // Even breaths between lines: every start within 400 ms.
        QTest::newRow("even pauses") << QList<qint64>{1500} << qint64(400);
        // Uneven ones, one under a second: a line whose first word is a
        // short unvoiced "so" is placed on the voiced word after it, but no
        // line may slip by a phrase.
        QTest::newRow("uneven pauses") << QList<qint64>{1200, 2500, 900, 1800} << qint64(1200);
    }

    void spokenLinesAreFound()
    {
        QFETCH(QList<qint64>, pauses);
        QFETCH(qint64, tolerance);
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
            QVERIFY2(qAbs(error) <= tolerance, qPrintable(QStringLiteral("line %1 is off by %2 ms").arg(i).arg(error)));
            QVERIFY(timed[i].endMs > timed[i].startMs);
        }
    }
};

QTEST_GUILESS_MAIN(TestLyricSyncEndToEnd)
#include "test_lyricsync_e2e.moc"
