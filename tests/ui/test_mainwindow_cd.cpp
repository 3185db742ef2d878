// The audio CD in the window over the fake drive: the "cd" source, fetches
// and their generations, the lookup, the eject and a rip through the tool
// buttons.
#include "UiFixture.h"

#include "FakeDrive.h"
#include "Launcher.h"
#include "ModalRobot.h"
#include "RipRun.h"

#include <QComboBox>
#include <QDirIterator>
#include <QFutureWatcher>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTreeWidget>
#include <QtTest>

namespace {

// Matches the exact text and gives the first hit, or null when no button has it. The search goes
// through the whole tree below the parent, and the tests click the result directly, so a
// relabelled button must be renamed here too.
QPushButton* buttonWithText(QWidget* parent, const QString& text)
{
    for (QPushButton* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

QStringList albumTexts(MainWindow& w)
{
    QStringList texts;
    auto* list = w.findChild<QListWidget*>("albums");
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// A running fetch is seen by its future watcher, a child of the window; once no watcher is left,
// the results have been delivered and applied or dropped. The wait runs the event loop, returns
// true at once when nothing is pending and false after 10 seconds.
bool fetchesSettled(MainWindow& w)
{
    return QTest::qWaitFor([&] { return w.findChildren<QFutureWatcherBase*>().isEmpty(); }, 10000);
}

// Holds every open of the fake drive until the test lets that open (the
// first, the second, ...) go on.
class OpenGates
{
public:
    // The hook runs in the thread that opens the drive. It reports the arrival before it blocks,
    // so a test that has seen arrived() knows that the open is held and has not read the disc yet.
    explicit OpenGates(FakeDrive& drive)
        : m_drive(drive)
    {
        drive.setOpenHook([this] {
            // Gives the count before the addition: the first open gets 0 and waits at gate 0, the
            // second at gate 1. From the fourth on, all share gate 3.
            const int n = m_calls.fetchAndAddOrdered(1);
            m_arrived.release();
            m_gates[qMin(n, 3)].acquire();
        });
    }
    // Takes the hook away first, so later opens are not held, then floods every gate. A failed
    // check leaves the test function early, and a fetch still held would otherwise never end while
    // the window is torn down.
    ~OpenGates()
    {
        m_drive.setOpenHook({});
        for (QSemaphore& gate : m_gates)
            gate.release(100);
    }
    // Waits until one more open is held.
    bool arrived() { return m_arrived.tryAcquire(1, 10000); }
    // Counts from 0, up to 3. The permit is kept by the semaphore, so it may be given before that
    // open arrives.
    void release(int n) { m_gates[n].release(); }

private:
    FakeDrive& m_drive;
    // Atomic because two fetches can be inside the hook at the same time.
    QAtomicInt m_calls;
    QSemaphore m_arrived;
    QSemaphore m_gates[4];
};

// Where the screenshots of a run by hand go; none when the variable is
// unset.
void saveShot(QWidget* widget, const QString& name)
{
    // The directory must exist already: nothing creates it, and a failed save is ignored.
    const QString dir = qEnvironmentVariable("TAVRIN_TEST_SHOTS");
    if (!dir.isEmpty())
        widget->grab().save(dir + QLatin1Char('/') + name);
}

} // namespace

class TestMainWindowCd : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function, also after a failed one. The starters set below capture
    // locals of their test by reference, so none may stay installed once that function has
    // returned.
    void cleanup()
    {
        setDetachedStarter({});
    }

    void cdSourceListsTheDisc()
    {
        // Declared before the fixture, as in the other tests, so that the drive outlives the
        // window that reads it.
        FakeDrive drive;
        // Lengths are in sectors, 75 to the second: 13500 is 3:00, 750 is ten seconds and 4500 is
        // one minute.
        drive.addAudioTrack(13500);
        drive.addAudioTrack(750);
        drive.addAudioTrack(4500);
        UiFixture fx(1, 2);
        MainWindow& w = fx.makeWindow();
        w.resize(1100, 700);
        w.show();
        fx.scan();
        w.findChild<QComboBox*>("albumSort")->setCurrentText("cd");
        QVERIFY(fetchesSettled(w));
        QVERIFY(w.findChild<QWidget*>("fetchingOverlay")->isHidden());
        const QList<Track> cd = MainWindowTestAccess::scanner(w).cdTracks();
        QCOMPARE(cd.size(), 3);
        // The disc part of the path is the track's releaseDate without its first two characters,
        // so both fields must carry the same id.
        QCOMPARE(cd.first().path, QString("tvncd://track?track=1&drive=/dev/fakecd&disc=%1")
                                      .arg(cd.first().releaseDate.mid(2)));
        const QList<Album>& library = MainWindowTestAccess::scanner(w).albums();
        const auto cdAlbum = std::find_if(library.begin(), library.end(), [](const Album& a) { return a.hasCd; });
        QVERIFY(cdAlbum != library.end());
        QCOMPARE(cdAlbum->title, QString("audio cd"));
        QCOMPARE(cdAlbum->trackIds.size(), 3);

        // The views show it once they list albums.
        auto* albums = w.findChild<QListWidget*>("albums");
        for (int i = 0; i < albums->count(); ++i) {
            if (albums->item(i)->text().contains("audio cd"))
                albums->setCurrentRow(i);
        }
        if (albums->currentItem())
            QTRY_COMPARE(w.findChild<QTreeWidget*>("tracks")->topLevelItemCount(), 3);
        saveShot(&w, "cd-album.png");
    }

    // With no disc in the drive, a rescan in the "cd" view is one refill.
    void rescanWithoutDiscRefillsOnce()
    {
        FakeDrive drive;
        UiFixture fx(1, 2);
        // Both settings are in place before makeWindow(), so the scan and the "cd" source belong
        // to the start of the window.
        fx.settings.albumSortMode = "cd";
        fx.settings.scanOnStart = true;
        MainWindow& w = fx.makeWindow();
        QSignalSpy scans(&MainWindowTestAccess::scanner(w), &LibraryScanner::scanFinished);
        QTRY_COMPARE(MainWindowTestAccess::scanner(w).tracks().size(), 2);
        QVERIFY(fetchesSettled(w));
        QTRY_VERIFY(w.findChild<QWidget*>("fetchingOverlay")->isHidden());
        // The scan of the two files and the fetch that finds no disc give one signal between them;
        // a second one would mean another refill with nothing new.
        QCOMPARE(scans.size(), 1);
        QVERIFY(MainWindowTestAccess::scanner(w).cdTracks().isEmpty());
    }

    // Two fetches, the first answering first: it is dropped and the
    // overlay stays up until the second (which sees the changed disc)
    // is applied.
    void newestFetchWins()
    {
        FakeDrive drive;
        drive.addAudioTrack(750);
        UiFixture fx(1, 1);
        MainWindow& w = fx.makeWindow();
        QWidget* overlay = w.findChild<QWidget*>("fetchingOverlay");
        // Installed once the window exists, so the first open counted is that of the first fetch
        // below.
        OpenGates gates(drive);

        MainWindowTestAccess::onAlbumSortChanged(w, "cd");
        // Waiting here fixes the numbering: without it the second fetch could reach the drive
        // first and take gate 0.
        QVERIFY(gates.arrived());
        // Called directly, since a combo box does not signal a change when the same text is set
        // again.
        MainWindowTestAccess::onAlbumSortChanged(w, "cd");
        QVERIFY(gates.arrived());
        QSignalSpy scans(&MainWindowTestAccess::scanner(w), &LibraryScanner::scanFinished);
        QVERIFY(!overlay->isHidden());

        gates.release(0);
        // Two watchers falling to one means the first answer has been handled, so the checks after
        // it see its effect, which must be none.
        QTRY_COMPARE(w.findChildren<QFutureWatcherBase*>().size(), 1);
        QCOMPARE(scans.size(), 0);
        QVERIFY(!overlay->isHidden());
        QVERIFY(MainWindowTestAccess::scanner(w).cdTracks().isEmpty());

        // The first fetch has already read one track, and the second is still held before its
        // read. Two tracks at the end can therefore only come from the second.
        drive.addAudioTrack(300);
        gates.release(1);
        QVERIFY(fetchesSettled(w));
        QCOMPARE(scans.size(), 1);
        QVERIFY(overlay->isHidden());
        QCOMPARE(MainWindowTestAccess::scanner(w).cdTracks().size(), 2);
    }

    void sourceSwitchDropsALateResult()
    {
        FakeDrive drive;
        drive.addAudioTrack(750);
        UiFixture fx(1, 1);
        MainWindow& w = fx.makeWindow();
        fx.scan();
        OpenGates gates(drive);
        MainWindowTestAccess::onAlbumSortChanged(w, "cd");
        QVERIFY(gates.arrived());
        MainWindowTestAccess::onAlbumSortChanged(w, "alphabetical");
        // Attached after the switch, so only a signal caused by the late answer would be counted.
        QSignalSpy scans(&MainWindowTestAccess::scanner(w), &LibraryScanner::scanFinished);
        gates.release(0);
        // The late answer must have been handled before the checks, or they would pass merely
        // because it had not arrived.
        QVERIFY(fetchesSettled(w));
        QCOMPARE(scans.size(), 0);
        QVERIFY(MainWindowTestAccess::scanner(w).cdTracks().isEmpty());
        QVERIFY(!albumTexts(w).join('|').contains("audio cd"));
    }

    void lookupAndEject()
    {
        FakeDrive drive;
        drive.addAudioTrack(13500);
        // One sector short of a second: the length is cut to 0:00, not rounded up to 0:01.
        drive.addAudioTrack(74);
        UiFixture fx(1, 1);
        MainWindow& w = fx.makeWindow();
        w.show();
        QStringList lookup;
        QStringList started;
        // The starter captures this by reference, so changing it later makes the same starter
        // report a failure.
        bool starts = true;
        setDetachedStarter([&](const QString& program, const QStringList& arguments, const QString&) {
            started << QStringList(QStringList{program} + arguments).join(' ');
            return starts;
        });
        // The handler uses the robot it is being passed to; that works because it is called only
        // when a modal window is up.
        ModalRobot robot([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                robot.answer(box, QMessageBox::Ok);
            } else if (modal->objectName() == "lookupCdDialog") {
                lookup = modal->findChild<QPlainTextEdit*>()->toPlainText().split('\n');
                QVERIFY(modal->findChild<QPlainTextEdit*>()->isReadOnly());
                buttonWithText(modal, "x")->click();
            }
        });

        // The click returns only after the modal dialog has been closed, so the lines are already
        // there for the next check.
        buttonWithText(&w, "lookup cd")->click();
        QCOMPARE(lookup.size(), 6);
        QCOMPARE(lookup.mid(0, 1), QStringList{"drive: /dev/fakecd"});
        QVERIFY(lookup.at(1).contains(QRegularExpression("^disc id: [0-9a-f]{8}$")));
        QCOMPARE(lookup.mid(2), (QStringList{"tracks: 2", "", "01. 3:00", "02. 0:00"}));

        drive.clearTracks();
        buttonWithText(&w, "lookup cd")->click();
        buttonWithText(&w, "eject")->click();
        starts = false;
        buttonWithText(&w, "eject")->click();
        // The failed start is recorded as well; only that one leads to a message box, while the
        // successful eject stays silent.
        QCOMPARE(started, (QStringList{"eject", "eject"}));
        QCOMPARE(robot.boxes, (QStringList{"cd|no readable cd was found", "cd|could not eject cd drive"}));
    }

    void ripThroughTheToolButton()
    {
        FakeDrive drive;
        drive.addAudioTrack(300);
        drive.addAudioTrack(450);
        // No permits yet: the rip blocks at its first sector until the progress dialog has been
        // seen.
        QSemaphore gate(0);
        drive.setPcmGenerator([&gate](int lba, unsigned char* out) {
            gate.acquire();
            // Hands the permit straight on, so the single release from the progress dialog lets
            // all 750 sectors through.
            gate.release();
            FakeDrive::defaultSectorPcm(lba, out);
        });
        UiFixture fx(1, 1);
        QTemporaryDir dest;
        MainWindow& w = fx.makeWindow();
        w.resize(1100, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QPushButton* rip = buttonWithText(&w, "rip cd");
        QPushButton* eject = buttonWithText(&w, "eject");
        int ejects = 0;
        setDetachedStarter([&](const QString&, const QStringList&, const QString&) {
            ++ejects;
            return true;
        });
        // Sends the click to the native window rather than to the button, so it takes the path on
        // which Qt blocks input to a window behind a modal dialog.
        auto clickThroughWindow = [&](QPushButton* button) {
            QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, button->mapTo(&w, button->rect().center()));
        };
        // The tools page holding the buttons must be on screen for a click.
        for (QWidget* page = eject; page && page->parentWidget(); page = page->parentWidget()) {
            QWidget* stack = page->parentWidget();
            // A tab page sits in the stack inside its QTabWidget, hence the parent of the parent.
            // Climbing on to the top selects the right page in nested tab widgets as well.
            if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget()))
                tabs->setCurrentWidget(page);
        }
        QTRY_VERIFY(eject->isVisible());
        // ... and settled where it will stay (the panel lays itself out late).
        QTRY_VERIFY(w.childAt(eject->mapTo(&w, eject->rect().center())) == eject);
        clickThroughWindow(eject);
        // Proves that such a click does reach the button; only then does an unchanged count during
        // the rip show that input was blocked.
        QCOMPARE(ejects, 1);

        int dialogs = 0;
        bool progressActive = false;
        QStringList table;
        ModalRobot robot([&](QWidget* modal) {
            if (modal->objectName() == "ripCdDialog") {
                ++dialogs;
                buttonWithText(modal, "browse")->parentWidget()->findChild<QLineEdit*>()->setText(dest.path());
                buttonWithText(modal, "show advanced")->click();
                for (QComboBox* combo : modal->findChildren<QComboBox*>())
                    if (combo->findText("flac") >= 0)
                        combo->setCurrentText("flac");
                QCoreApplication::processEvents();
                saveShot(modal, "rip-dialog.png");
                buttonWithText(modal, "rip")->click();
            } else if (modal->objectName() == "ripCdProgressDialog") {
                progressActive = true;
                // No window input while ripping, and no second rip.
                clickThroughWindow(eject);
                // click() bypasses the modal block, so here the window itself has to refuse; a
                // second dialog would raise the count of dialogs to 2.
                rip->click();
                saveShot(modal, "rip-progress.png");
                // Comes last, since the rip could finish before the two attempts if the sectors
                // flowed earlier.
                gate.release();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                // Yes is what brings up the list of ripped tracks handled below.
                robot.answer(box, QMessageBox::Yes);
            } else if (modal->objectName() == "rippedTracksDialog") {
                auto* list = modal->findChild<QTableWidget*>("rippedTracksList");
                for (int row = 0; row < list->rowCount(); ++row)
                    table << list->item(row, 0)->text();
                modal->resize(720, 360);
                saveShot(modal, "ripped-tracks.png");
                buttonWithText(modal, "x")->click();
            }
        });
        // Returns after the whole chain of dialogs, rip included, so the checks need no waiting.
        rip->click();
        QVERIFY(progressActive);
        QCOMPARE(dialogs, 1);
        QCOMPARE(ejects, 1);
        QVERIFY(!cdRipRunning());
        QCOMPARE(robot.boxes, QStringList{"cd|cd rip complete. edit track names and titles?"});
        QCOMPARE(table, (QStringList{"01 - track 01.flac", "02 - track 02.flac"}));
        // The window's rip does not touch the library.
        QVERIFY(MainWindowTestAccess::scanner(w).cdTracks().isEmpty());
    }
};

QTEST_MAIN(TestMainWindowCd)
#include "test_mainwindow_cd.moc"
