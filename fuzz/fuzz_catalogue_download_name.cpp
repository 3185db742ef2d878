// Two catalogue addresses, as a page links them, to their download files:
// each file lies in its release folder under a whole name a file system
// takes (no "/", no NUL, no control character, at most 255 bytes, not "."
// or ".."), and two addresses share a file only when they are spellings of
// one address. Where a copy of an address is looked for (and removed), every
// place lies in a release folder under a name (no "/", no NUL), the
// download file first, and none is a name made for another address.
#include "CatalogueStore.h"
#include "FuzzSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace {

// A place only looked in (a name downloads had before) may hold any
// character an old copy's name held but a NUL or a slash.
void checkName(const QString& url, const QString& path, const QString& dir, bool lookedInOnly = false)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (QFileInfo(info.path()).path() != dir)
        fuzzFail("download file outside its release folder", url + QLatin1Char('\n') + path);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.toUtf8().size() > 255)
        fuzzFail("download name no file can carry", url + QLatin1Char('\n') + path);
    for (const QChar c : name) {
        if ((lookedInOnly ? c.unicode() == 0 : c.unicode() < 0x20) || c == QLatin1Char('/'))
            fuzzFail("download name with a control character or a slash", url + QLatin1Char('\n') + path);
    }
}

bool sameAddress(const QString& a, const QString& b)
{
    return a == b
        || QUrl(a, QUrl::TolerantMode).toString(QUrl::FullyDecoded)
               == QUrl(b, QUrl::TolerantMode).toString(QUrl::FullyDecoded);
}

void checkCandidates(const AppSettings& settings, const QString& url, const QString& path, const QString& dir,
                     const QString& other, const QString& otherPath)
{
    static const QRegularExpression made(QStringLiteral("~[0-9a-f]{16}\\.[a-z0-9]{1,10}\\z"));
    const QStringList candidates = orvaneDownloadCandidates(settings, url);
    if (candidates.value(0) != path)
        fuzzFail("download file not the first place looked", url + QLatin1Char('\n') + candidates.join('\n'));
    for (const QString& candidate : candidates) {
        checkName(url, candidate, dir, candidate != path);
        if (candidate == otherPath && made.match(QFileInfo(otherPath).fileName()).hasMatch()
            && !sameAddress(url, other))
            fuzzFail("another address's download taken for this one's", url + QLatin1Char('\n') + other);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray bytes = fuzzBytes(data, size);
    const qsizetype half = bytes.indexOf('\n');
    const QString base = QStringLiteral("https://f.test/uploads/audio/r1/");
    const QString first = base + QString::fromUtf8(half < 0 ? bytes : bytes.left(half));
    const QString second = base + QString::fromUtf8(half < 0 ? QByteArray("song.mp3") : bytes.mid(half + 1));
    const AppSettings settings;
    const QString dir = QDir::cleanPath(orvaneDownloadDirFor(settings));
    const QString firstPath = orvaneDownloadPath(settings, first);
    const QString secondPath = orvaneDownloadPath(settings, second);
    checkName(first, firstPath, dir);
    checkName(second, secondPath, dir);
    if (firstPath == secondPath && !sameAddress(first, second))
        fuzzFail("two addresses share one download file", first + QLatin1Char('\n') + second);
    checkCandidates(settings, first, firstPath, dir, second, secondPath);
    checkCandidates(settings, second, secondPath, dir, first, firstPath);
    return 0;
}
