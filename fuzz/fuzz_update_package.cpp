// A downloaded update package: the check and, when it passes, the unpack
// into the update folder.
#include "AppPaths.h"
#include "FuzzSupport.h"
#include "UpdatePackage.h"

#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray package = fuzzBytes(data, size);
    const QString path = fuzzWriteFile(QStringLiteral("cache/updates/package.zip"), package);
    const QString unpacked = QDir(fuzzAppDir()).filePath(QStringLiteral("cache/updates/unpacked"));
    checkUpdatePackage(path, -1);
    checkUpdatePackage(path, qint64(size), unpacked);
    QDir(unpacked).removeRecursively();
    return 0;
}
