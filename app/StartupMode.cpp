/*
 * Chooses the front end at start and works out what follows when its event loop ends. The front
 * end leaves its wishes as properties on the application object, readRestartRequests collects
 * them, and planAfterLoop turns them into a plan. The plan's arguments are the ones
 * chooseStartupMode understands, which is how a restart reaches the other mode.
 */
#include "StartupMode.h"

#include <QCursor>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QVariant>
#include <QWidget>

StartupMode chooseStartupMode(const QStringList& arguments, bool saveMode, const QString& savedInterfaceMode)
{
    // Tested first, so it wins when both mode options are given.
    if (arguments.contains(QStringLiteral("--low-end-mode")))
        return StartupMode::Console;
    if (!arguments.contains(QStringLiteral("--gui-mode")) && saveMode
        && savedInterfaceMode == QLatin1String("lowend"))
        return StartupMode::Console;
    return StartupMode::Window;
}

RestartRequests readRestartRequests(const QObject* application)
{
    RestartRequests requests;
    if (!application)
        return requests;
    // A property that was never set reads as false.
    requests.guiMode = application->property("restartGuiMode").toBool();
    requests.mutilatedGuiMode = application->property("restartMutilatedGuiMode").toBool();
    requests.lowEndMode = application->property("restartLowEndMode").toBool();
    requests.app = application->property("restartAppRequested").toBool();
    requests.settingsReset = application->property("settingsResetRequested").toBool();
    return requests;
}

AfterLoopPlan planAfterLoop(StartupMode mode, const RestartRequests& requests)
{
    AfterLoopPlan plan;
    if (mode == StartupMode::Console) {
        if (requests.mutilatedGuiMode) {
            plan.restart = true;
            // "--gui-mode" is needed here, since a saved "lowend" could otherwise bring the
            // console back.
            plan.arguments = QStringList { QStringLiteral("--gui-mode"), QStringLiteral("--mlgfsn-bjs") };
        } else if (requests.guiMode) {
            plan.restart = true;
            plan.arguments = QStringList { QStringLiteral("--gui-mode") };
        } else if (requests.app) {
            plan.restart = true;
        }
        return plan;
    }
    plan.saveSettings = !requests.settingsReset;
    if (requests.lowEndMode) {
        plan.restart = true;
        plan.arguments = QStringList { QStringLiteral("--low-end-mode") };
    } else if (requests.app) {
        // No mode argument is passed, so the saved mode decides again.
        plan.restart = true;
    }
    return plan;
}

void placeOnScreenUnderCursor(QWidget* window)
{
    if (!window)
        return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // Resized before the move, because the centring uses the window's new size. An available area
    // of 1920 x 1040 gives 1190 x 644.
    window->resize(static_cast<int>(available.width() * 0.62), static_cast<int>(available.height() * 0.62));
    window->move(available.center() - window->rect().center());
}
