// The skin creator (limits, ranges, save, refill, preview) and the
// release-notes page against a loopback release host.
#include "AppPaths.h"
#include "LoopbackHttpServer.h"
#include "ReleaseHost.h"
#include "SettingsTestSupport.h"
#include "Skin.h"
#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using A = SettingsDialogTestAccess;

// Drives SettingsDialog objects through SettingsDialogTestAccess and compares their widgets, the
// skin files on disk and the HTTP requests with expected values. The creator tests go through
// withCreator, which runs their checks while the creator is open and then accepts it; what must
// outlast the creator is checked afterwards. The loopback server is shared by all rows, so the
// release-notes rows keep apart by path. Addresses, reply body and skin file have to be in place
// before a dialog is built, because the dialog reads its settings and sends its request from then
// on.
class SettingsSkinsTest : public QObject
{
    Q_OBJECT

private:
    LoopbackHttpServer server;

    // Runs the creator with `work` done inside it, then closes it.
    void withCreator(SettingsDialog& dialog, const std::function<void()>& work)
    {
        // The callback needs the robot it belongs to, which has no address until it is
        // constructed. It therefore captures this pointer by reference, and the pointer is set
        // before the creator opens.
        ModalAnswerer* self = nullptr;
        ModalAnswerer robot([&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                self->answer(box, QMessageBox::Ok);
                return;
            }
            // Posted rather than run at once, so that the work runs from the event loop and a
            // message box it brings up can be answered by the branch above. With w as context, the
            // timer is dropped if the dialog is destroyed first.
            QTimer::singleShot(0, w, [w, &work] {
                work();
                // Reached even when a check in the work fails, since a failing QCOMPARE only
                // returns from the work's own lambda. The creator is closed either way.
                static_cast<QDialog*>(w)->accept();
            });
        });
        self = &robot;
        A::openSkinCreator(dialog);
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase makes Qt Test skip every test of the class, so no row runs
        // without its server.
        QVERIFY(server.isListening());
        // An empty device list keeps the dialogs independent of the audio hardware of the machine.
        setOutputDeviceLister([] { return QStringList(); });
    }

    // Every dialog asks for the release notes as it is built. Only the
    // release-notes rows point that request at the server, each under a root
    // of its own: a request of an earlier dialog that reaches the server late
    // is not counted as the row's.
    void init() { keepReleaseNotesLocal(); }

    void creatorFieldsLimitsAndRanges()
    {
        TestAppDir app;
        QDir().mkpath(skinsDir());
        QFile file(QDir(skinsDir()).filePath(QStringLiteral("wide.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Both numbers lie outside the creator's ranges: 64 has to show as 32 and 2 as 6 below.
        file.write(R"({"name":"wide","radius":64,"fontSize":2})");
        file.close();
        AppSettings settings;
        settings.skin = QStringLiteral("wide");
        SettingsDialog dialog(settings, nullptr);
        A::skinCombo(dialog)->setCurrentText(QStringLiteral("dark"));
        // Set on the last line of the work. It stays false if the creator never opened or a check
        // inside returned early, which the rest of the test would not notice.
        bool checked = false;
        withCreator(dialog, [&] {
            auto& text = A::creatorText(dialog);
            auto& numbers = A::creatorNumbers(dialog);
            QCOMPARE(text.size(), 12);
            QCOMPARE(numbers.size(), 10);
            // Starts from the skin the dialog was opened with, not the combo's.
            QCOMPARE(text.value("name")->text(), QStringLiteral("wide"));
            QCOMPARE(numbers.value("radius")->value(), 32);
            QCOMPARE(numbers.value("fontSize")->value(), 6);
            // 32767 is the default maximum length of a QLineEdit, so the font family is the one
            // text field without a limit of its own.
            for (auto it = text.cbegin(); it != text.cend(); ++it)
                QCOMPARE(it.value()->maxLength(), it.key() == QLatin1String("fontFamily") ? 32767 : 16);
            QCOMPARE(numbers.value("backgroundBlurRadius")->maximum(), 64);
            QCOMPARE(numbers.value("windowOpacity")->maximum(), 255);
            QCOMPARE(numbers.value("albumCoverSize")->minimum(), 16);
            QCOMPARE(numbers.value("albumCoverSize")->maximum(), 96);
            QCOMPARE(numbers.value("spacing")->minimum(), 0);
            QCOMPARE(numbers.value("spacing")->maximum(), 32);
            // Types 20 characters into a field that takes 16. Whatever the field held before, it
            // ends up full and no longer.
            QTest::keyClicks(text.value("accent"), QStringLiteral("#123456789abcdef0123"));
            QCOMPARE(text.value("accent")->text().size(), 16);
            checked = true;
        });
        QVERIFY(checked);
        // The accessors must stop handing out fields once the creator is closed, as those widgets
        // belong to it.
        QVERIFY(A::creatorText(dialog).isEmpty());
        QVERIFY(A::creatorNumbers(dialog).isEmpty());
    }

    void saveWritesTheFileRefillsAndPreviewsOnce_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("file");
        // Whether the combo ends on the saved skin; if not, it is expected on its first entry.
        QTest::addColumn<bool>("selected");
        QTest::newRow("plain name") << " Sunset " << "sunset" << true;
        // The space becomes an underscore, so the stored name differs from the entered one by more
        // than case and outer blanks. The skin is still saved and listed, but not selected.
        QTest::newRow("normalised beyond case") << "My Skin" << "my_skin" << false;
    }

    void saveWritesTheFileRefillsAndPreviewsOnce()
    {
        QFETCH(QString, entered);
        QFETCH(QString, file);
        QFETCH(bool, selected);
        TestAppDir app;
        AppSettings settings;
        settings.skin = QStringLiteral("offline");
        SettingsDialog dialog(settings, nullptr);
        // Attached after the dialog is built, so signals sent during construction are not counted.
        QSignalSpy previews(&dialog, &SettingsDialog::skinPreviewRequested);
        withCreator(dialog, [&] {
            auto& text = A::creatorText(dialog);
            text.value("name")->setText(entered);
            text.value("accent")->setText(QStringLiteral("#ff8800"));
            A::creatorNumbers(dialog).value("radius")->setValue(7);
            findButton(text.value("name")->parentWidget(), QStringLiteral("save skin"))->click();
            // The creator shows the skin finally selected, as stored.
            QCOMPARE(text.value("name")->text(), loadSkin(A::skinCombo(dialog)->currentText()).name);
        });
        const QString path = QDir(skinsDir()).filePath(file + QStringLiteral(".json"));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(saved.readAll()).object();
        // The file holds the normalised name, not the text typed: " Sunset " is stored as
        // "sunset".
        QCOMPARE(json.value("name").toString(), file);
        QCOMPARE(json.value("accent").toString(), QStringLiteral("#ff8800"));
        QCOMPARE(json.value("radius").toInt(), 7);

        QComboBox* combo = A::skinCombo(dialog);
        QVERIFY(combo->findText(file) >= 0);
        // The stored skin whose folder is away survives the refill.
        QVERIFY(combo->findText(QStringLiteral("offline")) >= 0);
        QCOMPARE(combo->currentText(), selected ? file : combo->itemText(0));
        // Counted after the creator has closed: saving, refilling the combo and accepting the
        // creator together give one preview, and it names the skin finally selected.
        QCOMPARE(previews.count(), 1);
        QCOMPARE(previews.at(0).at(0).toString(), combo->currentText());
    }

    void releaseNotes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");
        // Covers both title forms: a name equal to the tag is shown once, a different one follows
        // the tag after a dash. An empty body gets a placeholder text.
        QTest::newRow("array")
            << 200
            << QByteArray(R"([{"tag_name":"v1.1.0","name":"v1.1.0","published_at":"2026-03-01T10:00:00Z","body":"fixes"},)"
                          R"({"tag_name":"v1.0.0","name":"first","published_at":"2026-01-01T10:00:00Z","body":""}])")
            << "v1.1.0 (2026-03-01)\n\nfixes\n\nv1.0.0 - first (2026-01-01)\n\nno release notes";
        // Only the start of the message is given, as the error text after it is not fixed by this
        // test.
        QTest::newRow("server error") << 500 << QByteArray("oops") << "could not fetch release notes: ";
        // Valid JSON, but an object where a list of releases is expected.
        QTest::newRow("object") << 200 << QByteArray(R"({"message":"rate limited"})") << "no release notes found";
    }

    void releaseNotes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        TestAppDir app;
        // Static, so it keeps counting over the data rows: they get /row1/, /row2/ and /row3/.
        static int rows = 0;
        const QString root = QStringLiteral("/row%1/").arg(++rows);
        const QString list = root + QStringLiteral("repos/brennick/tavrin-audio-player/releases");
        // Replaces what init() set for this row, and has to come before the dialog, whose
        // constructor sends the request.
        setReleaseHostAddresses(server.url(root), server.url(QStringLiteral("/page")));
        server.setBody(list + QStringLiteral("?per_page=100"), body, "application/json", status);
        SettingsDialog dialog(AppSettings(), nullptr);
        auto* view = dialog.findChild<QTextBrowser*>(QStringLiteral("releaseNotesList"));
        QVERIFY(view);
        QCOMPARE(view->viewport()->objectName(), QStringLiteral("releaseNotesViewport"));
        // The reply cannot have been handled yet, because no event loop has run since the
        // constructor. QTRY_VERIFY below runs one.
        QCOMPARE(view->toPlainText(), QStringLiteral("fetching release notes ..."));
        QTRY_VERIFY(view->toPlainText() != QLatin1String("fetching release notes ..."));
        if (status == 500) {
            QVERIFY2(view->toPlainText().startsWith(shown), qPrintable(view->toPlainText()));
            // Also holds the variable part of the message to lower case.
            QCOMPARE(view->toPlainText(), view->toPlainText().toLower());
        } else {
            QCOMPARE(view->toPlainText(), shown);
        }
        // Looked up by the path without its query, while the target compared below still carries
        // it.
        const QList<LoopbackHttpServer::Request> requests = server.requestsFor(list);
        QCOMPARE(requests.size(), 1);
        const LoopbackHttpServer::Request request = requests.constFirst();
        QCOMPARE(request.target, (list + QStringLiteral("?per_page=100")).toUtf8());
        QCOMPARE(request.header("user-agent"), QByteArray("tavrin-audio-player-settings"));
    }
};

// The class is declared in a .cpp file, so the moc output has to be included here, after the
// declaration.
QTEST_MAIN(SettingsSkinsTest)
#include "test_settings_skins.moc"
