// Cover pictures read and scaled on worker threads, so that the window never
// waits for TagLib or an image decoder: a view asks for what it shows, keeps
// its placeholder meanwhile, and takes the picture when it comes back.
#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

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

// The picture a job names, null when none of its sources gives one, or when
// `stop` (if given) is set before it is read whole. Safe on any thread; the
// image converts to a pixmap on the GUI thread as it is.
QImage renderCover(const CoverJob& job, const std::atomic<bool>* stop = nullptr);

// Runs cover jobs on a few threads of its own. Lives on the GUI thread; its
// bookkeeping is touched there only, and every result is handed back there,
// through the function given at construction, in the order jobs finish.
class CoverLoader : public QObject
{
public:
    using Done = std::function<void(const CoverJob& job, const QImage& image)>;

    explicit CoverLoader(Done done, QObject* parent = nullptr);
    // Drops every waiting job and stops the running ones: a decoder gives up
    // at its next read, so the window's end does not wait for pictures no
    // one will see. A read that does not come back within a second (a file
    // on a hung share) is not waited for either: its thread is left to end
    // on its own, and its result goes nowhere.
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

    // How long the end waits for running jobs to stop.
    static constexpr int kStopWaitMs = 1000;

private:
    // What the workers share with the loader, kept alive by whichever of
    // them goes last.
    struct Shared
    {
        std::atomic<bool> stop{false};
        QMutex mutex;
        // Null once the loader has gone; results then go nowhere.
        CoverLoader* loader = nullptr;
    };

    void startWaiting();
    void finished(const CoverJob& job, const QImage& image);

    Done m_done;
    std::shared_ptr<Shared> m_shared;
    // Owned, but left behind when a job does not stop in time (see above).
    QThreadPool* m_pool;
    // GUI thread only.
    QList<CoverJob> m_waiting;
    QSet<QString> m_running;
    bool m_held = false;
};
