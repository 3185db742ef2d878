// A track that loads in the background (an Ogg file, decoded whole off the
// window's thread) as the window shows it: the play button says what a click
// will do to the loading track, and the button and Space act on it.
#include "UiFixture.h"

#include "AudioFixtures.h"

#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

class TestWindowLoading : public QObject
{
    Q_OBJECT

private slots:
    void buttonAndSpaceActOnTheLoadingTrack_data();
    void buttonAndSpaceActOnTheLoadingTrack();
};

void TestWindowLoading::buttonAndSpaceActOnTheLoadingTrack_data()
{
    QTest::addColumn<bool>("space");
    QTest::newRow("play button") << false;
    QTest::newRow("space") << true;
}

void TestWindowLoading::buttonAndSpaceActOnTheLoadingTrack()
{
    QFETCH(bool, space);
    if (!AudioFixtures::ffmpegAvailable())
        QSKIP("the ffmpeg command line is needed to make the Ogg file");
    UiFixture fixture(1, 2, 20000);
    // The album's first track as an Ogg file, tags and all.
    const QString wav = fixture.paths.first();
    const QString ogg = wav.left(wav.size() - 3) + QStringLiteral("ogg");
    QString error;
    QVERIFY2(AudioFixtures::encode(wav, QStringLiteral("ogg"), ogg, &error), qPrintable(error));
    QVERIFY(QFile::remove(wav));
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    int id = -1;
    for (const Track& track : MainWindowTestAccess::scanner(window).tracks())
        if (track.path == ogg)
            id = track.id;
    QVERIFY(id >= 0);
    auto* button = window.findChild<QPushButton*>(QStringLiteral("playPauseButton"));
    QVERIFY(button);
    PlaybackEngine& engine = fixture.engine();
    QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
    auto act = [&] {
        if (space)
            QTest::keyClick(&window, Qt::Key_Space);
        else
            button->click();
    };

    // Nothing can arrive before the event loop runs again: each step acts
    // on the track while it loads.
    MainWindowTestAccess::startTrack(window, id);
    QCOMPARE(engine.state(), PlaybackEngine::Opening);
    QCOMPARE(button->text(), QStringLiteral("pause"));
    act();
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
    QCOMPARE(button->text(), QStringLiteral("play"));
    act();
    QCOMPARE(engine.state(), PlaybackEngine::Opening);
    QCOMPARE(button->text(), QStringLiteral("pause"));
    act();
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
    QCOMPARE(started.count(), 0);

    // It arrives as the last word left it, and plays on the next.
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 30000);
    QCOMPARE(started.at(0).at(0).value<Track>().path, ogg);
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
    QCOMPARE(button->text(), QStringLiteral("play"));
    act();
    QCOMPARE(engine.state(), PlaybackEngine::Playing);
    QCOMPARE(button->text(), QStringLiteral("pause"));
    fixture.destroyWindow();
}

QTEST_MAIN(TestWindowLoading)
#include "test_window_loading.moc"
