#pragma once

// The listen-along host's reading of one request head (everything up to and
// including the blank line): which resource it asks for, and for the audio
// the track generation and the byte range. Pure, so it can be fuzzed.

#include <QByteArray>
#include <QString>

struct ListenAlongRequest
{
    enum Resource
    {
        NotGet,   // not a GET with a target: 405
        NotFound, // not under "/<token>/", or neither "status" nor "audio": 404
        Status,
        Audio,
    };
    Resource resource = NotFound;
    // Audio only: the request line has the form "GET <target> HTTP/..."
    // (else 400), and the target's "g" query value.
    bool lineValid = false;
    QString generation;
    // Audio only: a "Range: bytes=<start>-[<end>]" header line. A number that
    // does not fit in 63 bits makes the range invalid. rangeEnd is -1 when
    // the range runs to the end.
    bool rangeGiven = false;
    bool rangeValid = true;
    qint64 rangeStart = 0;
    qint64 rangeEnd = -1;
};

ListenAlongRequest readListenAlongRequest(const QByteArray& head, const QByteArray& token);
