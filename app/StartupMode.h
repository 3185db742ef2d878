#pragma once

#include <QStringList>

class QObject;
class QWidget;

// The two front ends the program can run as.
enum class StartupMode
{
    Window,
    Console,
};

// The console runs when "--low-end-mode" is given, or when "--gui-mode" is
// absent and the saved mode is "lowend" while saving the mode is on. Options
// are whole arguments, compared exactly and case-sensitively.
StartupMode chooseStartupMode(const QStringList& arguments, bool saveMode, const QString& savedInterfaceMode);

// The boolean dynamic properties a front end sets on the application object
// before it quits, to ask for a restart or a settings reset.
struct RestartRequests
{
    bool guiMode = false;           // "restartGuiMode"
    bool mutilatedGuiMode = false;  // "restartMutilatedGuiMode"
    bool lowEndMode = false;        // "restartLowEndMode"
    bool app = false;               // "restartAppRequested"
    bool settingsReset = false;     // "settingsResetRequested"
};

RestartRequests readRestartRequests(const QObject* application);

// What the start-up does once the event loop of a front end has returned.
struct AfterLoopPlan
{
    bool saveSettings = false;  // save the start-up's own record (window mode only)
    bool restart = false;       // start the executable again, detached
    QStringList arguments;      // its arguments
};

// Each mode reads only its own requests: the console asks for the
// distorted window before the plain window before a plain restart, the
// window for the console before a plain restart; the window's record is saved
// unless a reset was asked for, the console saves its own record itself.
AfterLoopPlan planAfterLoop(StartupMode mode, const RestartRequests& requests);

// Sizes a top-level window to 0.62 of the available area of the screen under
// the cursor (else the primary screen) and centres it there; with no screen
// it is left as it is.
void placeOnScreenUnderCursor(QWidget* window);
