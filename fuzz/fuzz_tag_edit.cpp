// An audio file's tags, edited: the frame-level ID3v2 reader and writer (a
// tag read, rendered and read again keeps its frames), the ID3v1 and WAV
// chunk handling around them, and the verifier's header checks.
#include "FileTools.h"
#include "FuzzSupport.h"
#include "Id3v2Raw.h"
#include "TagTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSetUp();
    const QByteArray bytes = fuzzBytes(data, size);

    Id3v2RawTag tag;
    if (parseId3v2Tag(bytes, &tag)) {
        Id3v2RawTag again;
        if (!parseId3v2Tag(renderId3v2Tag(tag, 0), &again) || again.frames.size() != tag.frames.size())
            fuzzFail("a rendered tag does not read back", QString::number(tag.frames.size()));
        for (qsizetype i = 0; i < tag.frames.size(); ++i)
            if (again.frames.at(i).bytes != tag.frames.at(i).bytes)
                fuzzFail("a frame changed in a round trip", QString::fromLatin1(tag.frames.at(i).id));
    }

    const QString suffix = bytes.startsWith("RIFF") ? QStringLiteral("wav") : QStringLiteral("mp3");
    const QString path = fuzzWriteFile(QStringLiteral("fuzz.") + suffix, bytes);
    isStreamedWav(path);
    oggStreamWhole(path);
    writeTags(path, QStringLiteral("title"), QStringLiteral("artist \u266b"), QString(), QStringLiteral("band"), 7, 0,
              QStringLiteral("la\nla"), AllTagFields);
    return 0;
}
