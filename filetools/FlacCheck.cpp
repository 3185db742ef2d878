#include "FlacCheck.h"

#include "OggPages.h"

#include <QFile>

#include <FLAC/stream_decoder.h>

#include <cstring>
#include <memory>

namespace {

struct Decoding {
    const std::atomic_bool* cancel = nullptr;
    quint64 declared = 0;   // samples the stream information counts (0: unknown)
    quint64 decoded = 0;
    bool md5Set = false;
    QString fault;
    bool ended = false;     // every declared sample came
    bool positioned = false;
    FLAC__uint64 position = 0; // where the decoder stood after the last frame
};

FLAC__StreamDecoderWriteStatus written(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                       const FLAC__int32* const[], void* data)
{
    auto* decoding = static_cast<Decoding*>(data);
    if (decoding->cancel && decoding->cancel->load()) {
        decoding->fault = QStringLiteral("not checked to the end");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Each frame says where its first sample belongs: after a frame that
    // is missing, or before one that came too early, it is not where the
    // count is. The decoder fills the place of a missing frame with
    // silence of its own, a frame read from no bytes of the file.
    FLAC__uint64 position = 0;
    if (FLAC__stream_decoder_get_decode_position(decoder, &position)) {
        if (decoding->positioned && position <= decoding->position && decoding->fault.isEmpty())
            decoding->fault = QStringLiteral("a frame is missing");
        decoding->positioned = true;
        decoding->position = position;
    }
    if (frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
        && frame->header.number.sample_number != decoding->decoded && decoding->fault.isEmpty())
        decoding->fault = QStringLiteral("a frame is missing or out of place");
    decoding->decoded += frame->header.blocksize;
    if (decoding->declared > 0 && decoding->decoded >= decoding->declared)
        decoding->ended = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data)
{
    auto* decoding = static_cast<Decoding*>(data);
    if (block->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    decoding->declared = block->data.stream_info.total_samples;
    static const FLAC__byte unset[16] = {};
    decoding->md5Set = std::memcmp(block->data.stream_info.md5sum, unset, sizeof unset) != 0;
}

void failed(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data)
{
    auto* decoding = static_cast<Decoding*>(data);
    // Bytes after the last declared sample (a tag some taggers append) are
    // no damage to the audio.
    if (decoding->ended || !decoding->fault.isEmpty())
        return;
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        decoding->fault = QStringLiteral("a frame fails its checksum");
        break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
        decoding->fault = QStringLiteral("a metadata block is damaged");
        break;
    default:
        decoding->fault = QStringLiteral("the stream is damaged");
        break;
    }
}

struct DecoderDeleter {
    void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
};

} // namespace

FlacCheck checkFlacFile(const QString& path, const std::atomic_bool* cancel)
{
    FlacCheck check;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return check;
        const qint64 start = afterLeadingId3v2Tags(&file);
        if (!file.seek(start) || file.read(4) != "fLaC")
            return check;
    }
    check.flac = true;
    auto fault = [&check](const QString& what) {
        check.whole = false;
        check.fault = what;
        return check;
    };
    std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
    if (!decoder)
        return fault(QStringLiteral("no memory to decode it"));
    FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
    Decoding decoding;
    decoding.cancel = cancel;
    if (FLAC__stream_decoder_init_file(decoder.get(), QFile::encodeName(path).constData(), written, metadata, failed,
                                       &decoding)
        != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return fault(QStringLiteral("the stream cannot be opened"));
    const bool decodedAll = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    // Finishing compares the decoded audio with the signature, when set.
    const bool signatureHolds = FLAC__stream_decoder_finish(decoder.get());
    if (!decoding.fault.isEmpty())
        return fault(decoding.fault);
    if (!decodedAll)
        return fault(QStringLiteral("the stream is damaged"));
    if (decoding.declared > 0 && decoding.decoded < decoding.declared)
        return fault(QStringLiteral("samples are missing"));
    if (decoding.md5Set && !signatureHolds)
        return fault(QStringLiteral("the audio does not match its md5 signature"));
    return check;
}
