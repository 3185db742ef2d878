// The window's start over a library the scan cache knows: the albums are
// shown from the cache before the start-up rescan, which then leaves them as
// they are, or refills the views once when the folders changed meanwhile.
#include "UiFixture.h"

#include "LibraryFixtures.h"
#include "ListWidgets.h"
#include "SettingsStore.h"
#include "TagReader.h"

#include <QApplication>
#include <QListWidget>
#include <QSignalSpy>
#include <QtTest>

namespace {

QStringList albumRows(MainWindow& window)
{
    QStringList rows;
    if (QListWidget* list = MainWindowTestAccess::albumList(window)) {
        for (int i = 0; i < list->count(); ++i)
            rows.append(list->item(i)->text());
    }
    return rows;
}

} // namespace

class TestWindowAlbumsFirst : public QObject
{
    Q_OBJECT

private slots:
    void albumsFromTheCacheBeforeTheRescan_data();
    void albumsFromTheCacheBeforeTheRescan();
};

void TestWindowAlbumsFirst::albumsFromTheCacheBeforeTheRescan_data()
{
    QTest::addColumn<bool>("retag");
    QTest::newRow("nothing changed since") << false;
    QTest::newRow("a file retagged since") << true;
}

void TestWindowAlbumsFirst::albumsFromTheCacheBeforeTheRescan()
{
    QFETCH(bool, retag);
    UiFixture fixture(3, 2, 300);
    // A first run leaves the scan cache.
    fixture.makeWindow();
    fixture.scan();
    const QStringList lastRun = albumRows(fixture.window());
    QCOMPARE(lastRun.size(), 3);
    fixture.destroyWindow();
    flushSettingsStore();
    if (retag) {
        QVERIFY(fixtures::writeTags(fixture.paths.at(2), {{"TITLE", {"track 1"}}, {"ARTIST", {"artist 2"}},
                                                          {"ALBUM", {"album 2, again"}}, {"TRACKNUMBER", {"1"}}}));
    }

    fixture.settings.scanOnStart = true;
    const quint64 readsBefore = tagReadCount();
    MainWindow& window = fixture.makeWindow();
    LibraryScanner& scanner = MainWindowTestAccess::scanner(window);
    QSignalSpy refills(&scanner, &LibraryScanner::scanFinished);
    QSignalSpy confirmed(&scanner, &LibraryScanner::scanEnded);
    QStringList firstShown;
    QObject::connect(&scanner, &LibraryScanner::scanFinished, &window, [&] {
        if (firstShown.isEmpty())
            firstShown = albumRows(window);
    });
    window.show();

    // The first refill is the cache's albums. The start-up rescan may
    // already be reading the changed file on the scan thread by then (on a
    // busy machine the first paint, or its two-second stand-in, can come
    // before the look into the cache is delivered), but its result comes
    // after.
    QTRY_VERIFY_WITH_TIMEOUT(!firstShown.isEmpty(), 20000);
    QCOMPARE(firstShown, lastRun);
    // On a busy machine the rescan may already have landed its refill while
    // the wait above was polling; until then the rows are still the cache's.
    if (refills.size() == 1)
        QCOMPARE(albumRows(window), lastRun);

    // The start-up rescan ends with the overlay gone.
    QWidget* overlay = window.findChild<QWidget*>(QStringLiteral("fetchingOverlay"));
    QVERIFY(overlay);
    QTRY_VERIFY_WITH_TIMEOUT(retag ? refills.size() == 2 : confirmed.size() == 1, 20000);
    QTRY_VERIFY(overlay->isHidden());
    // The look into the cache opened no file; the rescan only the one
    // retagged.
    QCOMPARE(tagReadCount() - readsBefore, quint64(retag ? 1 : 0));
    if (retag) {
        QCOMPARE(confirmed.size(), 0);
        QVERIFY(albumRows(window).join('\n').contains(QStringLiteral("album 2, again")));
        QCOMPARE(albumRows(window).size(), 4);
    } else {
        QCOMPARE(refills.size(), 1);
        QCOMPARE(albumRows(window), lastRun);
    }
}

QTEST_MAIN(TestWindowAlbumsFirst)
#include "test_window_albums_first.moc"
