// Catalogue tracks handed over to the library with the work done off the
// calling thread: a long listing is tens of thousands of tracks to sort and
// group, which would hold a front end's event loop for a long turn.
#include "LibraryScanner.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// What the work hands back to the scanner's thread.
struct HandedOver
{
    QList<Track> remote;
    QList<Track> tracks;
    QList<Album> albums;
    QStringList trackSearchTexts;
    QStringList albumSearchTexts;
};

} // namespace

void LibraryScanner::handOverRemoteTracks(const QList<Track>& tracks, QObject* context,
                                          const std::function<void()>& done)
{
    const quint64 handOver = ++m_remoteHandOvers;
    // The library as it is now (shared, not copied): while it stays in
    // place, the result made from it is what setRemoteTracks would make.
    const QList<Track> before = m_tracks;
    const QList<Track> cd = m_cdTracks;
    auto* watcher = new QFutureWatcher<HandedOver>(this);
    QPointer<QObject> guard(context);
    connect(watcher, &QFutureWatcher<HandedOver>::finished, this, [this, watcher, handOver, before, guard, done] {
        watcher->deleteLater();
        if (handOver != m_remoteHandOvers)
            return;
        HandedOver result = watcher->future().takeResult();
        m_remoteTracks = std::move(result.remote);
        ++m_extraGeneration;
        if (m_tracks.constData() == before.constData() && m_tracks.size() == before.size()) {
            m_tracks = std::move(result.tracks);
            m_albums = std::move(result.albums);
            m_trackSearchTexts = std::move(result.trackSearchTexts);
            m_albumSearchTexts = std::move(result.albumSearchTexts);
            m_groupedGeneration = m_extraGeneration;
            emit scanFinished();
        } else {
            // A scan or the CD tracks changed the library meanwhile.
            rebuild();
        }
        if (guard && done)
            done();
    });
    watcher->setFuture(QtConcurrent::run([tracks, before, cd] {
        // A scanner of the work's own, as a scan groups its result.
        LibraryScanner built;
        for (const Track& track : before) {
            if (track.remoteSite || track.cdTrack)
                continue;
            built.m_tracks.append(track);
            built.m_tracks.last().id = int(built.m_tracks.size()) - 1;
        }
        built.m_cdTracks = cd;
        built.setRemoteTracks(tracks);
        HandedOver result;
        result.remote = std::move(built.m_remoteTracks);
        result.tracks = std::move(built.m_tracks);
        result.albums = std::move(built.m_albums);
        result.trackSearchTexts = std::move(built.m_trackSearchTexts);
        result.albumSearchTexts = std::move(built.m_albumSearchTexts);
        return result;
    }));
}
