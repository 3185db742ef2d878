/*
 * Tests the choices made when the application starts, leaves its event loop and restarts, plus the
 * relabelling of dialog buttons and the formatting of durations. Slots ending in _data fill a
 * table, and Qt Test runs the slot of the same base name once per row, with QFETCH reading the
 * columns by name. The restart and button slots change process-wide state, a detached starter and
 * an event filter on qApp, and have to put it back because later slots share the process.
 */
#include "Launcher.h"
#include "LowercaseStandardButtonFilter.h"
#include "StartupMode.h"
#include "TextFormat.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

// Lets StartupMode travel in a QVariant, which is how addColumn and QFETCH carry cell values; it
// has to precede their first use.
Q_DECLARE_METATYPE(StartupMode)

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    // Rows pin the order of precedence: a command line option first, then the saved value if
    // saveMode is on, otherwise Window.
    void modeChoice_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("saveMode");
        QTest::addColumn<QString>("saved");
        QTest::addColumn<StartupMode>("expected");
        const QString prog = "tavrin";
        QTest::newRow("nothing") << QStringList { prog } << true << "gui" << StartupMode::Window;
        QTest::newRow("saved console") << QStringList { prog } << true << "lowend" << StartupMode::Console;
        QTest::newRow("saved console, saving off") << QStringList { prog } << false << "lowend" << StartupMode::Window;
        QTest::newRow("option console") << QStringList { prog, "--low-end-mode" } << false << "gui" << StartupMode::Console;
        // The console option wins here although the window option stands before it, so the first
        // option given does not decide.
        QTest::newRow("both options") << QStringList { prog, "--gui-mode", "--low-end-mode" } << true << "gui"
                                      << StartupMode::Console;
        QTest::newRow("gui option beats saved") << QStringList { prog, "--gui-mode" } << true << "lowend"
                                                << StartupMode::Window;
        QTest::newRow("other case not an option") << QStringList { prog, "--Low-End-Mode" } << true << "gui"
                                                  << StartupMode::Window;
        QTest::newRow("joined value not an option") << QStringList { prog, "--low-end-mode=1" } << true << "gui"
                                                    << StartupMode::Window;
        // Saved "lowend" is what exposes case handling: if --GUI-mode counted as an option the
        // result would be Window, so Console shows it was ignored.
        QTest::newRow("gui option other case") << QStringList { prog, "--GUI-mode" } << true << "lowend"
                                               << StartupMode::Console;
    }

    void modeChoice()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, saveMode);
        QFETCH(QString, saved);
        QFETCH(StartupMode, expected);
        QCOMPARE(chooseStartupMode(arguments, saveMode, saved), expected);
    }

    void afterLoop_data()
    {
        QTest::addColumn<StartupMode>("mode");
        QTest::addColumn<QStringList>("properties");
        QTest::addColumn<bool>("save");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<QStringList>("arguments");
        const StartupMode c = StartupMode::Console;
        const StartupMode w = StartupMode::Window;
        QTest::newRow("console, nothing") << c << QStringList {} << false << false << QStringList {};
        // Console mode reads three of the five requests. The second argument comes from
        // restartMutilatedGuiMode, as the next row lacks that property and gets --gui-mode alone.
        QTest::newRow("console, all") << c
                                      << QStringList { "restartGuiMode", "restartMutilatedGuiMode", "restartAppRequested",
                                                       "restartLowEndMode", "settingsResetRequested" }
                                      << false << true << QStringList { "--gui-mode", "--mlgfsn-bjs" };
        QTest::newRow("console, gui and app") << c << QStringList { "restartGuiMode", "restartAppRequested" } << false
                                              << true << QStringList { "--gui-mode" };
        QTest::newRow("console, app") << c << QStringList { "restartAppRequested" } << false << true << QStringList {};
        QTest::newRow("console ignores window requests")
            << c << QStringList { "restartLowEndMode", "settingsResetRequested" } << false << false << QStringList {};
        // With no request, leaving window mode saves the settings; the matching console row does
        // not save.
        QTest::newRow("window, nothing") << w << QStringList {} << true << false << QStringList {};
        QTest::newRow("window, all") << w
                                     << QStringList { "restartGuiMode", "restartMutilatedGuiMode", "restartAppRequested",
                                                      "restartLowEndMode", "settingsResetRequested" }
                                     << false << true << QStringList { "--low-end-mode" };
        QTest::newRow("window, reset and app") << w << QStringList { "settingsResetRequested", "restartAppRequested" }
                                               << false << true << QStringList {};
        // Requests meant for the other mode count as absent, so the plan equals that of the
        // "window, nothing" row: save and no restart.
        QTest::newRow("window ignores console requests")
            << w << QStringList { "restartGuiMode", "restartMutilatedGuiMode" } << true << false << QStringList {};
    }

    void afterLoop()
    {
        QFETCH(StartupMode, mode);
        QFETCH(QStringList, properties);
        QFETCH(bool, save);
        QFETCH(bool, restart);
        QFETCH(QStringList, arguments);
        // A plain QObject can replace the application because requests are dynamic properties,
        // which setProperty creates on any QObject.
        QObject application;
        for (const QString& name : properties)
            application.setProperty(name.toUtf8().constData(), true);
        application.setProperty("restartGuiMode2", true); // unrelated names are not read
        const AfterLoopPlan plan = planAfterLoop(mode, readRestartRequests(&application));
        QCOMPARE(plan.saveSettings, save);
        QCOMPARE(plan.restart, restart);
        QCOMPARE(plan.arguments, arguments);
    }

    // The injected starter records the call and reports success, so no process is launched and
    // restartApplication has a true to pass on.
    void restartGoesThroughTheLauncher()
    {
        QString program;
        QStringList arguments;
        // Starts non-empty so that the final isEmpty check proves the starter received an empty
        // directory; an empty start value would pass without any call.
        QString workingDirectory = "unset";
        setDetachedStarter([&](const QString& p, const QStringList& a, const QString& w) {
            program = p;
            arguments = a;
            workingDirectory = w;
            return true;
        });
        QVERIFY(restartApplication({ "--gui-mode" }));
        // Cleared ahead of the comparisons, which leave the slot on failure, because the lambda
        // refers to locals of this function.
        setDetachedStarter({});
        QCOMPARE(program, QCoreApplication::applicationFilePath());
        QCOMPARE(arguments, QStringList { "--gui-mode" });
        QVERIFY(workingDirectory.isEmpty());
    }

    // Labels are read after show, with the filter already installed on qApp. Yes and No become "y"
    // and "x", while other standard buttons keep their current text in lower case without the
    // mnemonic mark.
    void buttonsAreRelabelled()
    {
        LowercaseStandardButtonFilter filter;
        qApp->installEventFilter(&filter);

        QDialogButtonBox box(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Save);
        box.button(QDialogButtonBox::Save)->setText("&Save All");
        // Neither a custom button inside the box nor a loose button outside one is a standard
        // button, so both keep capitals and ampersand.
        QPushButton* custom = box.addButton("Keep &This", QDialogButtonBox::ActionRole);
        QPushButton loose("&Loose");
        loose.show();
        box.show();
        QCOMPARE(box.button(QDialogButtonBox::Yes)->text(), QStringLiteral("y"));
        QCOMPARE(box.button(QDialogButtonBox::No)->text(), QStringLiteral("x"));
        QCOMPARE(box.button(QDialogButtonBox::Save)->text(), QStringLiteral("save all"));
        QCOMPARE(custom->text(), QStringLiteral("Keep &This"));
        QCOMPARE(loose.text(), QStringLiteral("&Loose"));
        // A second show runs the filter over text it has already changed, and the result must stay
        // the same.
        box.hide();
        box.show();
        QCOMPARE(box.button(QDialogButtonBox::Save)->text(), QStringLiteral("save all"));

        QMessageBox message(QMessageBox::Question, "title", "text", QMessageBox::YesToAll | QMessageBox::NoToAll
                                                                        | QMessageBox::Cancel);
        message.show();
        QCOMPARE(message.button(QMessageBox::YesToAll)->text(), QStringLiteral("y"));
        QCOMPARE(message.button(QMessageBox::NoToAll)->text(), QStringLiteral("x"));
        QCOMPARE(message.button(QMessageBox::Cancel)->text(), QStringLiteral("cancel"));
        // qApp lives on after this slot while the filter is a local, so the link between them ends
        // here.
        qApp->removeEventFilter(&filter);
    }

    // Times round to the nearest second before being split: 61499 ms is 61 s, giving 1:01, and
    // 59500 ms is 60 s, giving 1:00.
    void durations_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << qint64(0) << "--:--";
        QTest::newRow("negative") << qint64(-5) << "--:--";
        QTest::newRow("rounds down") << qint64(61499) << "1:01";
        QTest::newRow("rounds up") << qint64(59500) << "1:00";
        // Rounds to 0 s yet still prints 0:00; the dashes are for inputs of zero or less, judged
        // before rounding.
        QTest::newRow("half second") << qint64(499) << "0:00";
        QTest::newRow("just under an hour") << qint64(3599499) << "59:59";
        QTest::newRow("rounds to an hour") << qint64(3599500) << "1:00:00";
        QTest::newRow("hours") << qint64(36061000) << "10:01:01";
        // 9223372036854775807 ms rounds up to 9223372036854776 s, which is 2562047788015 h and 776
        // s, or 12:56. Adding 500 before dividing would overflow qint64 here.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "2562047788015:12:56";
    }

    void durations()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, expected);
        QCOMPARE(formatDuration(ms), expected);
    }
};

// Supplies the QApplication that the widgets in buttonsAreRelabelled cannot be constructed
// without.
QTEST_MAIN(TestStartup)
#include "test_startup.moc"
