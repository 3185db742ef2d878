// FFmpeg's libraries, loaded at their first use, all of their functions the
// program calls or none: where they cannot be found, or one of them lacks a
// function, everything that needs FFmpeg fails with one plain message that
// says so, nothing crashes, and the formats the player reads without FFmpeg
// still play. Each row points the loader at other file names before this
// process has loaded FFmpeg; the last row lets it load the real ones.

#include "AudioDecoder.h"
#include "AudioFixtures.h"
#include "FfmpegOnDemand.h"
#include "PlaybackEngine.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
}

namespace {

#define TAVRIN_SONAME(name, major) "lib" name ".so." AV_STRINGIFY(major)
const char* const kAvcodec = TAVRIN_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR);
#undef TAVRIN_SONAME

} // namespace

class FfmpegOnDemandTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Track>("Track");
        qRegisterMetaType<QList<Track>>("QList<Track>");
        qRegisterMetaType<PlaybackEngine::State>("PlaybackEngine::State");
        QVERIFY(m_dir.isValid());
        QVERIFY2(AudioFixtures::ffmpegAvailable(), "the ffmpeg command line is needed for the fixtures");
        QString error;
        m_ogg = AudioFixtures::makeSineFile(m_dir.path(), QStringLiteral("sine"), QStringLiteral("ogg"), 2, 44100, 2,
                                            &error);
        QVERIFY2(!m_ogg.isEmpty(), qPrintable(error));
        m_wav = AudioFixtures::makeSineFile(m_dir.path(), QStringLiteral("plain"), QStringLiteral("wav"), 2, 48000);
        QVERIFY(!m_wav.isEmpty());
    }

    void unusableLibraries_data()
    {
        QTest::addColumn<QStringList>("libraries");  // avutil, avcodec, avformat, swresample; empty keeps FFmpeg's
        QTest::addColumn<QString>("why");
        QTest::newRow("none of them on the library path")
            << QStringList{"libtavrin-gone-avutil.so", "libtavrin-gone-avcodec.so", "libtavrin-gone-avformat.so",
                           "libtavrin-gone-swresample.so"}
            << "libtavrin-gone-avutil.so: cannot open shared object file";
        QTest::newRow("only the format library missing")
            << QStringList{"", "", "libtavrin-gone-avformat.so", ""}
            << "libtavrin-gone-avformat.so: cannot open shared object file";
        // A library that loads but lacks the first function asked of it:
        // the others have loaded, and still none of them is called.
        QTest::newRow("a library without the functions")
            << QStringList{"", "", QString::fromLatin1(kAvcodec), ""}
            << QString::fromLatin1(kAvcodec) + " has no av_find_best_stream";
    }

    void unusableLibraries()
    {
        QFETCH(QStringList, libraries);
        QFETCH(QString, why);
        std::vector<QByteArray> names;
        const char* pointers[4] = {};
        for (int i = 0; i < 4; ++i) {
            names.push_back(libraries.at(i).toLocal8Bit());
            pointers[i] = names.back().isEmpty() ? nullptr : names.back().constData();
        }
        tavrin_ffmpeg_use_libraries_for_tests(pointers);
        const QString failure = QString::fromUtf8(tavrin_ffmpeg_load_failure());
        QVERIFY2(failure.startsWith(QStringLiteral("ffmpeg could not be loaded: ") + why), qPrintable(failure));

        // Every road that needs FFmpeg says so, in those words.
        QCOMPARE(decodeAudioFile(m_ogg, 48000, 2).error, failure);
        QCOMPARE(decodeForPlayback(m_ogg).error, failure);
        QCOMPARE(decodeAudioFile(QStringLiteral("http://127.0.0.1:9/a.ogg"), 48000, 2).error, failure);
        // The file decoder's own formats do not need it at their own rate.
        const DecodedAudio wav = decodeAudioFile(m_wav, 48000, 2);
        QVERIFY2(wav.isUsable(), qPrintable(wav.error));

        // Played, the track fails with that reason, and the engine carries on.
        PlaybackEngine engine;
        QSignalSpy errors(&engine, &PlaybackEngine::errorOccured);
        Track track;
        track.id = 1;
        track.title = QStringLiteral("sine");
        track.path = m_ogg;
        engine.playNow(track);
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 30000);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("could not decode sine: ") + failure);
        QCOMPARE(engine.state(), PlaybackEngine::Error);
    }

    // FFmpeg's own libraries, found at last: the same calls decode.
    void theRealLibraries()
    {
        tavrin_ffmpeg_use_libraries_for_tests(nullptr);
        QCOMPARE(tavrin_ffmpeg_load_failure(), nullptr);
        const DecodedAudio audio = decodeAudioFile(m_ogg, 48000, 2);
        QVERIFY2(audio.isUsable(), qPrintable(audio.error));
        QVERIFY(std::abs(audio.frameCount() - 96000) < 4800);
    }

private:
    QTemporaryDir m_dir;
    QString m_ogg;
    QString m_wav;
};

QTEST_GUILESS_MAIN(FfmpegOnDemandTest)
#include "test_ffmpegondemand.moc"
