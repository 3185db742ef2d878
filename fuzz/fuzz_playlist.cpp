// A playlist file.
#include "FuzzSupport.h"
#include "Playlists.h"

// Feeds the same bytes to two in-memory playlist parsers and then a file reader, comparing no
// results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray text = fuzzBytes(data, size);
    playlistEntryLines(text);
    playlistEntries(text);
    QList<PlaylistEntry> entries;
    // The argument is evaluated first, so the write precedes the read.
    readPlaylistFile(fuzzWriteFile(QStringLiteral("data/playlists/fuzz.m3u8"), text), &entries);
    return 0;
}
