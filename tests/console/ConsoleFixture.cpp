/*
 * Writes tagged WAV files and drives a LowEndConsole inside the test process. The driver finds the
 * output and input widgets among the console's children, enters text with a simulated Return key
 * and reads answers from the output's plain text. type() marks where the output ended, and
 * waitFor() searches only past that mark.
 */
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
    // Multiplied in 64 bits, since 44100 * ms leaves the int range after about 48.7 seconds; 400
    // ms gives 17640 frames.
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

#if __has_include("DiscordRichPresence.h")
#include "DiscordRichPresence.h"
#include "Lastfm.h"

#include <QTemporaryDir>

namespace {
// The console's rich presence is on by default: unless a test points them
// elsewhere, keep it off the user's chat client and its cover look-ups off
// the network (a closed loopback port).
bool isolatePresence()
{
    static QTemporaryDir sockets;
    if (DiscordRichPresence::socketFolder() == DiscordRichPresence::defaultSocketFolder())
        DiscordRichPresence::setSocketFolder(sockets.path());
    if (lastfmApiEndpoint().host() != QLatin1String("127.0.0.1"))
        setLastfmApiEndpoint(QUrl(QStringLiteral("http://127.0.0.1:1/2.0/")));
    return true;
}
} // namespace
#else
namespace {
bool isolatePresence() { return true; }
} // namespace
#endif

// The comma expression runs isolatePresence() before the console is constructed, so its start-up
// already sees the redirected settings.
ConsoleDriver::ConsoleDriver()
    : m_console((isolatePresence(), std::make_unique<LowEndConsole>()))
{
    m_output = m_console->findChild<QPlainTextEdit*>();
    m_input = m_console->findChild<LowEndInputLine*>();
}

// Defined here because unique_ptr needs the complete LowEndConsole to delete it, and the header
// only forward-declares it.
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
    // Holds only what was printed while the key was handled; later output needs waitFor().
    return lines().mid(m_mark);
}

bool ConsoleDriver::waitFor(const QString& line, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!lines().mid(m_mark).contains(line)) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // qWait runs the event loop, without which network answers and timers would not reach the
        // console.
        QTest::qWait(10);
    }
    return true;
}
