// A catalogue release page, to the library tracks built from it.
#include "CatalogueTracks.h"
#include "PageCompare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray body = fuzzBytes(data, size);
    comparePageFinders(QString::fromUtf8(body));
    parseOrvaneReleasePage(body, QStringLiteral("https://site.test/audio/r1"), QStringLiteral("label"), 1);
    parseCatalogueReleasePage(body, QStringLiteral("https://site.test/"), QStringLiteral("label"));
    return 0;
}
