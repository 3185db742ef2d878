// A listen-along host's status answer, as the joined client reads it
// (without an engine, so no stream it names is ever opened).
#include "FuzzSupport.h"
#include "ListenAlongService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    static ListenAlongService* service = new ListenAlongService(nullptr);
    service->applyHostStatus(fuzzBytes(data, size), qint64(size));
    return 0;
}
