// File-system helpers taking UTF-8 paths on every platform.
#include "core.h"

#include <string.h>

#include <string>

#if defined(_WIN32)
#include <direct.h>
#include <errno.h>
#include <windows.h>
#else
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
// Opens, removes, renames and creates files and folders. On Windows each path is converted to
// UTF-16 for the wide-character calls; elsewhere the bytes go to the system as they are. The
// functions returning int answer 1 for success and 0 for failure, and a null path counts as
// failure.
std::wstring wide(const char* text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
    // The length of -1 makes the count include the terminating zero, which is dropped here: "ab"
    // gives n = 3 and a string of 2.
    out.resize(static_cast<size_t>(n - 1));
    return out;
}
#endif

// Creates one folder; an existing folder counts as success.
bool makeFolder(const char* path)
{
    if (!path || !*path)
        return false;
#if defined(_WIN32)
    std::wstring name = wide(path);
    if (_wmkdir(name.c_str()) == 0)
        return true;
    DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    if (mkdir(path, 0775) == 0)
        return true;
    struct stat info;
    // errno is tested first, before stat can change it. A plain file of the same name is a
    // failure.
    return errno == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

} // namespace

FILE* tvn_cd_fopen(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
#if defined(_WIN32)
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
#else
    return fopen(path, mode);
#endif
}

int tvn_cd_remove(const char* path)
{
    if (!path)
        return 0;
#if defined(_WIN32)
    return _wremove(wide(path).c_str()) == 0;
#else
    return remove(path) == 0;
#endif
}

int tvn_cd_replace_file(const char* from, const char* to)
{
    if (!from || !to)
        return 0;
#if defined(_WIN32)
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 1 : 0;
#else
    return rename(from, to) == 0;
#endif
}

int tvn_cd_mkdirs(const char* path)
{
    if (tvn_cd_empty(path))
        return 0;
    char copy[2048];
    tvn_cd_copy(copy, sizeof copy, path);
    const size_t length = strlen(copy);
    // Starting at 1 keeps a leading slash from being cut to an empty name. "a/b/c" makes "a", then
    // "a/b", and "a/b/c" after the loop.
    for (size_t i = 1; i < length; ++i) {
        if (copy[i] != '/' && copy[i] != '\\')
            continue;
        // "C:" alone is a drive, not a folder to create.
        if (i == 2 && copy[1] == ':')
            continue;
        char saved = copy[i];
        copy[i] = '\0';
        // A failure here does not end the walk; the call for the full path decides the result.
        makeFolder(copy);
        copy[i] = saved;
    }
    return makeFolder(copy) ? 1 : 0;
}
