#pragma once

// The CD rip run: the "rip cd" dialog, the rip on a pool thread behind an
// application-modal progress dialog that can cancel it, the report, and the
// ripped-tracks table. Blocks its caller until everything is over.

#include "AppSettings.h"
#include "CdDialogs.h"

#include <discwright.h>

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>

class QProgressDialog;
class QWidget;

// The progress callback's user data. The dialog pointer is set before the
// rip starts and never changed while it runs; only the GUI thread follows it.
struct RipProgressContext
{
    QPointer<QProgressDialog> dialog;
    std::atomic<bool> cancelled{false};
};

// The library's progress callback, called on the rip's thread. It reads only
// the cancel flag (0 stops the rip) and posts the percentage, kept within
// 0 .. 100, and the text ("ripping cd" when there is none) to the GUI
// thread, where they reach the progress dialog if it still exists; the
// dialog's value never goes back.
int ripProgressCallback(const tvn_cd_progress_info* info, void* user);

// The pool task: rips with a request pointed at its own copies of the texts;
// the library's result (1 done, 0 failed with a message in `err`).
int ripCdTask(tvn_cd_options options, RipOptionTexts texts, RipProgressContext* context, char* err,
              std::size_t errSize);

// The files under `folder` (recursively) modified no earlier than two seconds
// before `start` whose suffix is `extension` (any case; every file when it
// is empty), sorted.
QStringList listRippedFiles(const QString& folder, const QDateTime& start, const QString& extension);

// True while runCdRip runs; a second one is refused meanwhile.
bool cdRipRunning();

// The whole rip flow: the dialog, the rip, the result box and the optional
// ripped-tracks table. Returns at once when a rip already runs.
void runCdRip(QWidget* parent, const AppSettings& settings, const DialogStyler& style);
