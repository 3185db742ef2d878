// The CD rip run behind the "rip cd" dialog.
#include "RipRun.h"

#include "CdTracks.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QMessageBox>
#include <QProgressDialog>
#include <QScopedValueRollback>
#include <QTableWidget>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace {

// Only the GUI thread runs the rip flow.
bool ripRunning = false;

} // namespace

int ripProgressCallback(const tvn_cd_progress_info* info, void* user)
{
    auto* context = static_cast<RipProgressContext*>(user);
    if (!context || context->cancelled.load())
        return 0;
    QCoreApplication* app = QCoreApplication::instance();
    if (info && app) {
        const int value = qBound(0, int(info->percent), 100);
        const QString text = info->text ? QString::fromUtf8(info->text) : QStringLiteral("ripping cd");
        // The dialog may be gone by the time this runs, so only the GUI
        // thread looks at it, through the guarded pointer.
        const QPointer<QProgressDialog> dialog = context->dialog;
        QMetaObject::invokeMethod(
            app,
            [dialog, value, text] {
                if (!dialog)
                    return;
                // The library's last ripping report is 100 and the encoding
                // of the last track comes after it with 99: the bar only
                // moves forward. A modal progress dialog runs the event loop
                // inside setValue, which may delete it.
                if (value >= dialog->value())
                    dialog->setValue(value);
                if (dialog)
                    dialog->setLabelText(text);
            },
            Qt::QueuedConnection);
    }
    return 1;
}

int ripCdTask(tvn_cd_options options, RipOptionTexts texts, RipProgressContext* context, char* err,
              std::size_t errSize)
{
    pointRipOptionsAt(&options, texts);
    return tvn_cd_rip_disc(&options, &ripProgressCallback, context, err, errSize);
}

QStringList listRippedFiles(const QString& folder, const QDateTime& start, const QString& extension)
{
    const QString wanted = extension.toLower();
    const QDateTime earliest = start.addSecs(-2);
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (!wanted.isEmpty() && info.suffix().compare(wanted, Qt::CaseInsensitive) != 0)
            continue;
        if (info.lastModified() < earliest)
            continue;
        files.append(path);
    }
    files.sort(Qt::CaseSensitive);
    return files;
}

bool cdRipRunning()
{
    return ripRunning;
}

void runCdRip(QWidget* parent, const AppSettings& settings, const DialogStyler& style)
{
    // The wait loop below runs every event; without this a timer or a
    // queued call could start a second rip inside the first one's frame.
    if (ripRunning)
        return;
    const QScopedValueRollback<bool> running(ripRunning, true);

    RipDialogFields fields;
    QPointer<QDialog> dialog = buildRipDialog(parent, settings, &fields);
    if (style)
        style(dialog);
    updateRipPlanPreview(fields);
    const int answer = dialog->exec();
    if (!dialog)
        return;
    const QString destination = fields.destination->text().trimmed();
    if (answer != QDialog::Accepted || destination.isEmpty()) {
        delete dialog;
        return;
    }
    QDir().mkpath(destination);
    const QDateTime start = QDateTime::currentDateTime();
    tvn_cd_options options;
    RipOptionTexts texts;
    ripOptionsFromDialog(fields, &options, &texts);
    const QString format = fields.format->currentText().trimmed();
    delete dialog;

    const QString startText = QStringLiteral("starting cd rip ...");
    QPointer<QProgressDialog> progress =
        new QProgressDialog(startText, QStringLiteral("cancel"), 0, 100, parent);
    progress->setWindowTitle(QStringLiteral("rip cd"));
    progress->setObjectName(QStringLiteral("ripCdProgressDialog"));
    auto* label = new QLabel(startText, progress);
    label->setProperty("formSignifier", true);
    label->setAlignment(Qt::AlignCenter);
    progress->setLabel(label);
    // Nothing else of the program takes input while the rip runs: the wait
    // loop processes every event, and a second tool, a rip or a close must
    // not run inside it.
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    if (style)
        style(progress);

    auto context = std::make_shared<RipProgressContext>();
    context->dialog = progress;
    QObject::connect(progress, &QProgressDialog::canceled, progress, [context] { context->cancelled = true; });

    char err[1024] = {};
    QFuture<int> future = QtConcurrent::run(QThreadPool::globalInstance(), &ripCdTask, options, texts,
                                            context.get(), err, sizeof(err));
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (progress && progress->wasCanceled())
            context->cancelled = true;
        QThread::msleep(25);
    }
    if (progress) {
        progress->setValue(100);
        // Hidden now: its deletion waits for the outer event loop, and the
        // boxes below must not sit behind a modal dialog of a finished rip.
        progress->hide();
        progress->deleteLater();
    }

    if (future.result() == 0) {
        const QString message = QString::fromUtf8(cdFieldBytes(err));
        QMessageBox::warning(parent, QStringLiteral("cd"),
                             message.isEmpty() ? QStringLiteral("could not rip cd") : message);
        return;
    }
    const QStringList files = listRippedFiles(destination, start, format);
    if (files.isEmpty()
        || QMessageBox::question(parent, QStringLiteral("cd"), QStringLiteral("cd rip complete. edit track names and titles?"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
            != QMessageBox::Yes) {
        QMessageBox::information(parent, QStringLiteral("cd"), QStringLiteral("cd rip complete"));
        return;
    }
    QTableWidget* table = nullptr;
    QPointer<QDialog> tracksDialog = buildRippedTracksDialog(parent, files, &table);
    if (style)
        style(tracksDialog);
    const int saved = tracksDialog->exec();
    if (tracksDialog && saved == QDialog::Accepted)
        saveRippedTrackEdits(table);
    delete tracksDialog;
}
