// The main window's frame: its widget tree, construction and wiring.
#include "UiFixture.h"

#include "ListWidgets.h"
#include "TextChipLabel.h"
#include "VisualizerWidget.h"

#include <QApplication>
#include <QTabWidget>
#include <QtTest>

class TestMainWindowFrame : public QObject
{
    Q_OBJECT

private slots:
    void buildsTheTree();
};

void TestMainWindowFrame::buildsTheTree()
{
    UiFixture fixture;
    MainWindow& window = fixture.makeWindow();
    QCOMPARE(window.windowTitle(), QStringLiteral("tavrin audio player"));
    QVERIFY(window.findChild<PlaylistAlbumListWidget*>(QStringLiteral("albums")));
    QVERIFY(window.findChild<PlaylistTrackTreeWidget*>(QStringLiteral("tracks")));
    QVERIFY(window.findChild<QueueTreeWidget*>(QStringLiteral("queue")));
    QVERIFY(window.findChild<TextChipLabel*>(QStringLiteral("nowPlaying")));
    QVERIFY(window.findChild<VisualizerWidget*>(QStringLiteral("visualizer")));
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("toolsTabs"));
    QVERIFY(tabs);
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    QCOMPARE(texts, QStringList({"queue", "playlists", "dsp", "info", "history", "misc"}));
}

QTEST_MAIN(TestMainWindowFrame)
#include "test_mainwindow_frame.moc"
