// The playing file removed while it plays, and a rescan that drops it from
// the library: the sound goes on (the engine holds the file), and the play
// button and Space go on pausing and resuming it rather than starting
// another track of its album; a track the listener then picks still starts.
#include "UiFixture.h"

#include <QFile>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

using Access = MainWindowTestAccess;

class TestPlayingFileRemoved : public QObject
{
    Q_OBJECT

private slots:
    void buttonAndSpaceFollowWhatPlays_data();
    void buttonAndSpaceFollowWhatPlays();
};

void TestPlayingFileRemoved::buttonAndSpaceFollowWhatPlays_data()
{
    QTest::addColumn<bool>("rowSelected");
    QTest::newRow("its row was selected") << true;
    QTest::newRow("only its album shown") << false;
}

void TestPlayingFileRemoved::buttonAndSpaceFollowWhatPlays()
{
    QFETCH(bool, rowSelected);
    UiFixture fixture(1, 3, 20000);
    fixture.settings.autoplay = false;
    MainWindow& window = fixture.makeWindow();
    fixture.scan();
    PlaybackEngine& engine = fixture.engine();
    auto* tracks = window.findChild<QTreeWidget*>(QStringLiteral("tracks"));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("playPauseButton"));
    QShortcut* space = nullptr;
    for (QShortcut* shortcut : window.findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(Qt::Key_Space))
            space = shortcut;
    QVERIFY(space);
    Access::refreshTrackList(window, 0);
    QCOMPARE(tracks->topLevelItemCount(), 3);

    // The second track plays; its file goes and a rescan drops it.
    const QString removed = fixture.paths.at(1);
    const int second = Access::trackForPath(window, removed).id;
    for (int row = 0; row < tracks->topLevelItemCount(); ++row)
        if (tracks->topLevelItem(row)->data(0, Qt::UserRole).toInt() == second)
            tracks->setCurrentItem(tracks->topLevelItem(row));
    Access::startTrack(window, second);
    QTRY_COMPARE(engine.state(), PlaybackEngine::Playing);
    if (!rowSelected)
        tracks->setCurrentItem(nullptr);
    QSignalSpy starts(&engine, &PlaybackEngine::trackStarted);
    QVERIFY(QFile::remove(removed));
    fixture.scan();
    QCOMPARE(Access::trackForPath(window, removed).id, -1);
    QCOMPARE(tracks->topLevelItemCount(), 2);
    QCOMPARE(engine.state(), PlaybackEngine::Playing);
    QCOMPARE(button->text(), QStringLiteral("pause"));

    // Space pauses what is heard, and again resumes it.
    emit space->activated();
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
    QCOMPARE(button->text(), QStringLiteral("play"));
    emit space->activated();
    QCOMPARE(engine.state(), PlaybackEngine::Playing);
    QCOMPARE(button->text(), QStringLiteral("pause"));
    button->click();
    QCOMPARE(engine.state(), PlaybackEngine::Paused);
    QCOMPARE(starts.count(), 0);
    QCOMPARE(engine.currentTrack().path, removed);

    // A track picked from those left starts, as ever.
    const int third = Access::trackForPath(window, fixture.paths.at(2)).id;
    for (int row = 0; row < tracks->topLevelItemCount(); ++row)
        if (tracks->topLevelItem(row)->data(0, Qt::UserRole).toInt() == third)
            tracks->setCurrentItem(tracks->topLevelItem(row));
    QCOMPARE(button->text(), QStringLiteral("play"));
    emit space->activated();
    QTRY_COMPARE(engine.currentTrack().path, fixture.paths.at(2));
    QTRY_COMPARE(engine.state(), PlaybackEngine::Playing);
    QCOMPARE(Access::playingTrackId(window), third);
    engine.stop();
}

QTEST_MAIN(TestPlayingFileRemoved)
#include "test_playing_file_removed.moc"
