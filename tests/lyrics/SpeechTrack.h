#pragma once

#include "DecodedAudio.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>

// A track of spoken lines (espeak-ng) placed at known times over a steady
// background chord, at 16000 Hz stereo.
namespace speech {

struct PlacedLine
{
    QString text;
    qint64 atMs;  // where the speech itself begins
    qint64 endMs; // where it ends
};

// The speech of one line as mono floats at 16000 Hz, leading and trailing
// silence cut off. Empty when espeak-ng is missing or fails.
inline QList<float> speak(const QString& text, const QString& folder)
{
    const QString wav = folder + QStringLiteral("/line.wav");
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wav, text});
    if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0)
        return {};
    QFile file(wav);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 44 || !bytes.startsWith("RIFF"))
        return {};
    const int rate = qFromLittleEndian<qint32>(bytes.constData() + 24);
    // Find the data chunk.
    qsizetype pos = 12;
    QByteArray data;
    while (pos + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(pos, 4);
        const qint64 size = qFromLittleEndian<quint32>(bytes.constData() + pos + 4);
        if (id == "data") {
            data = bytes.mid(pos + 8, std::min<qint64>(size, bytes.size() - pos - 8));
            break;
        }
        pos += 8 + size + (size & 1);
    }
    const qint64 count = data.size() / 2;
    if (count == 0 || rate <= 0)
        return {};
    QList<float> source(count);
    for (qint64 i = 0; i < count; ++i)
        source[i] = float(qFromLittleEndian<qint16>(data.constData() + 2 * i)) / 32768.0f;
    qint64 first = 0;
    while (first < count && std::abs(source[first]) < 0.01f)
        ++first;
    qint64 last = count - 1;
    while (last > first && std::abs(source[last]) < 0.01f)
        --last;
    QList<float> out;
    const double step = double(rate) / 16000.0;
    for (double x = double(first); x < double(last); x += step) {
        const qint64 i = qint64(x);
        const double f = x - double(i);
        out.append(float(source[i] * (1.0 - f) + source[std::min(i + 1, count - 1)] * f));
    }
    return out;
}

// Speaks the lines one after another, the first at leadMs and each next one
// the given pause after the previous one's speech ends, over a background of
// low tones, with tailMs of background after the last. Fills in where each
// line's speech begins and ends. False when speech could not be made.
inline bool buildTrack(const QStringList& texts, qint64 leadMs, const QList<qint64>& pausesMs, qint64 tailMs,
                       DecodedAudio* audio, QList<PlacedLine>* placed)
{
    QTemporaryDir folder;
    QList<QList<float>> voices;
    qint64 durationMs = leadMs + tailMs;
    for (int i = 0; i < texts.size(); ++i) {
        voices.append(speak(texts[i], folder.path()));
        if (voices.last().isEmpty())
            return false;
        durationMs += voices.last().size() / 16 + (i + 1 < texts.size() ? pausesMs.value(i % pausesMs.size()) : 0);
    }
    audio->sampleRate = 16000;
    audio->channels = 2;
    audio->error.clear();
    const qint64 frames = durationMs * 16;
    audio->samples = QList<float>(frames * 2, 0.0f);
    for (qint64 n = 0; n < frames; ++n) {
        const double t = double(n) / 16000.0;
        const double bed = 0.06 * std::sin(2.0 * M_PI * 110.0 * t) + 0.04 * std::sin(2.0 * M_PI * 164.8 * t);
        audio->samples[2 * n] = float(bed + 0.02 * std::sin(2.0 * M_PI * 329.6 * t));
        audio->samples[2 * n + 1] = float(bed);
    }
    placed->clear();
    qint64 atMs = leadMs;
    for (int i = 0; i < texts.size(); ++i) {
        const QList<float>& voice = voices[i];
        placed->append({texts[i], atMs, atMs + voice.size() / 16});
        const qint64 at = atMs * 16;
        for (qint64 k = 0; k < voice.size() && at + k < frames; ++k) {
            audio->samples[2 * (at + k)] += 0.6f * voice[k];
            audio->samples[2 * (at + k) + 1] += 0.6f * voice[k];
        }
        atMs += voice.size() / 16 + pausesMs.value(i % pausesMs.size());
    }
    return true;
}

} // namespace speech
