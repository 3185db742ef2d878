/*
 * Asks the interpreters found on PATH where they live and links each usable answer, under the name
 * that was asked, in a temporary folder put at the front of PATH. The questions run side by side
 * as child processes, and the answers are collected in the order of the names. PATH is changed
 * only after the last link is made, so a failure on the way leaves it alone.
 */
#include "RealPython.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

// python3 has to stay first: the list of started questions keeps this order and leaves out names
// not found, so its front entry shows whether python3 is there.
const char* const kNames[] = {"python3", "python"};

} // namespace

bool useRealPythonInterpreters(QString* error)
{
    // One folder for the process: children keep finding it after the call.
    static QTemporaryDir links;
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!links.isValid())
        return fail(QStringLiteral("no temporary folder for the interpreter links"));

    // Every name is asked at once: each question may itself go through a shim.
    struct Asked
    {
        QString name;
        // Held by pointer because a QProcess can be neither copied nor moved, which the growing
        // vector needs.
        std::unique_ptr<QProcess> process;
    };
    std::vector<Asked> asked;
    for (const char* name : kNames) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (program.isEmpty())
            continue;
        auto process = std::make_unique<QProcess>();
        process->setProgram(program);
        process->setArguments({QStringLiteral("-c"), QStringLiteral("import sys; print(sys.executable)")});
        // Warnings on standard error stay out of the text read below as a path.
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(QIODevice::ReadOnly);
        asked.push_back({QString::fromLatin1(name), std::move(process)});
    }
    if (asked.empty() || asked.front().name != QLatin1String("python3"))
        return fail(QStringLiteral("python3 is not on PATH"));

    for (Asked& one : asked) {
        QProcess& process = *one.process;
        // No time limit of its own: the test's own limit bounds a hung shim.
        if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            // Only python3 is required. A failing python is passed over and gets no link here.
            if (one.name == QLatin1String("python3"))
                return fail(QStringLiteral("python3 could not tell where it lives"));
            continue;
        }
        const QString real = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
        if (real.isEmpty() || !QFileInfo(real).isExecutable()) {
            if (one.name == QLatin1String("python3"))
                return fail(QStringLiteral("python3 named no interpreter: %1").arg(real));
            continue;
        }
        const QString link = QDir(links.path()).filePath(one.name);
        QFile::remove(link);
        if (!QFile::link(real, link))
            return fail(QStringLiteral("could not link %1 to %2").arg(link, real));
    }

    const QByteArray path = qgetenv("PATH");
    if (!path.startsWith(QFile::encodeName(links.path()) + ':'))
        qputenv("PATH", QFile::encodeName(links.path()) + ':' + path);
    return true;
}
