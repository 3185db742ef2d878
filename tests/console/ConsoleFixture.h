#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

#include <memory>

class LowEndConsole;
class LowEndInputLine;

// Writes a 16-bit stereo 44.1 kHz WAV of a quiet sine, `ms` long, with the
// given tags (TagLib property names: TITLE, ARTIST, ALBUM, TRACKNUMBER).
bool writeTaggedWav(const QString& path, int ms, const QString& title, const QString& artist,
                    const QString& album, int trackNo);

// A console driven through its input line, as a user would type.
class ConsoleDriver
{
public:
    ConsoleDriver();
    ~ConsoleDriver();

    // Types the line, presses return, and gives the lines printed meanwhile.
    QStringList type(const QString& line);
    QStringList lines() const;
    // Waits until a line equal to `line` has been printed since the last type.
    // The limit only ends a hang: with a hog on every core a fetch, a download
    // or a start of playback can take several seconds, and a pass returns as
    // soon as the line is there.
    bool waitFor(const QString& line, int timeoutMs = 60000);
    LowEndInputLine* input() const { return m_input; }
    LowEndConsole& console() { return *m_console; }

private:
    std::unique_ptr<LowEndConsole> m_console;
    QPlainTextEdit* m_output = nullptr;
    LowEndInputLine* m_input = nullptr;
    int m_mark = 0;
};
