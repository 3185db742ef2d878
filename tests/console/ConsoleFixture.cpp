#include "ConsoleFixture.h"

#include "AudioFixtures.h"

#include "LowEndConsole.h"
#include "LowEndInputLine.h"

#include <QFile>
#include <QTest>

#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

bool writeTaggedWav(const QString& path, int ms, const QString& title, const QString& artist,
                    const QString& album, int trackNo)
{
    const int rate = 44100;
    const qint64 frames = qint64(rate) * ms / 1000;
    if (!AudioFixtures::writeWav(path, AudioFixtures::sine(frames, 2, rate, 440.0, 800.0 / 32768.0), 2, rate))
        return false;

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
