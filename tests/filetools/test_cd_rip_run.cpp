// The rip flow over the fake drive, driven through its dialogs as a user
// would: the "rip cd" dialog, the progress dialog, the boxes and the
// ripped-tracks table.
#include "FakeDrive.h"
#include "ModalRobot.h"
#include "RipRun.h"
#include "TestAppDir.h"
#include "TestDecode.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSemaphore>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <taglib/fileref.h>
#include <taglib/tag.h>

namespace {

// Holds the answers for one run. With the defaults the rip goes to flac, is not cancelled, gets
// yes to the question, and the table is closed unsaved. The hooks in runRip keep a reference to
// it, so it must live until runRip returns.
struct RipScript
{
    QString destination;
    QString format = QStringLiteral("flac");
    bool cancelAtFirstReport = false;
    // Runs right after the cancel button was clicked.
    std::function<void()> afterCancel;
    // Given only to boxes whose text ends in a question mark; other boxes get ok.
    QMessageBox::StandardButton question = QMessageBox::Yes;
    // Edits the ripped-tracks table; true saves, false closes it.
    std::function<bool(QTableWidget*)> onTable;
    // Runs once at the first progress report, while the rip waits.
    std::function<void()> whileRipping;
};

// What the hooks in runRip note down while the flow runs. It is complete only once runRip has
// returned.
struct RipSeen
{
    // Progress bar values from 0 up, in the order they arrived.
    QList<int> values;
    QStringList boxes;
    QStringList tableFiles;
    // Read just before "rip" is clicked, so it matches the settings the rip starts with.
    QString planWhenAccepted;
    bool progressShown = false;
    bool progressActive = false;
    bool progressAppModal = false;
};

// Compares the whole text, case included, and gives nullptr when nothing matches. Callers click
// the result unchecked, so the labels passed in must follow any change of wording in the dialogs.
QPushButton* buttonWithText(QWidget* parent, const QString& text)
{
    for (QPushButton* button : parent->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

void fillRipDialog(QWidget* dialog, const RipScript& script, RipSeen* seen)
{
    QPushButton* browse = buttonWithText(dialog, "browse");
    // The path field is found through its neighbour: it shares a parent widget with the browse
    // button, which keeps it apart from the other line edits of the dialog.
    QLineEdit* destination = browse->parentWidget()->findChild<QLineEdit*>();
    destination->setText(script.destination);
    buttonWithText(dialog, "show advanced")->click();
    // The format box is recognised by having a "flac" entry, as the combo boxes are not told apart
    // by name here.
    for (QComboBox* combo : dialog->findChildren<QComboBox*>()) {
        if (combo->findText("flac") >= 0)
            combo->setCurrentText(script.format);
    }
    seen->planWhenAccepted = dialog->findChild<QPlainTextEdit*>()->toPlainText();
    buttonWithText(dialog, "rip")->click();
}

// Runs the whole flow in one blocking call. The style hook catches the progress dialog, the robot
// answers the other modal windows from the script, and both write into one local record that is
// returned at the end.
RipSeen runRip(QWidget* parent, const RipScript& script)
{
    RipSeen seen;
    const DialogStyler style = [&](QWidget* widget) {
        auto* progress = qobject_cast<QProgressDialog*>(widget);
        // The hook takes any widget, so those that are not progress dialogs are passed over.
        if (!progress)
            return;
        seen.progressAppModal = progress->windowModality() == Qt::ApplicationModal;
        // QProgressDialog has no signal for value changes, so the bar inside it is watched. With
        // the dialog as context, the connection ends when the dialog does.
        QObject::connect(progress->findChild<QProgressBar*>(), &QProgressBar::valueChanged, progress,
                         [&seen, progress, &script](int value) {
                             // A reset progress bar stands one below its minimum, which is -1 for
                             // a range from 0, and that is not a report.
                             if (value < 0)
                                 return;
                             seen.values << value;
                             // Only the first value goes on to schedule the script's actions: it
                             // makes the list one long, and from the second value on the function
                             // stops here.
                             if (seen.values.size() > 1)
                                 return;
                             // The first report: the rip is under way.
                             QTimer::singleShot(0, progress, [guarded = QPointer(progress), &script, &seen] {
                                 // A failing rip may end (and take the dialog
                                 // with it) while this waits.
                                 if (!QTest::qWaitFor([guarded] { return !guarded || guarded->isVisible(); }, 5000))
                                     return;
                                 seen.progressActive = guarded && QApplication::activeModalWidget() == guarded;
                                 if (guarded && script.cancelAtFirstReport) {
                                     // The click comes before afterCancel, because a script may
                                     // use that hook to let the held drive go on, and the cancel
                                     // must be in by then.
                                     buttonWithText(guarded, "cancel")->click();
                                     if (script.afterCancel)
                                         script.afterCancel();
                                 }
                                 // Runs even if the dialog has gone meanwhile, so the hook must
                                 // not count on it.
                                 if (script.whileRipping)
                                     script.whileRipping();
                             });
                         });
    };
    // Windows are told apart by object name, and message boxes by type. The robot is made before
    // the flow starts, since runCdRip does not return while its dialogs are open.
    ModalRobot robot([&](QWidget* modal) {
        if (modal->objectName() == "ripCdDialog") {
            fillRipDialog(modal, script, &seen);
        } else if (modal->objectName() == "ripCdProgressDialog") {
            seen.progressShown = true;
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            robot.answer(box, box->text().endsWith('?') ? script.question : QMessageBox::Ok);
        } else if (modal->objectName() == "rippedTracksDialog") {
            auto* table = modal->findChild<QTableWidget*>("rippedTracksList");
            // Column 0 carries the full path as user data. It is collected before onTable and the
            // save button can rename anything.
            for (int row = 0; row < table->rowCount(); ++row)
                seen.tableFiles << table->item(row, 0)->data(Qt::UserRole).toString();
            const bool save = script.onTable ? script.onTable(table) : false;
            buttonWithText(modal, save ? "save" : "x")->click();
        }
    });
    runCdRip(parent, AppSettings(), style);
    seen.boxes = robot.boxes;
    return seen;
}

// Paths are relative to the folder and sorted, because QDirIterator promises no order. Folders are
// not listed, so an empty one left behind goes unnoticed.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A window stand-in with one button, clicked through the window system as a
// user's mouse would, so that modal blocking applies.
struct Parent
{
    QWidget widget;
    QPushButton* poke = nullptr;
    int pokes = 0;

    Parent()
    {
        auto* layout = new QVBoxLayout(&widget);
        poke = new QPushButton("poke", &widget);
        layout->addWidget(poke);
        // The lambda holds this object's address, so a Parent must stay where it was made.
        QObject::connect(poke, &QPushButton::clicked, [this] { ++pokes; });
        widget.resize(300, 200);
        widget.show();
    }

    void click()
    {
        // The click goes to the window, not to the button, so the point has to be in window
        // coordinates. The window handle exists only once the widget has been shown.
        const QPoint at = poke->mapTo(&widget, poke->rect().center());
        QTest::mouseClick(widget.windowHandle(), Qt::LeftButton, {}, at);
    }
};

} // namespace

class TestCdRipRun : public QObject
{
    Q_OBJECT

private slots:
    void ripToFlacThenTable()
    {
        TestAppDir app;
        QTemporaryDir dest;
        FakeDrive drive;
        drive.addAudioTrack(300);
        drive.addAudioTrack(450);
        // The drive holds its reads until the progress dialog was seen.
        QSemaphore gate(0);
        drive.setPcmGenerator([&gate](int lba, unsigned char* out) {
            gate.acquire();
            gate.release();
            FakeDrive::defaultSectorPcm(lba, out);
        });
        Parent parent;
        QVERIFY(QTest::qWaitForWindowExposed(&parent.widget));
        // Shows that the click works while nothing is modal. Without this, the unchanged count
        // after the rip would prove nothing.
        parent.click();
        QCOMPARE(parent.pokes, 1);

        bool secondRipReturned = false;
        bool stillRunning = false;
        RipScript script;
        script.destination = dest.path();
        script.whileRipping = [&] {
            // Input to the window is blocked while the rip runs, and a
            // second rip started meanwhile returns at once.
            parent.click();
            stillRunning = cdRipRunning();
            runCdRip(&parent.widget, AppSettings(), {});
            secondRipReturned = true;
            // Last on purpose: with the reads held until here, the rip cannot finish before the
            // checks above are made.
            gate.release();
        };
        // Column 1 is the title and column 2 the file name, so the first track is renamed and the
        // second only gets a new title.
        script.onTable = [](QTableWidget* table) {
            qobject_cast<QLineEdit*>(table->cellWidget(0, 2))->setText("song");
            qobject_cast<QLineEdit*>(table->cellWidget(1, 1))->setText("Second");
            return true;
        };
        const RipSeen seen = runRip(&parent.widget, script);

        QVERIFY(seen.planWhenAccepted.startsWith("discwright in-house flac rip from first cd drive to"));
        QVERIFY(seen.progressActive);
        QVERIFY(seen.progressAppModal);
        QCOMPARE(parent.pokes, 1);
        QVERIFY(stillRunning && secondRipReturned);
        QVERIFY(!cdRipRunning());

        QVERIFY(seen.values.size() > 3);
        QCOMPARE(seen.values.first(), 0);
        QCOMPARE(seen.values.last(), 100);
        // Progress may stand still but not go back. On failure the message lists the whole run of
        // values.
        for (int i = 1; i < seen.values.size(); ++i)
            QVERIFY2(seen.values.at(i) >= seen.values.at(i - 1), qPrintable(QStringList(QStringList() << [&] {
                QStringList all;
                for (int v : seen.values) all << QString::number(v);
                return all.join(' ');
            }()).join(' ')));
        QCOMPARE(seen.boxes, QStringList{"cd|cd rip complete. edit track names and titles?"});

        const QString album = dest.path() + "/unknown artist/audio cd/";
        // These are the names from before the save; the folder listing below shows "song.flac" in
        // place of the first one.
        QCOMPARE(seen.tableFiles, (QStringList{album + "01 - track 01.flac", album + "02 - track 02.flac"}));
        QCOMPARE(filesUnder(dest.path()),
                 (QStringList{"unknown artist/audio cd/02 - track 02.flac", "unknown artist/audio cd/song.flac"}));
        const Decoded first = decode(album + "song.flac");
        const Decoded second = decode(album + "02 - track 02.flac");
        QCOMPARE(first.codec, QString("flac"));
        // Flac is lossless, so the decoded samples must equal the drive's exactly, also after the
        // rename.
        QVERIFY(first.s16 == drive.trackPcm(1));
        QVERIFY(second.s16 == drive.trackPcm(2));
        TagLib::FileRef tagged(QFile::encodeName(album + "02 - track 02.flac").constData());
        QCOMPARE(QString::fromUtf8(tagged.tag()->title().to8Bit(true).c_str()), QString("Second"));
    }

    void failures_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("failRead");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("cancel at the first report") << true << false << QStringList{"cd|cancelled"};
        QTest::newRow("read failure") << false << true
                                      << QStringList{"cd|linux cd sector read failed: input/output error"};
    }

    void failures()
    {
        QFETCH(bool, cancel);
        QFETCH(bool, failRead);
        TestAppDir app;
        QTemporaryDir dest;
        FakeDrive drive;
        drive.addAudioTrack(300);
        drive.addAudioTrack(300);
        // The failure comes 20 sectors into a track of 300, so the rip breaks off inside a track,
        // not between two.
        if (failRead)
            drive.failReadsAt(drive.trackStart(1) + 20, "linux cd sector read failed: input/output error");
        // The drive holds its first read until the cancel is in, so the
        // cancel always lands before the first track is done.
        QSemaphore gate(0);
        if (cancel) {
            drive.setPcmGenerator([&gate](int lba, unsigned char* out) {
                gate.acquire();
                gate.release();
                FakeDrive::defaultSectorPcm(lba, out);
            });
        }
        Parent parent;
        RipScript script;
        script.destination = dest.path();
        script.cancelAtFirstReport = cancel;
        // Reached only in the cancel row; the read failure row sets no generator and never waits
        // on the gate.
        script.afterCancel = [&gate] { gate.release(); };
        const RipSeen seen = runRip(&parent.widget, script);
        QTEST(seen.boxes, "boxes");
        // Neither ending may leave a partly written track. Joining the list makes a mismatch show
        // the file names.
        QCOMPARE(filesUnder(dest.path()).join('|'), QString());
        // A failing rip may end with no value recorded, and first() needs a list that is not
        // empty.
        if (cancel)
            QCOMPARE(seen.values.first(), 0);
        QCOMPARE(drive.openCount(), drive.closeCount());
    }

    void emptyDestinationDoesNothing()
    {
        TestAppDir app;
        FakeDrive drive;
        drive.addAudioTrack(300);
        Parent parent;
        RipScript script;
        // Blanks alone count as an empty destination. "rip" is still clicked, and the run must end
        // without a box, a progress dialog or an opened drive.
        script.destination = "   ";
        const RipSeen seen = runRip(&parent.widget, script);
        QCOMPARE(seen.planWhenAccepted, QString("destination is empty"));
        QVERIFY(!seen.progressShown);
        QVERIFY(seen.values.isEmpty());
        QVERIFY(seen.boxes.isEmpty());
        QCOMPARE(drive.openCount(), 0);
    }

    void declinedTable()
    {
        TestAppDir app;
        QTemporaryDir dest;
        FakeDrive drive;
        drive.addAudioTrack(300);
        Parent parent;
        RipScript script;
        // Neither folder exists yet, so the rip has to create the whole path.
        script.destination = dest.path() + "/new/folder";
        script.format = "wav";
        script.question = QMessageBox::No;
        const RipSeen seen = runRip(&parent.widget, script);
        // Answering no brings a second, plain box; after a yes, as in ripToFlacThenTable, the
        // table comes instead.
        QCOMPARE(seen.boxes,
                 (QStringList{"cd|cd rip complete. edit track names and titles?", "cd|cd rip complete"}));
        QVERIFY(seen.tableFiles.isEmpty());
        QCOMPARE(filesUnder(script.destination), QStringList{"unknown artist/audio cd/01 - track 01.wav"});
    }
};

QTEST_MAIN(TestCdRipRun)
#include "test_cd_rip_run.moc"
