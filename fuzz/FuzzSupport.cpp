#include "FuzzSupport.h"

#include "AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {
QTemporaryDir* appDir = nullptr;
}

void fuzzSetUp()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance())
        return;
    new QCoreApplication(argc, argv);
    // The program's names: the settings file is then the one in the
    // throwaway folder's config folder, as the program's is in its own.
    // (Without an organisation its path would be "/<application>.ini",
    // shared by every fuzz process.)
    QCoreApplication::setApplicationName(QStringLiteral("tavrin audio player"));
    QCoreApplication::setOrganizationName(QStringLiteral("kolvar"));
    appDir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/tavrin-fuzz-XXXXXX"));
    setAppDirPathOverride(appDir->path());
    qputenv("HOME", appDir->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", appDir->path().toUtf8());
    useIniSettingsInConfigDir();
}

QString fuzzAppDir()
{
    return appDir ? appDir->path() : QString();
}

QString fuzzWriteFile(const QString& name, const QByteArray& data)
{
    const QString path = QDir(fuzzAppDir()).filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        fuzzFail("could not write the input file", path);
    return path;
}

void fuzzFail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "FINDING: %s\n%s\n", what, detail.left(4000).toLocal8Bit().constData());
    std::abort();
}

// Set up before the first input, so the time-out of an input never counts
// the application's own start.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetUp();
    return 0;
}
