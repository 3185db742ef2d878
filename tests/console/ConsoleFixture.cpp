#include "ConsoleFixture.h"

#include "LowEndConsole.h"
#include "LowEndInputLine.h"

#include <QDataStream>
#include <QFile>
#include <QTest>

#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <cmath>

bool writeTaggedWav(const QString& path, int ms, const QString& title, const QString& artist,
                    const QString& album, int trackNo)
{
    const int rate = 44100;
    const qint64 frames = qint64(rate) * ms / 1000;
    QByteArray pcm;
    pcm.reserve(int(frames * 4));
    for (qint64 i = 0; i < frames; ++i) {
        const qint16 sample = qint16(800.0 * std::sin(2.0 * M_PI * 440.0 * double(i) / rate));
        for (int c = 0; c < 2; ++c) {
            pcm.append(char(sample & 0xff));
            pcm.append(char((sample >> 8) & 0xff));
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + pcm.size());
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(2) << quint32(rate) << quint32(rate * 4) << quint16(4)
        << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(pcm.size());
    out.writeRawData(pcm.constData(), int(pcm.size()));
    file.close();

    TagLib::RIFF::WAV::File wav(QFile::encodeName(path).constData());
    if (!wav.isValid())
        return false;
    TagLib::PropertyMap properties;
    properties["TITLE"] = TagLib::StringList(TagLib::String(title.toUtf8().constData(), TagLib::String::UTF8));
    properties["ARTIST"] = TagLib::StringList(TagLib::String(artist.toUtf8().constData(), TagLib::String::UTF8));
    properties["ALBUM"] = TagLib::StringList(TagLib::String(album.toUtf8().constData(), TagLib::String::UTF8));
    properties["TRACKNUMBER"] = TagLib::StringList(TagLib::String::number(trackNo));
    wav.ID3v2Tag()->setProperties(properties);
    return wav.save();
}

ConsoleDriver::ConsoleDriver()
    : m_console(std::make_unique<LowEndConsole>())
{
    m_output = m_console->findChild<QPlainTextEdit*>();
    m_input = m_console->findChild<LowEndInputLine*>();
}

ConsoleDriver::~ConsoleDriver() = default;

QStringList ConsoleDriver::lines() const
{
    return m_output->toPlainText().split(QLatin1Char('\n'));
}

QStringList ConsoleDriver::type(const QString& line)
{
    m_mark = int(lines().size());
    m_input->setText(line);
    QTest::keyClick(m_input, Qt::Key_Return);
    return lines().mid(m_mark);
}

bool ConsoleDriver::waitFor(const QString& line, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!lines().mid(m_mark).contains(line)) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}
