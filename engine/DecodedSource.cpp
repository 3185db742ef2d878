#include "DecodedSource.h"

#include <algorithm>
#include <cstring>
#include <limits>

DecodedSource::DecodedSource(std::shared_ptr<DecodedAudio> audio, int outputRate)
    : m_audio(std::move(audio))
{
    if (!usable()) {
        m_error = m_audio ? m_audio->error : QStringLiteral("decode failed");
        return;
    }
    if (outputRate > 0 && outputRate != m_audio->sampleRate) {
        m_converter = std::make_unique<FileDecoder>();
        if (!m_converter->open(std::shared_ptr<const DecodedAudio>(m_audio), outputRate, 2)) {
            m_error = m_converter->errorString();
            m_converter.reset();
            m_audio.reset();
        }
    }
}

bool DecodedSource::usable() const
{
    return m_audio && m_audio->error.isEmpty() && !m_audio->samples.isEmpty() && m_audio->channels > 0
        && m_audio->sampleRate > 0;
}

qint64 DecodedSource::totalFrames() const
{
    return m_converter ? m_converter->lengthFrames() : m_audio->samples.size() / m_audio->channels;
}

int DecodedSource::outputRate() const
{
    return m_converter ? m_converter->sampleRate() : m_audio->sampleRate;
}

qint64 DecodedSource::readFrames(float* out, qint64 frames)
{
    if (!usable() || frames <= 0)
        return 0;
    if (m_converter) {
        const qint64 got = m_converter->read(out, frames);
        if (got <= 0 && m_converter->hasError())
            m_error = m_converter->errorString();
        m_positionFrames = m_converter->positionFrames();
        return std::max<qint64>(0, got);
    }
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
    const int rate = outputRate();
    const qint64 bound = std::numeric_limits<qint64>::max() / rate;
    const qint64 target = std::clamp<qint64>(std::clamp(ms, -bound, bound) * rate / 1000, 0, totalFrames());
    if (m_converter) {
        m_converter->seek(target);
        m_positionFrames = m_converter->positionFrames();
        return;
    }
    m_positionFrames = target;
}

qint64 DecodedSource::positionMs() const
{
    return usable() ? m_positionFrames * 1000 / outputRate() : 0;
}

qint64 DecodedSource::durationMs() const
{
    if (!usable())
        return 0;
    // Whole seconds first: the product of a long length and 1000 could overflow.
    const qint64 frames = totalFrames();
    const int rate = outputRate();
    return frames / rate * 1000 + frames % rate * 1000 / rate;
}

bool DecodedSource::isValid() const
{
    return usable();
}

QString DecodedSource::errorString() const
{
    return m_error;
}
