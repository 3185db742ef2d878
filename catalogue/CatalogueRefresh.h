#pragma once

#include "Track.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
struct CatalogueReleaseLink;

// One refresh of the catalogue, the same for the window and the console:
// the listing page, then every release page it links, each parsed into
// library tracks.
//
// The listing may link tens of thousands of releases. They are asked for a
// few at a time (maxInFlight), the next one as soon as one is done, so
// however long the listing is:
// - the calling thread never spends more than a moment on the refresh: it
//   sends at most maxInFlight requests in one go, and the listing, the
//   pages and the merge are parsed on a thread of their own;
// - every page's deadline counts from when its request goes out (the
//   network client runs six to one host at a time, as many as are asked
//   for here), and a page that trickles in holds its place no longer than
//   its deadline;
// - memory holds at most maxInFlight page bodies: a page keeps its place
//   from its request until its parse is done.
// A page that could not be fetched (network error, deadline, an error
// answer, over its cap, off the catalogue's origins) is counted, so the
// front end can say how many are missing from the result. A page that
// answers with an empty body or yields no track is fetched, not missing.
//
// Every signal is emitted on the calling thread, once, and ends the refresh.
// cancel() (and destroying the object) ends it at once: its requests are
// aborted and nothing is emitted or requested any more. A newer refresh
// replaces an older one so.
// "orvane: 312 releases could not be fetched" (one release: "release"),
// what both front ends say after a refresh that missed some pages.
QString catalogueMissingReleasesText(int failedReleases);

class CatalogueRefresh : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxInFlight = 6;

    // With `mergeTracks`, the result has one track per catalogue key
    // (mergeOrvaneTracks); without, every page's tracks in the order the
    // pages arrived.
    CatalogueRefresh(QNetworkAccessManager& network, const QByteArray& userAgent, bool mergeTracks,
                     QObject* parent = nullptr);
    ~CatalogueRefresh() override;

    void start();
    // Safe from inside one of its own signals; deleteLater may follow.
    void cancel();
    // Asked before each further request: once it says no (the front end
    // has moved on), the refresh cancels itself.
    void setWanted(const std::function<bool()>& wanted) { m_wanted = wanted; }

    // The most release requests that were in flight at once.
    int peakInFlight() const { return m_peakInFlight; }

signals:
    // The listing gave no answer (or an empty one).
    void listingFailed();
    // The listing links no release.
    void noReleases();
    // Every release page was fetched or given up on.
    void finished(const QList<Track>& tracks, int releases, int failedReleases);

private:
    void handleListingReply(QNetworkReply* reply);
    void requestMore();
    void handlePageReply(QNetworkReply* reply, int linkIndex);
    void pageDone(int arrival, const QList<Track>& tracks);
    void finishWhenDone();

    QNetworkAccessManager& m_network;
    const QByteArray m_userAgent;
    const bool m_mergeTracks;
    std::function<bool()> m_wanted;
    // Set when the refresh is destroyed: parses that have not begun yet
    // return at once.
    const std::shared_ptr<std::atomic_bool> m_cancelled = std::make_shared<std::atomic_bool>(false);

    QList<CatalogueReleaseLink> m_links;
    int m_nextLink = 0;
    int m_inFlight = 0;
    int m_peakInFlight = 0;
    int m_done = 0;
    int m_failed = 0;
    // Each page's tracks under the position of its arrival: parses may end
    // in any order, the result keeps the order the pages arrived in.
    QList<QList<Track>> m_pages;
    QList<QPointer<QNetworkReply>> m_replies;
};
