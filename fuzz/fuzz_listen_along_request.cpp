// A request head sent to the listen-along host: request line, headers and
// the byte range of an audio request.
#include "FuzzSupport.h"
#include "ListenAlongRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray head = fuzzBytes(data, size);
    const ListenAlongRequest request = readListenAlongRequest(head, QByteArrayLiteral("0123456789abcdef"));
    // The host answers 416 to a range out of order; a number read from
    // digits is never negative.
    if (request.resource == ListenAlongRequest::Audio && request.rangeGiven && request.rangeValid
        && (request.rangeStart < 0 || request.rangeEnd < -1))
        fuzzFail("a range read from digits is negative", QString::fromLatin1(head));
    return 0;
}
