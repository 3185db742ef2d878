// Naming patterns, sanitising, track paths and folder creation.
#include "core.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Turns a naming pattern and the disc's data into a relative file path and joins it to the
// destination folder. tvn_cd_track_path calls tvn_cd_apply_naming_pattern, which settles album,
// artist and title with fallbacks, expands each {token} through tvn_cd_pattern_value, then drops
// ".." segments and cuts to length before adding the extension. Slashes inside values are
// replaced, so only slashes written in the pattern itself create folders. The limits below are in
// bytes.
const size_t kTokenNameMax = 127;
const size_t kTokenKeyMax = 63;
const size_t kValueMax = 511;
const size_t kRelativeMax = 1023;
const size_t kPreparedMax = 255;
// The longest file or folder name most file systems take.
const size_t kSegmentMax = 255;

// Covers control characters and characters Windows forbids in names. Slashes are left to the
// callers, since they may separate folders. The unsigned parameter keeps UTF-8 bytes of 0x80 and
// up from comparing below 0x20.
bool isReplaced(unsigned char c)
{
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '*' || c == '"';
}

std::string capped(std::string text, size_t max)
{
    if (text.size() > max)
        text.resize(max);
    return text;
}

// Takes the first source that is not empty, else the fallback, which must not be null because it
// goes straight into a string. Replacement is byte for byte, so the length stays right when the
// buffer is edited in place.
std::string prepared(const char* first, const char* second, const char* fallback)
{
    const char* chosen = !tvn_cd_empty(first) ? first : !tvn_cd_empty(second) ? second : fallback;
    std::string text = capped(chosen, kPreparedMax);
    tvn_cd_sanitize_token(&text[0]);
    return text;
}

void formatNumber(int number, int width, char* out, size_t size)
{
    // Widths below 2 mean no padding: 7 gives "07" with width 2 and "7" with width 0.
    if (width >= 2) {
        // Wider than a value may be, the padding is cut anyway.
        if (width > int(kValueMax))
            width = int(kValueMax);
        snprintf(out, size, "%0*d", width, number);
    } else {
        snprintf(out, size, "%d", number);
    }
}

// The text cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cutUtf8(std::string text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t n = max;
    // text[n] is the first byte to be dropped. While it is a continuation byte, the cut moves back
    // to the start of its sequence: for bytes 61 c3 a9 and max 2, text[2] is a9, so n becomes 1
    // and only 61 stays.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    text.resize(n);
    return text;
}

// The expanded name made to fit before the extension is added: at most
// `max` bytes in all and kSegmentMax per folder or file name (the last one
// leaving room for the extension of `suffixSize` bytes), each cut at a UTF-8
// boundary. Cutting comes first and dropping ".." segments after it, so a
// cut can never leave a name that climbs out of the destination or that
// cannot be created.
std::string fitted(const std::string& path, size_t max, size_t suffixSize)
{
    const std::string cut = cutUtf8(path, max);
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t slash = cut.find('/', start);
        const bool last = slash == std::string::npos;
        // With ".flac" the suffix takes 5 bytes, so the last name gets at most 250 and still fits
        // 255 once the extension is on.
        std::string segment = cutUtf8(cut.substr(start, last ? std::string::npos : slash - start),
                                      last ? kSegmentMax - suffixSize : kSegmentMax);
        if (segment != "..") {
            // The slash waits until something has been kept, so a dropped first segment leaves no
            // leading slash.
            if (!out.empty())
                out += '/';
            out += segment;
        }
        if (last)
            break;
        start = slash + 1;
    }
    return out;
}

// Drops every path segment that is exactly "..", so that no value or
// pattern can climb out of the destination folder, while names that merely
// end in dots ("Live...") stay as they are.
std::string withoutParentSegments(const std::string& path)
{
    std::string out;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t slash = path.find('/', start);
        std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment != "..") {
            // The flag records that a segment was kept, even an empty one: "../x" becomes "x" and
            // "a/../b" becomes "a/b".
            if (!first)
                out += '/';
            out += segment;
            first = false;
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

} // namespace

// Works in place and keeps slashes, so it suits whole paths; tvn_cd_sanitize_token is the variant
// for a single name.
void tvn_cd_sanitize(char* text)
{
    if (!text)
        return;
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
        if (isReplaced(*p))
            *p = '_';
    }
}

void tvn_cd_sanitize_token(char* text)
{
    if (!text)
        return;
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
        // A slash in a value must not open a new folder: "A/B" becomes "A_B".
        if (isReplaced(*p) || *p == '/' || *p == '\\')
            *p = '_';
    }
}

// Gives the value for the text between two braces. A colon separates the name from a width, so
// "track:02" is name "track" with width 2. Names must match exactly, case included, and an unknown
// name gives an empty value. Null options, disc, track or texts are allowed and fall back to empty
// text, zero or a default.
void tvn_cd_pattern_value(const char* token, const tvn_cd_options* options, const tvn_cd_disc_info* disc,
                          const tvn_cd_track_info* track, const char* album, const char* album_artist,
                          const char* title, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    out[0] = '\0';
    std::string full = capped(token ? token : "", kTokenNameMax);
    size_t colon = full.find(':');
    std::string name = capped(full.substr(0, colon), kTokenKeyMax);
    // atoi reads "02" as 2 and gives 0 for text without digits, which means no padding.
    int width = colon == std::string::npos ? 0 : atoi(full.c_str() + colon + 1);

    // formatNumber limits the width to 511, so the padded number and its terminator fit.
    char number[kValueMax + 16];
    std::string value;
    if (name == "track" || name == "track number") {
        formatNumber(track ? track->number : 0, width, number, sizeof number);
        value = number;
    } else if (name == "disc" || name == "disc number") {
        formatNumber(1, width, number, sizeof number);
        value = number;
    } else if (name == "title") {
        value = title ? title : "";
    } else if (name == "album") {
        value = album ? album : "";
    } else if (name == "album artist" || name == "album_artist") {
        value = album_artist ? album_artist : "";
    } else if (name == "artist") {
        // The length is bounded by the array, so a field without a terminator is not read past its
        // end. A track without an artist takes the album artist.
        value = track && track->artist[0] ? std::string(track->artist, strnlen(track->artist, sizeof track->artist))
                                          : std::string(album_artist ? album_artist : "");
    } else if (name == "genre") {
        value = options && options->genre ? options->genre : "";
    } else if (name == "year") {
        value = options && options->year ? options->year : "";
    } else if (name == "disc id" || name == "disc_id") {
        value = disc ? std::string(disc->disc_id, strnlen(disc->disc_id, sizeof disc->disc_id)) : std::string();
    } else if (name == "ext" || name == "extension") {
        value = tvn_cd_format_extension(tvn_cd_effective_format(options));
    }
    value = capped(value, kValueMax);
    tvn_cd_copy(out, out_size, value.c_str());
    // Done last, so it covers every branch above.
    tvn_cd_sanitize_token(out);
}

void tvn_cd_apply_naming_pattern(const tvn_cd_options* options, const tvn_cd_disc_info* disc,
                                 const tvn_cd_track_info* track, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    // A value set in the options wins over the one from the disc, and the fixed text is used when
    // both are empty.
    const std::string album = prepared(options ? options->album : nullptr, disc ? disc->album : nullptr,
                                       "unknown album");
    const std::string albumArtist = prepared(options ? options->artist : nullptr,
                                             disc ? disc->album_artist : nullptr, "unknown artist");
    char fallbackTitle[32];
    snprintf(fallbackTitle, sizeof fallbackTitle, "track %02d", track ? track->number : 0);
    const std::string title = prepared(track ? track->title : nullptr, nullptr, fallbackTitle);

    const std::string pattern = tvn_cd_effective_pattern(options);
    std::string result;
    char value[kValueMax + 1];
    // The size is tested before each step, so the last value added can pass the limit; the cap
    // after the loop trims it.
    for (size_t i = 0; i < pattern.size() && result.size() < kRelativeMax; ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (c == '{') {
            // A brace that is never closed falls through and is copied as an ordinary character.
            size_t close = pattern.find('}', i + 1);
            if (close != std::string::npos) {
                std::string token = pattern.substr(i + 1, close - i - 1);
                tvn_cd_pattern_value(token.c_str(), options, disc, track, album.c_str(), albumArtist.c_str(),
                                     title.c_str(), value, sizeof value);
                result += value;
                // The loop's own increment then steps past the closing brace.
                i = close;
                continue;
            }
        }
        if (c == '\\')
            c = '/';
        if (c == '/') {
            // Adding a slash only after another character removes leading and doubled ones. With
            // an empty genre, "{genre}/{title}" gives just the title.
            if (!result.empty() && result.back() != '/')
                result += '/';
        } else if (isReplaced(c)) {
            result += '_';
        } else {
            result += static_cast<char>(c);
        }
    }
    result = capped(result, kRelativeMax);

    size_t lead = result.find_first_not_of("/\\");
    result = lead == std::string::npos ? std::string() : result.substr(lead);
    result = withoutParentSegments(result);
    // A pattern such as ".." leaves nothing, and a file still needs a name.
    if (result.empty())
        result = "track";

    const std::string ext = tvn_cd_format_extension(tvn_cd_effective_format(options));
    const std::string suffix = "." + ext;
    // At least one byte must stand before the suffix: for "wav" the size must be 5 or more, so
    // "a.wav" counts and ".wav" does not. The comparison is case-sensitive, so "a.WAV" becomes
    // "a.WAV.wav".
    bool hasExtension = result.size() >= ext.size() + 2 &&
                        result.compare(result.size() - suffix.size(), suffix.size(), suffix) == 0;
    // A long name is cut to leave room for the extension, so that the
    // extension is never what the cut takes.
    std::string stem = hasExtension ? result.substr(0, result.size() - suffix.size()) : result;
    stem = fitted(stem, kRelativeMax - suffix.size(), suffix.size());
    if (stem.empty() && !hasExtension)
        stem = "track";
    result = stem + suffix;
    tvn_cd_copy(out, out_size < kRelativeMax + 1 ? out_size : kRelativeMax + 1, result.c_str());
}

void tvn_cd_track_path(const tvn_cd_options* options, const tvn_cd_disc_info* disc, int index, char* out,
                       size_t out_size)
{
    if (!out || out_size == 0)
        return;
    out[0] = '\0';
    // The index is held to the array size as well as to track_count, which is read from the
    // caller's record. On refusal out stays an empty string.
    if (!disc || index < 0 || index >= disc->track_count || index >= TVN_CD_MAX_TRACKS)
        return;
    char relative[kRelativeMax + 1];
    tvn_cd_apply_naming_pattern(options, disc, &disc->tracks[index], relative, sizeof relative);
    snprintf(out, out_size, "%s/%s", options && options->dest ? options->dest : "", relative);
}

void tvn_cd_parent_dir(const char* path, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    out[0] = '\0';
    if (!path)
        return;
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    // The later separator ends the folder part, so mixed paths work: "a\b/c.wav" gives "a\b". A
    // path without a separator leaves out empty.
    const char* last = slash > backslash ? slash : backslash;
    if (!last)
        return;
    size_t n = static_cast<size_t>(last - path);
    if (n > out_size - 1)
        n = out_size - 1;
    memcpy(out, path, n);
    out[n] = '\0';
}

int tvn_cd_drive_device_path(const char* drive, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    const char* text = drive ? drive : "";
    const size_t length = strlen(text);
    const bool letter = length >= 1 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
    // "D" and "D:" both become "\\.\D:". Other text, such as a full device path, is copied
    // unchanged below.
    if (letter && (length == 1 || (length == 2 && text[1] == ':'))) {
        snprintf(out, out_size, "\\\\.\\%c:", text[0]);
        // The device path has 6 characters, so it needs 7 bytes with its terminator.
        return out_size > 6;
    }
    tvn_cd_copy(out, out_size, text);
    return length < out_size;
}
