// The window over a config folder that cannot be written: "save" in the
// settings dialog still applies the change, the window tells the listener
// once that the settings could not be saved, and the next save once the
// folder can be written again stores every change made meanwhile.
#include "../settings/SettingsTestSupport.h"
#include "FileSystemFaults.h"
#include "SettingsStore.h"
#include "UiFixture.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QtTest>

namespace {

// The dialog's check box shown beside `text`.
QCheckBox* checkBoxFor(QWidget* dialog, const QString& text)
{
    for (QWidget* row : dialog->findChildren<QWidget*>(QStringLiteral("checkboxRow"))) {
        const QLabel* label = row->findChild<QLabel*>();
        if (label && label->text() == text)
            return row->findChild<QCheckBox*>();
    }
    return nullptr;
}

// Runs the settings dialog from the window's button, ticks the box beside
// `text` and saves.
bool saveWithTicked(MainWindow& w, const QString& text)
{
    bool ticked = false;
    ModalAnswerer robot([&](QWidget* modal) {
        auto* dialog = qobject_cast<SettingsDialog*>(modal);
        if (!dialog)
            return;
        QTimer::singleShot(0, dialog, [&, dialog] {
            if (QCheckBox* box = checkBoxFor(dialog, text)) {
                box->setChecked(true);
                ticked = true;
            }
            findButton(dialog, QStringLiteral("save"))->click();
        });
    });
    findButton(&w, QStringLiteral("settings"))->click();
    return ticked;
}

QStringList toasts(QWidget& w)
{
    QStringList texts;
    for (const QLabel* label : w.findChildren<QLabel*>(QStringLiteral("coverCopiedOverlay"))) {
        // On `w` itself, not on a dialog it owns.
        if (label->isVisible() && label->window() == w.window())
            texts << label->text();
    }
    return texts.filter(QRegularExpression(QStringLiteral("^settings could not be saved: ")));
}

} // namespace

class TestWindowSaveFailure : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { keepReleaseNotesLocal(); }

    void readOnlyConfigFolderIsToldOnce()
    {
        UiFixture f;
        MainWindow& w = f.makeWindow();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        SettingsStore& store = SettingsStore::instance();
        f.settings.save();
        QVERIFY(store.flush());
        const QString folder = QFileInfo(store.fileName()).absolutePath();

        FileSystemFaults::ReadOnlyFolder readOnly(folder);
        QVERIFY(readOnly.isReadOnly());
        QStringList heard;
        QObject listener;
        connect(SettingsSaveNotices::instance(), &SettingsSaveNotices::saveFailed, &listener,
                [&](const QString& message) { heard << message; });
        QVERIFY(saveWithTicked(w, QStringLiteral("extended search")));
        QVERIFY(f.settings.extendedSearch);
        QTRY_COMPARE_WITH_TIMEOUT(toasts(w).size(), 1, 10000);
        const QString told = toasts(w).first();
        QVERIFY2(told.startsWith("settings could not be saved: " + folder + ": "), qPrintable(told));
        QVERIFY2(told.endsWith("read-only file system") || told.endsWith("permission denied"), qPrintable(told));

        // A second save that fails too is not told again.
        QVERIFY(saveWithTicked(w, QStringLiteral("show track numbers")));
        QVERIFY(!store.flush());
        QTest::qWait(100);
        QCOMPARE(heard.size(), 1);

        readOnly.lift();
        QVERIFY(saveWithTicked(w, QStringLiteral("scan on start")));
        QVERIFY(store.flush());
        QSettings settings;
        QCOMPARE(settings.value("library/extendedSearch").toBool(), true);
        QCOMPARE(heard.size(), 1);
    }

    // With no music folder the window opens the settings dialog at start;
    // a failure found before (or while) it opens is told on the dialog, not
    // on the window beneath it.
    void toldOverTheFirstSettingsDialog()
    {
        UiFixture f;
        f.settings.folders.clear();
        SettingsStore& store = SettingsStore::instance();
        f.settings.save();
        QVERIFY(store.flush());
        const QString folder = QFileInfo(store.fileName()).absolutePath();
        {
            FileSystemFaults::ReadOnlyFolder readOnly(folder);
            QVERIFY(readOnly.isReadOnly());
            f.settings.volume = 37;
            f.settings.save();
            QVERIFY(!store.flush());

            QStringList onDialog;
            QStringList onWindow;
            bool dialogSeen = false;
            MainWindow* window = nullptr;
            ModalAnswerer robot([&](QWidget* modal) {
                auto* dialog = qobject_cast<SettingsDialog*>(modal);
                if (!dialog)
                    return;
                dialogSeen = true;
                // Watched until the notice shows somewhere, then closed.
                auto* watch = new QTimer(dialog);
                auto* waited = new QElapsedTimer;
                waited->start();
                connect(watch, &QTimer::timeout, dialog, [&, dialog, watch, waited] {
                    onDialog = toasts(*dialog);
                    onWindow = toasts(*window);
                    if (onDialog.isEmpty() && onWindow.isEmpty() && waited->elapsed() < 10000)
                        return;
                    watch->stop();
                    delete waited;
                    dialog->reject();
                });
                watch->start(10);
            });
            window = &f.makeWindow();
            window->show();
            QTRY_VERIFY_WITH_TIMEOUT(dialogSeen && !QApplication::activeModalWidget(), 20000);
            QCOMPARE(onWindow, QStringList());
            QCOMPARE(onDialog.size(), 1);
            QVERIFY2(onDialog.first().startsWith("settings could not be saved: " + folder + ": "),
                     qPrintable(onDialog.first()));
        }
        // Written once the folder can be written again.
        f.settings.volume = 38;
        f.settings.save();
        QVERIFY(store.flush());
        QCOMPARE(QSettings().value("playback/volume").toInt(), 38);
    }
};

int main(int argc, char** argv)
{
    FileSystemFaults::setUp();
    QApplication app(argc, argv);
    TestWindowSaveFailure test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_save_failure.moc"
