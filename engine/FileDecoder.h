#pragma once

#include <QString>

#include <memory>

struct DecodedAudio;

// A streaming decoder for local WAV, FLAC and MP3 files, the formats the
// player reads without FFmpeg. libsndfile reads WAV and FLAC, libmpg123 reads
// MP3 (gapless: encoder delay and padding from a LAME tag are removed, and a
// file without one is scanned once so that its length is exact). The file's
// kind is recognised from its first bytes, never from its name; any other
// kind (Ogg, MP4, AIFF, ...) fails to open so that the caller can hand it to
// FFmpeg.
//
// Output is interleaved 32-bit float at the rate and channel count asked for
// at open. Channels are mapped the way a listener expects: a mono file plays
// on every output channel, a mono output gets the mean of all file channels,
// other counts are remixed by libswresample with the default layouts. A
// different rate is converted by libswresample. With the file's own rate and
// channel count samples pass through untouched.
//
// Lengths and positions count output frames. Seeks are exact: after seek(n)
// the next read returns what a read from the start would have returned at
// frame n (bit for bit at the file's own rate, but for MPEG-2 and 2.5 Layer
// III, whose decoder may round the last bit differently after a seek; at
// another rate up to float rounding of the converter's filter).
//
// A file reads to the length its header gives, whatever the read sizes: a
// damaged stretch of a WAV or FLAC plays as silence up to where the file can
// be read again, an MP3 whose damaged frames were skipped is made up to its
// length with silence at its end, and a file with nothing readable after
// the damage (or cut off before its length) fails there with "read
// failed". MP3 files joined end to end play whole, with their true length.
//
// One object is used by one thread at a time; it keeps no shared state.
class FileDecoder
{
public:
    // Source rates accepted from a file header, on every decoding road.
    static constexpr int kMinSampleRate = 1000;
    static constexpr int kMaxSampleRate = 768000;

    FileDecoder();
    ~FileDecoder();
    FileDecoder(const FileDecoder&) = delete;
    FileDecoder& operator=(const FileDecoder&) = delete;

    // Opens the file for output at `sampleRate` Hz (8000..384000 are
    // sensible; 1..768000 are accepted) with `channels` channels (1..64).
    // On failure returns false and errorString() is "could not open file",
    // or "unsupported sample rate" for a file whose own rate lies outside
    // kMinSampleRate..kMaxSampleRate (a damaged or hostile header).
    // Opening again closes the previous file first.
    bool open(const QString& path, int sampleRate, int channels);
    // Plays a whole track already decoded into memory (usable audio, held
    // for as long as the decoder is open) through the same conversion, with
    // the same exact lengths and seeks.
    bool open(std::shared_ptr<const DecodedAudio> audio, int sampleRate, int channels);
    void close();
    bool isOpen() const;

    // Reads up to `frames` frames into `out` (room for frames x channels
    // floats). Returns the frames written; 0 at the end, and 0 once a read
    // has failed (errorString() then reads "read failed").
    qint64 read(float* out, qint64 frames);

    // Moves to output frame `frame`, clamped to 0..lengthFrames(). Returns
    // false (with "read failed") when the file cannot seek. A file of
    // unknown length sought past its end reads nothing more, without error.
    bool seek(qint64 frame);

    // Length in output frames; exact for every supported file whose header
    // tells it, 0 when it does not (a FLAC written to a pipe): such a file is
    // read to its end.
    qint64 lengthFrames() const;
    qint64 positionFrames() const;
    int sampleRate() const;
    int channels() const;
    // The file's own format.
    int sourceSampleRate() const;
    int sourceChannels() const;
    // False for MPEG-2 and 2.5 Layer III, where a seek may round the last
    // bit differently from a plain read (see above).
    bool seeksBitExactly() const;

    bool hasError() const;
    QString errorString() const;

private:
    bool finishOpen(int sampleRate, int channels);

    struct Private;
    std::unique_ptr<Private> d;
};
