// The shared window fixture.
#include "UiFixture.h"

#include "AudioFixtures.h"
#include "LibraryFixtures.h"

#include <QDir>

// Writes small tagged WAV albums to disk, points a settings record at them and builds the main
// window over that record. The constructor fills the music folder before any window exists.
// makeWindow() then hands the window a pointer to the fixture's own settings, so a test can read
// back what the window changes. scan() goes through that window's scanner, so it needs
// makeWindow() first.
QStringList writeTaggedLibrary(const QString& dir, int albums, int tracks, int ms)
{
    QStringList paths;
    const int rate = 44100;
    // The cast comes before the multiplication because 44100 * ms leaves the int range above about
    // 48.6 seconds; the default 3000 ms gives 132300.
    const QList<float> samples = AudioFixtures::sine(qint64(rate) * ms / 1000, 2, rate, 330.0, 0.2);
    for (int a = 1; a <= albums; ++a) {
        const QString albumDir = QDir(dir).filePath(QStringLiteral("album %1").arg(a));
        QDir().mkpath(albumDir);
        for (int t = 1; t <= tracks; ++t) {
            // Two digits, so "02.wav" sorts before "10.wav" and name order matches track order up
            // to 99.
            const QString path = QDir(albumDir).filePath(QStringLiteral("%1.wav").arg(t, 2, 10, QLatin1Char('0')));
            // One failed write gives an empty list, though files written earlier stay on disk.
            if (!AudioFixtures::writeWav(path, samples, 2, rate))
                return {};
            fixtures::writeTags(path, {{QStringLiteral("TITLE"), {QStringLiteral("track %1").arg(t)}},
                                       {QStringLiteral("ARTIST"), {QStringLiteral("artist %1").arg(a)}},
                                       {QStringLiteral("ALBUM"), {QStringLiteral("album %1").arg(a)}},
                                       {QStringLiteral("TRACKNUMBER"), {QString::number(t)}}});
            paths << path;
        }
    }
    return paths;
}

UiFixture::UiFixture(int albums, int tracks, int ms)
{
    QDir().mkpath(musicDir());
    paths = writeTaggedLibrary(musicDir(), albums, tracks, ms);
    settings.folders = {musicDir()};
    settings.scanOnStart = false;
    settings.checkForUpdates = false;
    settings.richPresence = false;
    settings.watchMountedVolumes = false;
}

UiFixture::~UiFixture() = default;

MainWindow& UiFixture::makeWindow()
{
    // The new window is built before the assignment destroys an old one.
    m_window = std::make_unique<MainWindow>(&settings, nullptr);
    return *m_window;
}

void UiFixture::scan()
{
    MainWindowTestAccess::scanner(*m_window).scan(settings.folders);
}
