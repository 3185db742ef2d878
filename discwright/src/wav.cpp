// The WAV writer: a 44-byte header, the raw sectors, a RIFF LIST/INFO chunk
// and the size fields patched at the end; and the length check after a rip.
#include "core.h"

#include <string.h>

#include <string>

namespace {

// Stores the value low byte first whatever the host's byte order, as RIFF requires: 44100 (0xAC44)
// becomes 44 AC 00 00.
void putU32(unsigned char* p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void putU16(unsigned char* p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Leaves the file position just past the patched field, so a caller that goes on writing must seek
// first.
bool writeU32At(FILE* file, long offset, unsigned int value)
{
    unsigned char bytes[4];
    putU32(bytes, value);
    return fseek(file, offset, SEEK_SET) == 0 && fwrite(bytes, 1, 4, file) == 4;
}

// The scan stops at `size`, so a fixed array filled to its last byte without a NUL is not overrun;
// null gives an empty string.
std::string field(const char* text, size_t size)
{
    return text ? std::string(text, strnlen(text, size)) : std::string();
}

// One INFO entry: id, length including the NUL, the text and its NUL, and a
// pad byte when that length is odd so the next entry starts on a word.
void appendEntry(std::string& chunk, const char* id, const std::string& text)
{
    if (text.empty())
        return;
    unsigned char head[8];
    memcpy(head, id, 4);
    // The pad byte is not counted here: "Abcd" gives length 5 and takes 8 + 5 + 1 = 14 bytes in
    // the chunk.
    const unsigned int length = static_cast<unsigned int>(text.size() + 1);
    putU32(head + 4, length);
    chunk.append(reinterpret_cast<const char*>(head), 8);
    chunk.append(text);
    chunk += '\0';
    if (length % 2)
        chunk += '\0';
}

} // namespace

int tvn_cd_write_wav_header(FILE* file, unsigned int data_bytes)
{
    if (!file)
        return 0;
    unsigned char h[44];
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own id and size field, hence 44 - 8 = 36 on top of the samples.
    putU32(h + 4, data_bytes + 36);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    putU32(h + 16, 16);
    putU16(h + 20, 1);
    putU16(h + 22, 2);
    putU32(h + 24, 44100);
    // Bytes per second: 44100 frames of 4 bytes, two 16-bit channels each.
    putU32(h + 28, 176400);
    putU16(h + 32, 4);
    putU16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    putU32(h + 40, data_bytes);
    return fwrite(h, 1, sizeof h, file) == sizeof h ? 1 : 0;
}

int tvn_cd_patch_wav_sizes(FILE* file, unsigned int data_bytes, unsigned int info_bytes)
{
    if (!file)
        return 0;
    // Offsets 4 and 40 are the size fields laid down by the header writer. The INFO chunk follows
    // the samples, so it counts towards the RIFF size but not the data size.
    bool ok = writeU32At(file, 4, data_bytes + info_bytes + 36) && writeU32At(file, 40, data_bytes);
    // The seek comes first in the test so that the position returns to the end even when patching
    // failed.
    return fseek(file, 0, SEEK_END) == 0 && ok ? 1 : 0;
}

// Writes at the current position and returns the bytes added, which the RIFF size must include.
// Zero means either nothing to write or a failure. The track's artist wins over the option, and
// the option over the album artist.
unsigned int tvn_cd_write_wav_info(FILE* file, const tvn_cd_options* options, const tvn_cd_disc_info* disc,
                                   const tvn_cd_track_info* track)
{
    if (!file || !options || !disc || !track || !tvn_cd_metadata_enabled(options))
        return 0;
    if (ftell(file) < 0)
        return 0;

    std::string artist = field(track->artist, sizeof track->artist);
    if (artist.empty())
        artist = field(options->artist, 4096);
    if (artist.empty())
        artist = field(disc->album_artist, sizeof disc->album_artist);
    std::string album = field(options->album, 4096);
    if (album.empty())
        album = field(disc->album, sizeof disc->album);
    char number[16];
    snprintf(number, sizeof number, "%d", track->number);

    // The explicit length keeps the embedded NULs, which hold the place of the size filled in
    // below.
    std::string chunk("LIST\0\0\0\0INFO", 12);
    appendEntry(chunk, "INAM", field(track->title, sizeof track->title));
    appendEntry(chunk, "IART", artist);
    appendEntry(chunk, "IPRD", album);
    appendEntry(chunk, "IGNR", field(options->genre, 4096));
    appendEntry(chunk, "ICRD", field(options->year, 4096));
    appendEntry(chunk, "ITRK", number);
    // With only track number "7" the chunk is 12 + 10 = 22 bytes and the size stored is 14.
    putU32(reinterpret_cast<unsigned char*>(&chunk[4]), static_cast<unsigned int>(chunk.size() - 8));

    if (fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size())
        return 0;
    return static_cast<unsigned int>(chunk.size());
}

int tvn_cd_verify_file_size(const char* path, unsigned long long data_bytes)
{
    FILE* file = tvn_cd_fopen(path, "rb");
    if (!file)
        return 0;
    bool ok = fseek(file, 0, SEEK_END) == 0;
    long length = ok ? ftell(file) : -1;
    fclose(file);
    // A longer file passes because an INFO chunk may follow the samples. The sign test must
    // precede the cast, which would turn -1 into a huge length.
    return length >= 0 && static_cast<unsigned long long>(length) >= 44 + data_bytes ? 1 : 0;
}
