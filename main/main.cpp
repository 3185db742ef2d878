#include "AppPaths.h"
#include "AppSettings.h"
#include "Launcher.h"
#include "SettingsStore.h"
#include "LowercaseStandardButtonFilter.h"
#include "OutputDevice.h"
#include "QuitOnSignals.h"
#include "Skin.h"
#include "StartupMode.h"

#include <SDL2/SDL_hints.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLockFile>
#include <QMainWindow>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <memory>

// The two front ends join the program as their folders arrive; until then a
// plain window stands in for each, titled so that one can tell which.
#if __has_include("MainWindow.h")
#include "MainWindow.h"
#define TAVRIN_HAS_MAIN_WINDOW 1
#endif
#if __has_include("LowEndConsole.h")
#include "LowEndConsole.h"
#define TAVRIN_HAS_LOW_END_CONSOLE 1
#endif

namespace {

std::unique_ptr<QWidget> makeMainWindow(AppSettings* settings)
{
#ifdef TAVRIN_HAS_MAIN_WINDOW
    return std::make_unique<MainWindow>(settings, nullptr);
#else
    Q_UNUSED(settings);
    // A main window, so the skin's window colour shows on it.
    auto window = std::make_unique<QMainWindow>();
    window->setWindowTitle(QStringLiteral("tavrin"));
    return window;
#endif
}

std::unique_ptr<QWidget> makeLowEndConsole()
{
#ifdef TAVRIN_HAS_LOW_END_CONSOLE
    return std::make_unique<LowEndConsole>(nullptr);
#else
    auto console = std::make_unique<QWidget>();
    console->setWindowTitle(QStringLiteral("tavrin low-end console"));
    return console;
#endif
}

// Ends the start-up hold on the settings store once the event loop has run
// the front end's start-up work: the zero-delay calls its construction
// posted (the first library scan, the album list it fills) and what those
// posted in turn. The loop announces each wait before it runs what is
// pending, so the first announcement comes before that work; the release is
// posted at the second, behind whatever the work left queued.
void releaseSettingsStoreWhenStartedUp()
{
    auto waits = std::make_shared<int>(0);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                                   [waits, connection] {
                                       if (++*waits < 2)
                                           return;
                                       QObject::disconnect(*connection);
                                       // Handing memory back can take seconds on a
                                       // busy machine: not on the way out.
                                       QTimer::singleShot(0, qApp, [] {
                                           if (!quitSignalReceived())
                                               releaseStartupSettingsStore();
                                       });
                                   });
}

} // namespace

int main(int argc, char** argv)
{
    // SDL would otherwise take SIGINT and SIGTERM for itself when the audio
    // output first opens, and turn them into quit events nobody reads. (The
    // priorities of SDL's audio threads are the output device's business:
    // engine/OutputDevice.cpp.)
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    installQuitOnSignals();
    // A file size limit (ulimit -f) makes a write that would pass it fail,
    // and the failure is told like any other, rather than end the program.
    std::signal(SIGXFSZ, SIG_IGN);

    QApplication app(argc, argv);
    watchQuitSignals();
    LowercaseStandardButtonFilter buttonFilter;
    app.installEventFilter(&buttonFilter);

    QApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QApplication::setOrganizationName(QStringLiteral("kolvar"));
    QApplication::setOrganizationDomain(QStringLiteral("github.com/brennick/tavrin-audio-player"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app.png")));

    // Before the lock, so a second instance that ends at once has still
    // carried the native store over. The store stays open through start-up
    // (the console lets it go once the loop has run what start-up posted,
    // its first library scan among it), so everything start-up reads and
    // saves shares one read of the file.
    setUpSettingsStore();

    QLockFile lock(QDir(dataDir()).filePath(QStringLiteral("instance.lock")));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        releaseStartupSettingsStore();
        return 0;
    }

    AppSettings settings;
    settings.load();

    const StartupMode mode =
        chooseStartupMode(QCoreApplication::arguments(), settings.saveMode, settings.savedInterfaceMode);

    int exitCode = 0;
    if (mode == StartupMode::Console) {
        // The console keeps and saves a record of its own.
        std::unique_ptr<QWidget> console = makeLowEndConsole();
        console->show();
        releaseSettingsStoreWhenStartedUp();
        if (!quitSignalReceived())
            exitCode = QApplication::exec();
        // Nothing plays again: the sound device is left to the process's end.
        outputdevice::leaveToProcessEnd();
        if (!quitSignalReceived())
            releaseStartupSettingsStore();
        const AfterLoopPlan plan = planAfterLoop(mode, readRestartRequests(&app));
        flushSettingsStoreForQuit();
        lock.unlock();
        if (plan.restart)
            restartApplication(plan.arguments);
        return exitCode;
    }

    if (settings.saveMode) {
        settings.savedInterfaceMode = QStringLiteral("gui");
        settings.save();
    }
    applySkinStyleSheet(loadSkin(settings.skin), false);

    std::unique_ptr<QWidget> window = makeMainWindow(&settings);
    placeOnScreenUnderCursor(window.get());
    window->show();
    // The window keeps the store open for its whole run: it reads settings
    // again on every album-list refresh (the skin's folders among them), and
    // without an open handle each such read would read and parse the whole
    // file, scan cache included, again.
    if (!quitSignalReceived())
        exitCode = QApplication::exec();
    // Nothing plays again: the sound device is left to the process's end.
    outputdevice::leaveToProcessEnd();

    const AfterLoopPlan plan = planAfterLoop(mode, readRestartRequests(&app));
    if (plan.saveSettings)
        settings.save();
    if (!quitSignalReceived())
        releaseStartupSettingsStore();
    flushSettingsStoreForQuit();
    // Released before the new process starts, so it can take the lock while
    // this one is still tearing down.
    lock.unlock();
    if (plan.restart)
        restartApplication(plan.arguments);
    return exitCode;
}
