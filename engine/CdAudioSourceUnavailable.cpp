#include "CdAudioSource.h"

// Stand-in until the CD library streams audio: every CD track fails to open.
CdAudioSource::CdAudioSource(const Track&, int sampleRate)
    : m_outputRate(sampleRate < 1 ? 48000 : sampleRate)
{
    m_error = QStringLiteral("could not open cd stream");
}

CdAudioSource::~CdAudioSource() = default;

qint64 CdAudioSource::readFrames(float*, qint64)
{
    return 0;
}

void CdAudioSource::seekMs(qint64) {}

qint64 CdAudioSource::positionMs() const
{
    return 0;
}

qint64 CdAudioSource::durationMs() const
{
    return 0;
}

bool CdAudioSource::isValid() const
{
    return false;
}

QString CdAudioSource::errorString() const
{
    return m_error;
}
