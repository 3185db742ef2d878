// The cover popup and the sliding notices on the real window.
#include "BackgroundFilters.h"
#include "CoverPopup.h"
#include "UiFixture.h"

#include "AppPaths.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPropertyAnimation>
#include <QtTest>

namespace {

// The search goes through the window's children at every depth, so a popup counts for as long as
// its object lives: one closed but not yet deleted is still in the list.
QList<CoverPopupDialog*> popups(MainWindow& w) { return w.findChildren<CoverPopupDialog*>(); }

// The pictures are plain colours because the tests tell them apart by size or by cache key, as
// with 30 x 30 against 600 x 500.
QPixmap solid(int w, int h, QColor colour)
{
    QPixmap pixmap(w, h);
    pixmap.fill(colour);
    return pixmap;
}

// Plays the track and waits until the engine reports it as current.
void playTrack(UiFixture& f, const Track& track)
{
    f.engine().playNow(track);
    // On a timeout the macro returns from this helper alone, not from the test that called it, so
    // callers ask QTest::currentTestFailed() before going on.
    QTRY_COMPARE_WITH_TIMEOUT(f.engine().currentTrack().path, track.path, 10000);
}

// A radius of 3 gives {"backgroundBlurRadius": 3}. The bytes are sure to be in the file only once
// the QFile closes at the end of this function, so the window that is to use the skin is built
// after the call.
void writeSkin(const QString& name, int blurRadius)
{
    QFile file(skinsDir() + QStringLiteral("/%1.json").arg(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("{\"backgroundBlurRadius\": %1}").arg(blurRadius).toUtf8());
}

} // namespace

// Each test builds its own fixture and window, puts a picture straight into the window's current
// cover and opens the popup by a direct call, so the picture is known beforehand and no click on
// the main window is needed.
class TestCoverPopup : public QObject
{
    Q_OBJECT

private slots:
    void nothingWithoutCoverOrWithTheSettingOff()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        MainWindowTestAccess::currentCover(w) = QPixmap();
        MainWindowTestAccess::showCoverPopup(w);
        QVERIFY(popups(w).isEmpty());

        // Now there is a cover, so the setting alone can keep the popup away. It changes after the
        // window was built, so it has to be looked up when the popup is asked for.
        f.settings.showCoverWindow = false;
        MainWindowTestAccess::currentCover(w) = solid(20, 20, Qt::red);
        MainWindowTestAccess::showCoverPopup(w);
        QVERIFY(popups(w).isEmpty());

        // Clicking the popup's picture with no cover copies nothing, shows
        // nothing, and the click is consumed.
        f.settings.showCoverWindow = true;
        // The red 20 x 20 cover from the step before is still set. The popup must be opened before
        // the cover is emptied, as without one it would not open at all.
        MainWindowTestAccess::showCoverPopup(w);
        QCOMPARE(popups(w).size(), 1);
        auto* label = popups(w).first()->findChild<CoverPopupLabel*>();
        QVERIFY(label);
        MainWindowTestAccess::currentCover(w) = QPixmap();
        QGuiApplication::clipboard()->clear();
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), label->mapToGlobal(QPointF(5, 5)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        // The event goes straight to the filter instead of through the event loop, because the
        // return value is what tells that the click was consumed.
        QVERIFY(MainWindowTestAccess::filterPopupCoverClick(w, label, &release));
        QVERIFY(QGuiApplication::clipboard()->pixmap().isNull());
        QVERIFY(!popups(w).first()->findChild<QLabel*>(QStringLiteral("coverCopiedOverlay")));
    }

    void localTrackShowsFullSizeFolderCoverAndClickCopiesIt()
    {
        UiFixture f(1, 1, 4000);
        const QString coverPath = QFileInfo(f.paths.first()).absolutePath() + QStringLiteral("/cover.png");
        QVERIFY(solid(600, 500, QColor(10, 200, 30)).save(coverPath));
        MainWindow& w = f.makeWindow();
        f.scan();
        const Track* track = MainWindowTestAccess::scanner(w).trackAt(0);
        QVERIFY(track);
        playTrack(f, *track);
        if (QTest::currentTestFailed())
            return;
        // Set after the track has started, and much smaller than the file, so the 600 x 500 found
        // below can only have come from the folder's cover.png.
        MainWindowTestAccess::currentCover(w) = solid(30, 30, Qt::red);

        MainWindowTestAccess::showCoverPopup(w);
        QCOMPARE(popups(w).size(), 1);
        CoverPopupDialog* popup = popups(w).first();
        QCOMPARE(MainWindowTestAccess::currentCover(w).size(), QSize(600, 500));
        QCOMPARE(popup->windowTitle(), QStringLiteral("cover"));
        QCOMPARE(popup->size(), QSize(760, 760));
        QVERIFY(popup->testAttribute(Qt::WA_DeleteOnClose));
        auto* label = popup->findChild<CoverPopupLabel*>(QStringLiteral("cover"));
        QVERIFY(label);
        QCOMPARE(label->coverPixmap().size(), QSize(600, 500));
        QVERIFY(label->property("popupCover").toBool());
        QVERIFY(QTest::qWaitForWindowExposed(popup));

        // Scaled into the label less 6 px each side.
        popup->resize(100, 100);
        // A label 100 px wide leaves 88 px for the picture. The width is retried because the
        // resize may reach the label later.
        QTRY_VERIFY(label->pixmap().width() <= label->width() - 12);
        QVERIFY(label->pixmap().height() <= label->height() - 12);

        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(label, Qt::LeftButton);
        // The popup has been shrunk by now, so this size shows that the full picture is copied and
        // not the scaled one on screen.
        QCOMPARE(QGuiApplication::clipboard()->pixmap().size(), QSize(600, 500));
        auto* toast = popup->findChild<QLabel*>(QStringLiteral("coverCopiedOverlay"));
        QVERIFY(toast);
        QCOMPARE(toast->text(), QStringLiteral("cover copied"));
        popup->close();
    }

    void uncachedCatalogueCoverIsFetchedFirst()
    {
        UiFixture f(1, 1, 4000);
        MainWindow& w = f.makeWindow();
        f.scan();
        // A copy, so the scanner's own track stays local. It keeps the path of the real file and
        // can be played, while its cover now has to be fetched.
        Track remote = *MainWindowTestAccess::scanner(w).trackAt(0);
        remote.remoteSite = true;
        remote.coverPath = QStringLiteral("http://127.0.0.1:9/cover.jpg");
        playTrack(f, remote);
        if (QTest::currentTestFailed())
            return;
        const QPixmap shown = solid(30, 30, Qt::red);
        MainWindowTestAccess::currentCover(w) = shown;
        MainWindowTestAccess::showCoverPopup(w);
        // Handed to the download, which opens the popup once the file is here.
        QVERIFY(popups(w).isEmpty());
        // Copies of a pixmap share their cache key until one is changed, so equal keys mean the
        // very same picture is still set, not one that looks like it.
        QCOMPARE(MainWindowTestAccess::currentCover(w).cacheKey(), shown.cacheKey());
    }

    void windowBlurredWhileOpenRestoredAfter()
    {
        UiFixture f;
        writeSkin(QStringLiteral("soft"), 3);
        const QString picture = QDir(f.musicDir()).filePath(QStringLiteral("bg.png"));
        QVERIFY(solid(64, 64, Qt::darkCyan).save(picture));
        f.settings.skin = QStringLiteral("soft");
        f.settings.backgroundImage = picture;
        MainWindow& w = f.makeWindow();
        QCOMPARE(w.property("backgroundBlurRadius").toInt(), 3);
        MainWindowTestAccess::currentCover(w) = solid(40, 40, Qt::red);

        MainWindowTestAccess::showCoverPopup(w);
        QCOMPARE(popups(w).size(), 1);
        CoverPopupDialog* popup = popups(w).first();
        QVERIFY(w.property("backgroundBlur").toBool());
        // The skin's 3 gives way to 8 on the window and the popup alike while the popup is open.
        QCOMPARE(w.property("backgroundBlurRadius").toInt(), 8);
        QCOMPARE(popup->property("backgroundBlurRadius").toInt(), 8);
        QVERIFY(popup->findChild<ImageBackgroundFilter*>());

        popup->close();
        // Closing only posts the deletion. Delivering the deferred deletes here, for every object,
        // makes the popup go at once, so the radius can be checked right after.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(popups(w).isEmpty());
        QCOMPARE(w.property("backgroundBlurRadius").toInt(), 3);

        // An animated background is never blurred, popup or not.
        const QString gif = QDir(f.musicDir()).filePath(QStringLiteral("bg.gif"));
        QVERIFY(QFile::copy(picture, gif)); // read by its content, animated by its name
        f.settings.backgroundImage = gif;
        MainWindowTestAccess::showCoverPopup(w);
        QVERIFY(!w.property("backgroundBlur").toBool());
        QCOMPARE(w.property("backgroundBlurRadius").toInt(), 0);
    }

    void maximiseThenRestoreKeepsTheLastSize()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        MainWindowTestAccess::currentCover(w) = solid(40, 40, Qt::red);
        MainWindowTestAccess::showCoverPopup(w);
        CoverPopupDialog* popup = popups(w).first();
        QVERIFY(QTest::qWaitForWindowExposed(popup));
        popup->setGeometry(120, 110, 500, 400);
        // This must be remembered before the popup is maximised, since it is the geometry that
        // showNormal() has to bring back.
        QTRY_COMPARE(popup->rememberedGeometry(), QRect(120, 110, 500, 400));
        popup->showMaximized();
        QTRY_VERIFY(popup->isMaximized());
        popup->showNormal();
        QTRY_COMPARE(popup->geometry(), QRect(120, 110, 500, 400));
        // Neither the maximised size nor the way back may overwrite what was remembered.
        QCOMPARE(popup->rememberedGeometry(), QRect(120, 110, 500, 400));
        popup->close();
    }

    void toastSlidesAwayAndGoes()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        w.resize(800, 600);
        // Without the skin's padding a one-letter label is well under
        // 124 x 22 px: the toast takes its least size.
        qApp->setStyleSheet(QString());
        QElapsedTimer clock;
        clock.start();
        MainWindowTestAccess::showToast(w, &w, QStringLiteral("x"));
        // The guarded pointer turns null when the label is deleted, which is how the end of the
        // toast is noticed below.
        QPointer<QLabel> toast = w.findChild<QLabel*>(QStringLiteral("coverCopiedOverlay"));
        QVERIFY(toast);
        QVERIFY(toast->property("readable").toBool());
        // Centred in the 800 px window: (800 - 160) / 2 puts the left edge at 320.
        QCOMPARE(toast->geometry(), QRect((800 - 160) / 2, 16, 160, 42));
        // The toast has no animation while it stands still, so the first sight of one marks the
        // end of the wait.
        QTRY_VERIFY(toast->findChild<QPropertyAnimation*>());
        // A one-second timer is a coarse one: it may fire up to 5 % early.
        QVERIFY(clock.elapsed() >= 950);
        auto* slide = toast->findChild<QPropertyAnimation*>();
        QCOMPARE(slide->duration(), 260);
        // With a height of 42, a top at -50 puts the whole toast above the window's upper edge.
        QCOMPARE(slide->endValue().toRect(), QRect((800 - 160) / 2, -50, 160, 42));
        QTRY_VERIFY_WITH_TIMEOUT(toast.isNull(), 5000);
        // At the earliest 950 ms of waiting and 260 ms of sliding, 1210 ms together, which leaves
        // the bound 10 ms to spare.
        QVERIFY(clock.elapsed() >= 1200);

        MainWindowTestAccess::showToast(w, nullptr, QStringLiteral("x")); // nothing, no crash
    }

    void closingTheWindowWithAPopupOpen()
    {
        UiFixture f;
        const QString picture = QDir(f.musicDir()).filePath(QStringLiteral("bg.png"));
        QVERIFY(solid(64, 64, Qt::darkCyan).save(picture));
        // With a background picture an open popup changes the window's blur, so there is something
        // to restore when the popups go.
        f.settings.backgroundImage = picture;
        MainWindow& w = f.makeWindow();
        w.show();
        MainWindowTestAccess::currentCover(w) = solid(40, 40, Qt::red);
        MainWindowTestAccess::showCoverPopup(w);
        // A second call opens another popup beside the first instead of reusing it.
        MainWindowTestAccess::showCoverPopup(w);
        QCOMPARE(popups(w).size(), 2);
        // The reference w is dead once the window is destroyed, so only this guarded pointer may
        // be looked at afterwards.
        QPointer<CoverPopupDialog> popup = popups(w).first();
        // The popups die with the window; their going must not reach it.
        f.destroyWindow();
        QVERIFY(popup.isNull());
    }
};

// Widgets, pixmaps and the clipboard need the application object this main creates. The moc file
// is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestCoverPopup)
#include "test_cover_popup.moc"
