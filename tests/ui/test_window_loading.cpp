// A track that loads in the background (an Ogg file, decoded whole off the
// window's thread) as the window shows it: the play button says what a click
// will do to the loading track, and the button and Space act on it; the seek
// bar and the time work from the length the library knows.
#include "UiFixture.h"

#include "AudioFixtures.h"
#include "TextFormat.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QtTest>

namespace {

// The library's first track as an Ogg file, tags and all; its id.
int oggTrack(UiFixture& fixture, QString* error)
{
    const QString wav = fixture.paths.first();
    const QString ogg = wav.left(wav.size() - 3) + QStringLiteral("ogg");
    if (!AudioFixtures::encode(wav, QStringLiteral("ogg"), ogg, error) || !QFile::remove(wav))
        return -1;
    fixture.makeWindow();
    fixture.scan();
    for (const Track& track : MainWindowTestAccess::scanner(fixture.window()).tracks())
        if (track.path == ogg)
            return track.id;
    return -1;
}

} // namespace

class TestWindowLoading : public QObject
{
    Q_OBJECT

private slots:
    void buttonAndSpaceActOnTheLoadingTrack_data();
    void buttonAndSpaceActOnTheLoadingTrack();
    void seekWhileLoading_data();
    void seekWhileLoading();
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
    QString error;
    const int id = oggTrack(fixture, &error);
    QVERIFY2(id >= 0, qPrintable(error));
    const QString ogg = MainWindowTestAccess::scanner(fixture.window()).trackAt(id)->path;
    MainWindow& window = fixture.window();
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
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

void TestWindowLoading::seekWhileLoading_data()
{
    QTest::addColumn<bool>("seek");
    QTest::newRow("a click on the bar") << true;
    QTest::newRow("no seek") << false;
}

// The bar seeks the loading track from the length the library knows, the
// time reads where it will start, and it arrives (paused here) there.
void TestWindowLoading::seekWhileLoading()
{
    QFETCH(bool, seek);
    if (!AudioFixtures::ffmpegAvailable())
        QSKIP("the ffmpeg command line is needed to make the Ogg file");
    UiFixture fixture(1, 2, 20000);
    QString error;
    const int id = oggTrack(fixture, &error);
    QVERIFY2(id >= 0, qPrintable(error));
    MainWindow& window = fixture.window();
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* bar = window.findChild<QSlider*>(QStringLiteral("position"));
    auto* time = window.findChild<QLabel*>(QStringLiteral("timeText"));
    QVERIFY(bar && time);
    PlaybackEngine& engine = fixture.engine();
    QSignalSpy started(&engine, &PlaybackEngine::trackStarted);
    const qint64 known = MainWindowTestAccess::trackDurationMs(window, *MainWindowTestAccess::scanner(window).trackAt(id));
    QVERIFY(known > 19000);
    const QString length = formatDuration(known);

    MainWindowTestAccess::startTrack(window, id);
    QCOMPARE(engine.state(), PlaybackEngine::Opening);
    QCOMPARE(bar->maximum(), int(known));
    QCOMPARE(time->text(), QStringLiteral("0:00 / %1").arg(length));
    engine.pause();
    qint64 sought = 0;
    if (seek) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() * 3 / 4, bar->height() / 2));
        sought = bar->value();
        QVERIFY2(sought > known / 2, qPrintable(QString::number(sought)));
    }
    QCOMPARE(bar->value(), int(sought));
    QCOMPARE(time->text(), QStringLiteral("%1 / %2").arg(seek ? formatDuration(sought) : QStringLiteral("0:00"), length));
    QCOMPARE(started.count(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 30000);
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
    QVERIFY2(qAbs(engine.positionMs() - sought) < 50, qPrintable(QString::number(engine.positionMs())));
    QVERIFY(qAbs(bar->value() - sought) < 50);
    QCOMPARE(time->text(),
             QStringLiteral("%1 / %2").arg(seek ? formatDuration(engine.positionMs()) : QStringLiteral("0:00"),
                                           formatDuration(engine.durationMs())));
    fixture.destroyWindow();
}

QTEST_MAIN(TestWindowLoading)
#include "test_window_loading.moc"
