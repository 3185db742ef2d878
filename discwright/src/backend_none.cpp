// Platforms without drive access (macOS): no backend. Plans, defaults and
// argument parsing still work; the drive functions answer with fixed texts.
#include "core.h"

#if !defined(_WIN32) && !defined(__linux__)

const tvn_cd_backend* tvn_cd_platform_backend(void)
{
    return nullptr;
}

#endif
