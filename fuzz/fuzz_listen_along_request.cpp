// A request head sent to the listen-along host: request line, headers and
// the byte range of an audio request.
#include "FuzzSupport.h"
#include "ListenAlongRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray head = fuzzBytes(data, size);
    const ListenAlongRequest request = readListenAlongRequest(head, QByteArrayLiteral("0123456789abcdef"));
    if (request.resource == ListenAlongRequest::Audio && request.rangeGiven && request.rangeValid
        && (request.rangeStart < 0 || (request.rangeEnd >= 0 && request.rangeEnd < request.rangeStart)))
        fuzzFail("a range read as valid is out of order", QString::fromLatin1(head));
    return 0;
}
