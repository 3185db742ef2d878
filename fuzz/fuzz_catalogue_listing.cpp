// The catalogue's listing page.
#include "PageCompare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QString html = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    comparePageFinders(html);
    // The result is dropped: only a crash counts here, also for pages too long to compare.
    parseCatalogueListing(html);
    return 0;
}
