// The library, appearance, playback, downloads and advanced pages: folder
// overlap, the device and skin combos, clamps, the now-playing words, and
// skin folders.
#include "SettingsTestSupport.h"
#include "Skin.h"
#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using A = SettingsDialogTestAccess;

namespace {

// With these two names the device combo holds three entries, since "default" always comes first.
QStringList devices = {QStringLiteral("Speakers"), QStringLiteral("Headphones")};

// Picks `path` in the next file dialog, or cancels it when empty.
std::function<void(QWidget*)> pickIn(ModalAnswerer** robot, const QString& path)
{
    // The callback gets the address of the caller's robot pointer because it is built before the
    // robot. The caller must set the pointer before clicking anything that can open a box. Message
    // boxes are answered with OK.
    return [robot, path](QWidget* w) {
        if (auto* files = qobject_cast<QFileDialog*>(w)) {
            // Delayed by one turn of the event loop, so the choice is made once the dialog is
            // running and not while it is still being opened. Passing the dialog as context drops
            // the call if the dialog is destroyed first.
            QTimer::singleShot(0, files, [files, path] {
                if (path.isEmpty()) {
                    files->reject();
                    return;
                }
                // With nothing selected a directory dialog answers the
                // folder it shows.
                files->setDirectory(path);
                // accept() is protected in QFileDialog, so it is called by name through the
                // meta-object.
                QMetaObject::invokeMethod(files, "accept");
            });
        } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
            (*robot)->answer(box, QMessageBox::Ok);
        }
    };
}

// Entries in display order, so a comparison also catches an entry added in the wrong place.
QStringList comboItems(QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// The file name and the name inside the JSON are the same. The name goes in unescaped, so it must
// not contain quotes or backslashes.
void writeSkinFile(const QString& folder, const QString& name)
{
    QFile file(QDir(folder).filePath(name + QStringLiteral(".json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"name\": \"" + name.toUtf8() + "\"}");
}

} // namespace

// Opens the dialog with chosen settings, works its widgets as a user would, and reads the result
// back through dialog.settings() or a signal spy. Dialogs that would block are handled by
// ModalAnswerer with the callback from pickIn. The overlap tests need no dialog and call the path
// functions directly. Tests that build a dialog make a TestAppDir first.
class SettingsPagesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        keepReleaseNotesLocal();
        // The lambda returns the list as it is when asked, so the devices offered are the same on
        // every machine.
        setOutputDeviceLister([] { return devices; });
    }

    // The rules are a column and not taken from the platform, so the Windows rows are checked on
    // Linux too. Overlap means the same folder, a folder inside the other, or one around it.
    void folderOverlap_data()
    {
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QString>("added");
        QTest::addColumn<bool>("windowsRules");
        QTest::addColumn<bool>("overlaps");
        QTest::newRow("linux same folder") << "/data/Music" << "/data/Music/" << false << true;
        QTest::newRow("linux sub-folder") << "/data/Music" << "/data/Music/Rock" << false << true;
        QTest::newRow("linux parent") << "/data/Music/Rock" << "/data/Music" << false << true;
        QTest::newRow("linux other case is another folder") << "/data/Music" << "/data/music" << false << false;
        // "/data/Music2" starts with "/data/Music" but is not inside it, so a plain prefix test
        // would wrongly refuse it. The comparison has to stop at a path separator.
        QTest::newRow("linux sibling sharing a prefix") << "/data/Music" << "/data/Music2" << false << false;
        // The path cleans up to /data/Music/Rock, which lies inside the listed folder; compared as
        // written, the two would look unrelated.
        QTest::newRow("linux dot segments") << "/data/Music" << "/data/x/../Music/Rock" << false << true;
        QTest::newRow("windows sub-folder with slashes") << "C:\\Music" << "C:/Music/Rock" << true << true;
        QTest::newRow("windows other case") << "C:\\Music" << "c:/music" << true << true;
        QTest::newRow("windows trailing separator") << "C:\\Music" << "C:\\MUSIC\\" << true << true;
        QTest::newRow("windows parent") << "C:\\Music\\Rock" << "C:\\Music" << true << true;
        QTest::newRow("windows sibling") << "C:\\Music" << "C:/Music2" << true << false;
    }

    void folderOverlap()
    {
        QFETCH(QString, listed);
        QFETCH(QString, added);
        QFETCH(bool, windowsRules);
        QFETCH(bool, overlaps);
        // Both paths are turned into keys under the same rules before they are compared. Mixing
        // rules would make case and separators differ for one folder.
        QCOMPARE(foldersOverlap(folderOverlapKey(added, windowsRules), folderOverlapKey(listed, windowsRules)),
                 overlaps);
    }

    // "alias" points to "real", so alias/inner is real/inner and lies inside the listed folder.
    // The folders are created for real because a link can only be resolved on disk.
    void folderOverlapResolvesLinks()
    {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("real/inner")));
        QVERIFY(QFile::link(root.filePath(QStringLiteral("real")), root.filePath(QStringLiteral("alias"))));
        QVERIFY(foldersOverlap(folderOverlapKey(root.filePath(QStringLiteral("alias/inner"))),
                               folderOverlapKey(root.filePath(QStringLiteral("real")))));
    }

    // Adds a folder that overlaps, one that does not, and then cancels, before removing
    // everything. The list must end up with exactly the accepted ones.
    void addAndRemoveFolders()
    {
        TestAppDir app;
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("Music/Rock")));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("Music2")));
        AppSettings settings;
        settings.folders = {root.filePath(QStringLiteral("Music"))};
        SettingsDialog dialog(settings, nullptr);
        dialog.show();
        QListWidget* folders = A::folders(dialog);
        // Searched from the list's own parent because the skin folder list has an "add" button as
        // well.
        QAbstractButton* add = findButton(folders->parentWidget(), QStringLiteral("add"));

        ModalAnswerer* robot = nullptr;
        {
            // Each block has its own robot that ends with the block, so only one answers at a time
            // and its list of boxes belongs to one click.
            ModalAnswerer refusing(pickIn(&robot, root.filePath(QStringLiteral("Music/Rock"))));
            robot = &refusing;
            add->click();
            // Music/Rock is inside the listed Music, so it is refused with a message and the list
            // keeps its one row.
            QCOMPARE(refusing.boxes, QStringList{QStringLiteral("folders|that folder overlaps an existing folder")});
            QCOMPARE(folders->count(), 1);
        }
        {
            ModalAnswerer accepting(pickIn(&robot, root.filePath(QStringLiteral("Music2"))));
            robot = &accepting;
            add->click();
            QVERIFY(accepting.boxes.isEmpty());
        }
        {
            // An empty path makes the callback reject the file dialog. The folder comparison that
            // follows shows that cancelling added nothing.
            ModalAnswerer cancelling(pickIn(&robot, QString()));
            robot = &cancelling;
            add->click();
        }
        QCOMPARE(dialog.settings().folders,
                 (QStringList{root.filePath(QStringLiteral("Music")), root.filePath(QStringLiteral("Music2"))}));

        // The list's height follows its number of rows, so it is kept here to show that the list
        // shrinks once both rows are removed.
        const int twoRows = folders->height();
        folders->selectAll();
        findButton(folders->parentWidget(), QStringLiteral("remove"))->click();
        QCOMPARE(folders->count(), 0);
        QVERIFY(folders->height() < twoRows);
        QVERIFY(dialog.settings().folders.isEmpty());
    }

    // The expected count is 3 for "default" plus the two devices, and 4 when the stored device is
    // absent and gets an entry of its own. The default is shown as "default" but saved as an empty
    // string.
    void deviceCombo_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("saved");
        QTest::addColumn<int>("items");
        QTest::newRow("empty is default") << "" << "default" << "" << 3;
        QTest::newRow("case-insensitive match") << "SPEAKERS" << "Speakers" << "Speakers" << 3;
        QTest::newRow("absent device kept last") << "USB DAC" << "USB DAC" << "USB DAC" << 4;
        QTest::newRow("default in capitals") << "Default" << "default" << "" << 3;
    }

    void deviceCombo()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(QString, saved);
        QFETCH(int, items);
        TestAppDir app;
        AppSettings settings;
        settings.outputDeviceName = stored;
        SettingsDialog dialog(settings, nullptr);
        QComboBox* combo = A::device(dialog);
        QCOMPARE(combo->count(), items);
        QCOMPARE(combo->itemText(0), QStringLiteral("default"));
        QCOMPARE(combo->currentText(), shown);
        // Ties the selection to the first entry with exactly this text, so a second entry
        // differing only in case or position would not pass.
        QCOMPARE(combo->currentIndex(), combo->findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive));
        // A stored "SPEAKERS" is saved as "Speakers", the spelling from the device list, while a
        // missing "USB DAC" is saved unchanged so that unplugging a device does not lose the
        // choice.
        QCOMPARE(dialog.settings().outputDeviceName, saved);
    }

    // Previews must send what the fields hold now, although nothing has been saved.
    void previewsCarryTheFieldValues()
    {
        TestAppDir app;
        SettingsDialog dialog(AppSettings(), nullptr);
        QSignalSpy background(&dialog, &SettingsDialog::backgroundPreviewRequested);
        QSignalSpy cover(&dialog, &SettingsDialog::coverSizePreviewRequested);
        QSignalSpy albumCover(&dialog, &SettingsDialog::albumCoverSizePreviewRequested);
        // Blanks alone count as no background, so the signal must carry an empty string.
        A::background(dialog)->setText(QStringLiteral("   "));
        QWidget* appearance = A::pages(dialog)->widget(1);
        const QList<QPushButton*> buttons = appearance->findChildren<QPushButton*>();
        // Three buttons have the same text, so they are gathered by it and all clicked; each of
        // the three spies then tells which signal was sent.
        QList<QPushButton*> previews;
        for (QPushButton* b : buttons) {
            if (b->text() == QLatin1String("preview"))
                previews << b;
        }
        QCOMPARE(previews.size(), 3);
        A::coverSize(dialog)->setValue(150);
        // 500 is beyond the field's range and is cut to 96 before the preview is sent. The 150 set
        // above is within its field's range and arrives unchanged.
        A::albumCoverSize(dialog)->setValue(500);
        for (QPushButton* b : previews)
            b->click();
        QCOMPARE(background.count(), 1);
        QCOMPARE(background.at(0).at(0).toString(), QString());
        QCOMPARE(background.at(0).at(1).toBool(), true);
        QCOMPARE(cover.at(0).at(0).toInt(), 150);
        QCOMPARE(albumCover.at(0).at(0).toInt(), 96);
    }

    // "Cover" with a capital is not a known word and is dropped, while "album" stays.
    void trackFormatWordsAreCaseSensitive()
    {
        TestAppDir app;
        AppSettings settings;
        settings.trackFormat = {QStringLiteral("Cover"), QStringLiteral("album")};
        SettingsDialog dialog(settings, nullptr);
        QCOMPARE(dialog.settings().trackFormat, QStringList{QStringLiteral("album")});
    }

    // A skin that cannot be found is added as the last entry and stays selected, so opening and
    // saving the dialog does not switch the user to another one.
    void storedSkinMissingFromTheListIsKept()
    {
        TestAppDir app;
        AppSettings settings;
        settings.skin = QStringLiteral("offline");
        SettingsDialog dialog(settings, nullptr);
        QComboBox* combo = A::skinCombo(dialog);
        QCOMPARE(combo->currentText(), QStringLiteral("offline"));
        QCOMPARE(combo->itemText(combo->count() - 1), QStringLiteral("offline"));
        QCOMPARE(dialog.settings().skin, QStringLiteral("offline"));
    }

    // Adding a folder of skins extends the combo without changing the selection or sending a
    // preview, and removing the folder later leaves its skins in the combo.
    void skinFolders()
    {
        TestAppDir app;
        QTemporaryDir skins;
        writeSkinFile(skins.path(), QStringLiteral("dark"));
        writeSkinFile(skins.path(), QStringLiteral("mine"));
        // A file without the .json ending must not turn up as a skin.
        QFile notJson(skins.filePath(QStringLiteral("notes.txt")));
        QVERIFY(notJson.open(QIODevice::WriteOnly));
        notJson.close();
        SettingsDialog dialog(AppSettings(), nullptr);
        dialog.show();
        QComboBox* combo = A::skinCombo(dialog);
        const QStringList before = comboItems(combo);
        const QString current = combo->currentText();
        QSignalSpy previews(&dialog, &SettingsDialog::skinPreviewRequested);
        QListWidget* locations = A::skinLocations(dialog);
        QAbstractButton* add = findButton(locations->parentWidget(), QStringLiteral("add"));

        ModalAnswerer* robot = nullptr;
        // The same folder is picked twice. The second time must add no row and show no message.
        for (int round = 0; round < 2; ++round) {
            ModalAnswerer picking(pickIn(&robot, skins.path()));
            robot = &picking;
            add->click();
            QVERIFY(picking.boxes.isEmpty());
        }
        QCOMPARE(locations->count(), 1);
        QCOMPARE(locations->item(0)->text(), QDir::cleanPath(skins.path()));
        // Only "mine" is new: "dark" from the folder does not appear a second time, and notes.txt
        // does not appear at all.
        QCOMPARE(comboItems(combo), before + QStringList{QStringLiteral("mine")});
        QCOMPARE(combo->currentText(), current);
        QCOMPARE(previews.count(), 0);
        QCOMPARE(dialog.settings().extraSkinDirs, QStringList{QDir::cleanPath(skins.path())});

        // Clears both the current row and the selection, so the first click on remove has nothing
        // to act on and must leave the list as it is.
        locations->setCurrentRow(-1);
        locations->clearSelection();
        QAbstractButton* remove = findButton(locations->parentWidget(), QStringLiteral("remove"));
        locations->setCurrentItem(nullptr);
        remove->click();
        QCOMPARE(locations->count(), 1);
        locations->setCurrentRow(0);
        remove->click();
        QCOMPARE(locations->count(), 0);
        QVERIFY(comboItems(combo).contains(QStringLiteral("mine")));
    }

    // The signal carries the state of the save mode box at the moment of the click, so two clicks
    // with the box changed in between give true and then false.
    void lowEndRestartCarriesSaveMode()
    {
        TestAppDir app;
        SettingsDialog dialog(AppSettings(), nullptr);
        QSignalSpy restarts(&dialog, &SettingsDialog::lowEndRestartRequested);
        A::saveMode(dialog)->setChecked(true);
        findButton(&dialog, QStringLiteral("restart in low-end mode"))->click();
        A::saveMode(dialog)->setChecked(false);
        findButton(&dialog, QStringLiteral("restart in low-end mode"))->click();
        QCOMPARE(restarts.count(), 2);
        QCOMPARE(restarts.at(0).at(0).toBool(), true);
        QCOMPARE(restarts.at(1).at(0).toBool(), false);
    }

    // An empty location stands for the default folder, so the button clears the field and does not
    // write a path into it.
    void downloadsDefaultClearsTheField()
    {
        TestAppDir app;
        AppSettings settings;
        settings.location = QStringLiteral("/somewhere");
        SettingsDialog dialog(settings, nullptr);
        QWidget* downloads = A::pages(dialog)->widget(6);
        auto* field = downloads->findChild<QLineEdit*>();
        // The field shows the default folder as placeholder text. Only the end is compared because
        // the front depends on where the temporary folder is.
        QVERIFY(field->placeholderText().endsWith(QStringLiteral("/cache/downloads/orvane")));
        findButton(downloads, QStringLiteral("default"))->click();
        QVERIFY(field->text().isEmpty());
        QVERIFY(dialog.settings().location.isEmpty());
    }
};

QTEST_MAIN(SettingsPagesTest)
#include "test_settings_pages.moc"
