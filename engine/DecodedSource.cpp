#include "DecodedSource.h"

#include <algorithm>
#include <cstring>
#include <limits>

DecodedSource::DecodedSource(std::shared_ptr<DecodedAudio> audio)
    : m_audio(std::move(audio))
{
    if (!usable())
        m_error = m_audio ? m_audio->error : QStringLiteral("decode failed");
}

bool DecodedSource::usable() const
{
    return m_audio && m_audio->error.isEmpty() && !m_audio->samples.isEmpty() && m_audio->channels > 0
        && m_audio->sampleRate > 0;
}

qint64 DecodedSource::totalFrames() const
{
    return m_audio->samples.size() / m_audio->channels;
}

qint64 DecodedSource::readFrames(float* out, qint64 frames)
{
    if (!usable() || frames <= 0)
        return 0;
    const qint64 available = std::max<qint64>(0, totalFrames() - m_positionFrames);
    const qint64 n = std::min(available, frames);
    const int channels = m_audio->channels;
    const float* in = m_audio->samples.constData() + m_positionFrames * channels;
    if (channels == 2) {
        std::memcpy(out, in, size_t(n) * 2 * sizeof(float));
    } else {
        for (qint64 i = 0; i < n; ++i) {
            out[2 * i] = in[i * channels];
            out[2 * i + 1] = in[i * channels];
        }
    }
    m_positionFrames += n;
    return n;
}

void DecodedSource::seekMs(qint64 ms)
{
    if (!usable())
        return;
    // Bounded first, so that an absurd position cannot overflow the product.
    const qint64 bound = std::numeric_limits<qint64>::max() / m_audio->sampleRate;
    const qint64 target = std::clamp(ms, -bound, bound) * m_audio->sampleRate / 1000;
    m_positionFrames = std::clamp<qint64>(target, 0, totalFrames());
}

qint64 DecodedSource::positionMs() const
{
    return usable() ? m_positionFrames * 1000 / m_audio->sampleRate : 0;
}

qint64 DecodedSource::durationMs() const
{
    return usable() ? totalFrames() * 1000 / m_audio->sampleRate : 0;
}

bool DecodedSource::isValid() const
{
    return usable();
}

QString DecodedSource::errorString() const
{
    return m_error;
}
