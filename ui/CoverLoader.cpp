// Cover jobs on worker threads and the picture each one names.
#include "CoverLoader.h"

#include "CoverArt.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

QImage renderCover(const CoverJob& job, const std::atomic<bool>* stop)
{
    QImage picture;
    if (!job.imagePath.isEmpty())
        picture = readFittedImage(job.imagePath, job.size, stop);
    if (picture.isNull() && !job.audioPath.isEmpty() && !(stop && stop->load()))
        picture = embeddedCoverImage(job.audioPath, job.size, job.folderFallback, stop);
    if (picture.isNull() || !job.square || job.size < 1)
        return picture;
    // Expand to cover the square, then keep its top-left part.
    return picture.scaled(job.size, job.size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
        .copy(0, 0, job.size, job.size);
}

CoverLoader::CoverLoader(Done done, QObject* parent)
    : QObject(parent), m_done(std::move(done)), m_shared(std::make_shared<Shared>()), m_pool(new QThreadPool)
{
    m_shared->loader = this;
    // A few pictures at a time: a screen of rows fills within a few frames,
    // and a core stays for the GUI thread and one for playback.
    m_pool->setMaxThreadCount(qBound(2, QThread::idealThreadCount() - 2, 6));
    m_pool->setExpiryTimeout(5000);
}

CoverLoader::~CoverLoader()
{
    m_waiting.clear();
    m_shared->stop = true;
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->loader = nullptr;
    }
    if (m_pool->waitForDone(kStopWaitMs)) {
        delete m_pool;
        return;
    }
    // A job stuck in a read: deleting the pool would wait for it. Leave the
    // pool to it, reachable from here, so the thread ends with the process.
    static QList<QThreadPool*> leftBehind;
    leftBehind.append(m_pool);
}

bool CoverLoader::isPending(const QString& key) const
{
    if (m_running.contains(key))
        return true;
    return std::any_of(m_waiting.cbegin(), m_waiting.cend(), [&key](const CoverJob& job) { return job.key == key; });
}

void CoverLoader::request(const CoverJob& job)
{
    if (job.key.isEmpty() || isPending(job.key))
        return;
    if (job.kind == CoverJob::TrackCover) {
        const auto firstIcon = std::find_if(m_waiting.begin(), m_waiting.end(),
                                            [](const CoverJob& waiting) { return waiting.kind == CoverJob::AlbumIcon; });
        m_waiting.insert(firstIcon, job);
    } else {
        m_waiting.append(job);
    }
    startWaiting();
}

void CoverLoader::dropWaiting(CoverJob::Kind kind, const QSet<QString>& keep)
{
    m_waiting.removeIf([&](const CoverJob& job) { return job.kind == kind && !keep.contains(job.key); });
}

void CoverLoader::setHeld(bool held)
{
    m_held = held;
    startWaiting();
}

void CoverLoader::startWaiting()
{
    while (!m_held && !m_waiting.isEmpty() && m_running.size() < m_pool->maxThreadCount()) {
        const CoverJob job = m_waiting.takeFirst();
        m_running.insert(job.key);
        m_pool->start([shared = m_shared, job] {
            const QImage image = renderCover(job, &shared->stop);
            // Posted under the lock the loader's end takes, so the loader
            // is there to receive it (or it is not posted at all); the call
            // runs on the loader's (the GUI) thread.
            QMutexLocker lock(&shared->mutex);
            if (CoverLoader* loader = shared->loader)
                QMetaObject::invokeMethod(
                    loader, [loader, job, image] { loader->finished(job, image); }, Qt::QueuedConnection);
        });
    }
}

void CoverLoader::finished(const CoverJob& job, const QImage& image)
{
    m_running.remove(job.key);
    startWaiting();
    if (m_done)
        m_done(job, image);
}
