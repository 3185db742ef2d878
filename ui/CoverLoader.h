// Cover pictures read and scaled on worker threads, so that the window never
// waits for TagLib or an image decoder: a view asks for what it shows, keeps
// its placeholder meanwhile, and takes the picture when it comes back.
#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <functional>

// One cover to read. Everything a worker needs is in it, copied: no track id,
// album index or row, which every rescan and refill renumbers.
struct CoverJob
{
    enum Kind { AlbumIcon, TrackCover };

    Kind kind = AlbumIcon;
    // Names the picture: its source file with that file's size and time, and
    // the size asked for. Jobs of equal keys are one job; a result is
    // matched to whoever waits for it by this key alone.
    QString key;
    int size = 0;
    // An image file tried first (a cover path or a catalogue cache file);
    // empty for none.
    QString imagePath;
    // Then the picture embedded in this audio file, and with folderFallback
    // the best image of its folder; empty for none.
    QString audioPath;
    bool folderFallback = false;
    // Album icons: expanded to size x size and the top-left square kept.
    bool square = false;
};

// The picture a job names, null when none of its sources gives one. Safe on
// any thread; the image converts to a pixmap on the GUI thread as it is.
QImage renderCover(const CoverJob& job);

// Runs cover jobs on a few threads of its own. Lives on the GUI thread; its
// bookkeeping is touched there only, and every result is handed back there,
// through the function given at construction, in the order jobs finish.
class CoverLoader : public QObject
{
public:
    using Done = std::function<void(const CoverJob& job, const QImage& image)>;

    explicit CoverLoader(Done done, QObject* parent = nullptr);
    // Drops every waiting job and waits for the few that run (each one
    // picture), so no worker outlives the loader.
    ~CoverLoader() override;

    // Queues the job unless one with its key waits or runs. Track covers go
    // before every waiting album icon: the now-playing panel is one picture.
    void request(const CoverJob& job);
    // Forgets the waiting jobs of that kind whose keys are not in `keep`:
    // rows scrolled away need nothing read. Running jobs finish.
    void dropWaiting(CoverJob::Kind kind, const QSet<QString>& keep);
    bool isPending(const QString& key) const;
    bool isIdle() const { return m_waiting.isEmpty() && m_running.isEmpty(); }

    // Test seam: while held, waiting jobs do not start.
    void setHeld(bool held);

private:
    void startWaiting();
    void finished(const CoverJob& job, const QImage& image);

    Done m_done;
    QThreadPool m_pool;
    // GUI thread only.
    QList<CoverJob> m_waiting;
    QSet<QString> m_running;
    bool m_held = false;
};
