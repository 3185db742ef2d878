#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Every detached start of the program (restarts, helper scripts) goes
// through here, so a test can see what would have been started instead of
// starting it.
using DetachedStarter =
    std::function<bool(const QString& program, const QStringList& arguments, const QString& workingDirectory)>;

// Starts a program detached, after every pending settings write is on
// disk; true when it started.
bool startDetached(const QString& program, const QStringList& arguments,
                   const QString& workingDirectory = QString());

// Starts this program's executable again, detached, with the given
// arguments and no working directory of its own.
bool restartApplication(const QStringList& arguments);

// Test seam: replaces the starter; an empty function restores the real one.
void setDetachedStarter(DetachedStarter starter);
