// Lyrics text with LRC time stamps, and a file of the synchronised-lyrics
// cache.
#include "FuzzSupport.h"
#include "LyricSync.h"
#include "LyricText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray bytes = fuzzBytes(data, size);
    const QString text = QString::fromUtf8(bytes);
    parseLrcTimestamps(text, 240000);
    parseLrcTimestamps(text, 0);
    hasTimedLyrics(text, 240000);
    stripLyricMarkup(text);
    removeSectionTagLines(text);
    LyricsSyncResult result;
    parseLyricSyncResult(fuzzWriteFile(QStringLiteral("cache/lyrics/fuzz.json"), bytes), &result);
    return 0;
}
