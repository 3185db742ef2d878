/*
 * Generates audio as float samples, packs it into bytes and has ffmpeg compress it. makeSineFile
 * runs the whole path: sine makes the samples, writeWav stores them, encode turns the kind into
 * arguments and runFfmpeg runs the program. A failure comes back as false or an empty string, with
 * a text in `error` where the caller passed one. The only state kept between calls is the cached
 * answer of ffmpegAvailable.
 */
#include "AudioFixtures.h"

#include "ChildProcessWait.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace AudioFixtures {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Appends the lowest `bytes` bytes, low byte first, on any host. Negative samples arrive as two's
// complement, so cutting off the high bytes keeps their value: -32767 is 0xffff8001 and gives 01
// 80 for two bytes. `bytes` must not exceed 4, the width of the value.
void putLe(QByteArray& out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// Other kinds double as their extension. An unknown kind passes through here and is refused by
// encode.
QString extensionFor(const QString& kind)
{
    if (kind == "mp3-notag")
        return QStringLiteral("mp3");
    return kind;
}

} // namespace

QList<float> sine(qint64 frames, int channels, int sampleRate, double hz, double amplitude)
{
    QList<float> out;
    if (frames <= 0 || channels <= 0 || sampleRate <= 0)
        return out;
    // Frame i of channel c sits at i * channels + c: in stereo, frame 3 of the second channel is
    // sample 7.
    out.resize(frames * channels);
    for (qint64 i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = float(amplitude * std::sin(2.0 * kPi * hz * (c + 1) * double(i) / sampleRate));
    return out;
}

QList<float> silence(qint64 frames, int channels)
{
    // A negative count is taken as 0 and gives an empty list.
    return QList<float>(std::max<qint64>(0, frames) * std::max(0, channels), 0.0f);
}

QByteArray toPcm16(const QList<float>& samples)
{
    QByteArray out;
    out.resize(samples.size() * 2);
    for (qsizetype i = 0; i < samples.size(); ++i) {
        // Full scale maps to 32767 on both sides, so -32768 is never produced. 0.5 gives 16383.5,
        // which lround takes away from zero to 16384.
        const long v = std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
        qToLittleEndian<qint16>(qint16(v), out.data() + 2 * i);
    }
    return out;
}

QList<float> fromPcm16(const QByteArray& pcm)
{
    // An odd last byte is dropped. Dividing by 32768 brings 16384 back to exactly 0.5, but 32767
    // to slightly less than 1, so a round trip is close, not exact.
    QList<float> out(pcm.size() / 2);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i) / 32768.0f;
    return out;
}

bool writeWav(const QString& path, const QList<float>& samples, int channels, int sampleRate, WavFormat format)
{
    if (channels <= 0 || sampleRate <= 0)
        return false;
    const int bytesPerSample = format == WavFormat::Pcm16 ? 2 : format == WavFormat::Pcm24 ? 3 : 4;
    const quint32 dataBytes = quint32(samples.size() * bytesPerSample);
    QByteArray out;
    out.reserve(int(dataBytes) + 64);
    out.append("RIFF");
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for the
    // data header make 36, plus the samples.
    putLe(out, 36 + dataBytes, 4);
    out.append("WAVEfmt ");
    putLe(out, 16, 4);
    // WAVE format tag: 3 is IEEE float, 1 is integer PCM.
    putLe(out, format == WavFormat::Float32 ? 3 : 1, 2);
    putLe(out, quint32(channels), 2);
    putLe(out, quint32(sampleRate), 4);
    // Bytes per second, then bytes per frame, then bits per sample: 16-bit stereo at 44100 gives
    // 176400, 4 and 16.
    putLe(out, quint32(sampleRate * channels * bytesPerSample), 4);
    putLe(out, quint32(channels * bytesPerSample), 2);
    putLe(out, quint32(bytesPerSample * 8), 2);
    out.append("data");
    putLe(out, dataBytes, 4);
    for (float s : samples) {
        const float v = std::clamp(s, -1.0f, 1.0f);
        if (format == WavFormat::Pcm16) {
            putLe(out, quint32(qint32(std::lround(v * 32767.0f))), 2);
        } else if (format == WavFormat::Pcm24) {
            // Computed in double: near 8388607 a float has only one bit left below the point, too
            // little to round on.
            putLe(out, quint32(qint32(std::lround(double(v) * 8388607.0))), 3);
        } else {
            quint32 bits;
            // Takes the bits of s, not of the clamped v, so a float file keeps samples beyond full
            // scale.
            std::memcpy(&bits, &s, 4);
            putLe(out, bits, 4);
        }
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The result is not checked here because QSaveFile remembers a failed write: commit then
    // returns false and leaves no partial file at `path`.
    file.write(out);
    return file.commit();
}

bool ffmpegAvailable()
{
    // Asked by many tests, often once per test function: the answer does not
    // change while the tests run.
    static const bool available = [] {
        QProcess process;
        process.start(QStringLiteral("ffmpeg"), {QStringLiteral("-version")});
        return ChildProcessWait::waitForExit(process) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }();
    return available;
}

bool runFfmpeg(const QString& input, const QStringList& arguments, const QString& output, QString* error)
{
    QProcess process;
    // ffmpeg must not wait for input nobody gives: -nostdin keeps it off the terminal and -y
    // overwrites without asking. With "-v error", what it prints is fit to be returned as the
    // message.
    QStringList args{"-nostdin", "-v", "error", "-y", "-i", input};
    // The arguments stand between input and output, where ffmpeg applies them to the output.
    args << arguments << output;
    process.start(QStringLiteral("ffmpeg"), args);
    // However long a busy machine makes it take: only a hang ends the run.
    QString why;
    if (!ChildProcessWait::waitForExit(process, &why)) {
        if (error)
            *error = QStringLiteral("ffmpeg %1").arg(why);
        return false;
    }
    // The exit code means nothing after a crash, hence the exit status first. The last test
    // catches a run that reports success without leaving a file.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || !QFileInfo::exists(output)) {
        if (error)
            *error = QString::fromUtf8(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

bool encode(const QString& wavPath, const QString& kind, const QString& output, QString* error)
{
    // Each kind names its container with -f, so the extension of `output` does not decide it.
    QStringList args;
    if (kind == "flac")
        args = {"-c:a", "flac", "-f", "flac"};
    else if (kind == "mp3")
        args = {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"};
    else if (kind == "mp3-notag")
        args = {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3"};
    else if (kind == "ogg")
        args = {"-c:a", "libvorbis", "-q:a", "4", "-f", "ogg"};
    else if (kind == "m4a")
        args = {"-c:a", "aac", "-b:a", "128k", "-f", "ipod"};
    else if (kind == "aac")
        args = {"-c:a", "aac", "-b:a", "128k", "-f", "adts"};
    else if (kind == "wav")
        args = {"-c:a", "pcm_s16le", "-f", "wav"};
    else {
        if (error)
            *error = QStringLiteral("unknown fixture kind %1").arg(kind);
        return false;
    }
    return runFfmpeg(wavPath, args, output, error);
}

QString makeSineFile(const QString& dir, const QString& name, const QString& kind, double seconds,
                     int sampleRate, int channels, QString* error)
{
    // Rounded to the nearest frame, so that a product just below a whole number does not lose one.
    // 1.5 s at 44100 gives 66150 frames.
    const qint64 frames = qint64(std::llround(seconds * sampleRate));
    const QString wav = QDir(dir).filePath(name + QStringLiteral(".wav"));
    if (!writeWav(wav, sine(frames, channels, sampleRate), channels, sampleRate)) {
        if (error)
            *error = QStringLiteral("could not write %1").arg(wav);
        return QString();
    }
    if (kind == "wav")
        return wav;
    // "mp3" and "mp3-notag" share an extension, so with the same name and directory the later file
    // replaces the earlier. The source WAV stays beside it.
    const QString out = QDir(dir).filePath(name + QLatin1Char('.') + extensionFor(kind));
    if (!encode(wav, kind, out, error))
        return QString();
    return out;
}

} // namespace AudioFixtures
