/*
 * Serves an audio file as stereo frames addressed in milliseconds. The constructor opens the
 * decoder once; reads then advance a frame counter, which seeks reset and positions are computed
 * from. After a failed open, reads return 0 and seeks do nothing.
 */
#include "FileStreamSource.h"

#include <algorithm>
#include <limits>

FileStreamSource::FileStreamSource(const QString& path, int sampleRate)
    : m_sampleRate(sampleRate)
{
    if (path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        m_error = QStringLiteral("remote file needs ffmpeg");
        return;
    }
    // The rate is checked first, so seekMs, which needs an opened source, never divides by zero.
    if (sampleRate < 1 || !m_decoder.open(path, sampleRate, 2)) {
        m_error = sampleRate < 1 || m_decoder.errorString().isEmpty() ? QStringLiteral("could not open file")
                                                                       : m_decoder.errorString();
        return;
    }
    m_opened = true;
    m_totalFrames = std::max<qint64>(0, m_decoder.lengthFrames());
}

qint64 FileStreamSource::readFrames(float* out, qint64 frames)
{
    if (!m_opened || frames <= 0)
        return 0;
    const qint64 got = m_decoder.read(out, frames);
    if (got <= 0) {
        // Only the error text changes here: isValid() stays true after a failed read.
        if (m_decoder.hasError())
            m_error = QStringLiteral("read failed");
        return 0;
    }
    m_cursorFrames += got;
    return got;
}

void FileStreamSource::seekMs(qint64 ms)
{
    if (!m_opened)
        return;
    const qint64 limit = m_totalFrames > 0 ? m_totalFrames : std::numeric_limits<qint64>::max();
    // Bounded first, so that an absurd position cannot overflow the product.
    const qint64 bound = std::numeric_limits<qint64>::max() / m_sampleRate;
    // At 44100 Hz, 1500 ms becomes 66150 frames.
    const qint64 target = std::clamp<qint64>(std::clamp(ms, -bound, bound) * m_sampleRate / 1000, 0, limit);
    // A failed seek leaves the reported position unchanged.
    if (m_decoder.seek(target))
        m_cursorFrames = target;
}

qint64 FileStreamSource::positionMs() const
{
    // Rounds down: seeking to 1 ms at 44100 Hz gives frame 44, which reads back as 0 ms.
    return m_sampleRate > 0 ? m_cursorFrames * 1000 / m_sampleRate : 0;
}

// 100000 frames at 44100 Hz give 2000 + 267 = 2267 ms.
qint64 FileStreamSource::durationMs() const
{
    if (m_totalFrames <= 0 || m_sampleRate <= 0)
        return 0;
    // Whole seconds first: the product of a long length and 1000 could overflow.
    return m_totalFrames / m_sampleRate * 1000 + m_totalFrames % m_sampleRate * 1000 / m_sampleRate;
}

bool FileStreamSource::isValid() const
{
    return m_opened;
}

QString FileStreamSource::errorString() const
{
    return m_error;
}
