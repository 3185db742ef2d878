// A skin file, read over the built-in palette and made a style sheet.
#include "AppPaths.h"
#include "FuzzSupport.h"
#include "Skin.h"

#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QString path = QDir(skinsDir()).filePath(QStringLiteral("fuzz.json"));
    QDir().mkpath(skinsDir());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    const Skin skin = loadSkin(QStringLiteral("fuzz"));
    skinStyleSheet(skin, false);
    skinStyleSheet(skin, true);
    return 0;
}
