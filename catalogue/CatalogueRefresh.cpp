// One catalogue refresh: the listing, a bounded number of release requests
// in flight, and the parses on a thread of their own.
#include "CatalogueRefresh.h"

#include "CataloguePages.h"
#include "CatalogueParseTask.h"
#include "CatalogueRequest.h"
#include "CatalogueTracks.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QThreadPool>

#include <utility>

namespace {

// Parses run one at a time, in the order they were started, on a thread
// shared by every refresh: a stale refresh's waiting parses return at once,
// and destroying a refresh never waits for one that runs.
QThreadPool* parsePool()
{
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool(QCoreApplication::instance());
        created->setMaxThreadCount(1);
        return created;
    }();
    return pool;
}

} // namespace

QString catalogueMissingReleasesText(int failedReleases)
{
    return failedReleases == 1 ? QStringLiteral("orvane: 1 release could not be fetched")
                               : QStringLiteral("orvane: %1 releases could not be fetched").arg(failedReleases);
}

CatalogueRefresh::CatalogueRefresh(QNetworkAccessManager& network, const QByteArray& userAgent, bool mergeTracks,
                                   QObject* parent)
    : QObject(parent)
    , m_network(network)
    , m_userAgent(userAgent)
    , m_mergeTracks(mergeTracks)
{
}

CatalogueRefresh::~CatalogueRefresh()
{
    cancel();
}

void CatalogueRefresh::cancel()
{
    *m_cancelled = true;
    // Aborting finishes a reply at once: its handler is cut off first.
    const QList<QPointer<QNetworkReply>> replies = std::exchange(m_replies, {});
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (!reply)
            continue;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void CatalogueRefresh::start()
{
    QNetworkReply* reply = sendCatalogueRequest(m_network, catalogueSiteOrigin() + QStringLiteral("/audio"),
                                                m_userAgent, CatalogueResource::Page);
    m_replies.append(reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleListingReply(reply); });
}

void CatalogueRefresh::handleListingReply(QNetworkReply* reply)
{
    m_replies.removeAll(reply);
    if (*m_cancelled)
        return;
    const QByteArray body = readCatalogueAnswer(reply);
    reply->deleteLater();
    if (body.isEmpty()) {
        emit listingFailed();
        return;
    }
    runCatalogueParse(
        this,
        [body, cancelled = m_cancelled] {
            return *cancelled ? QList<CatalogueReleaseLink>() : parseCatalogueListing(QString::fromUtf8(body));
        },
        [this](const QList<CatalogueReleaseLink>& links) {
            if (*m_cancelled)
                return;
            if (links.isEmpty()) {
                emit noReleases();
                return;
            }
            m_links = links;
            m_pages.reserve(links.size());
            requestMore();
        },
        parsePool());
}

void CatalogueRefresh::requestMore()
{
    if (m_wanted && !m_wanted()) {
        cancel();
        return;
    }
    while (!*m_cancelled && m_inFlight < maxInFlight && m_nextLink < m_links.size()) {
        const int index = m_nextLink++;
        QNetworkReply* reply =
            sendCatalogueRequest(m_network, m_links.at(index).url, m_userAgent, CatalogueResource::Page);
        m_replies.append(reply);
        ++m_inFlight;
        m_peakInFlight = qMax(m_peakInFlight, m_inFlight);
        connect(reply, &QNetworkReply::finished, this, [this, reply, index] { handlePageReply(reply, index); });
    }
}

void CatalogueRefresh::handlePageReply(QNetworkReply* reply, int linkIndex)
{
    m_replies.removeAll(reply);
    const QByteArray body = readCatalogueAnswer(reply);
    const bool fetched = catalogueReplySucceeded(reply);
    reply->deleteLater();
    if (!fetched)
        ++m_failed;
    const int arrival = int(m_pages.size());
    m_pages.append(QList<Track>());
    if (body.isEmpty()) {
        pageDone(arrival, {});
        return;
    }
    const CatalogueReleaseLink link = m_links.at(linkIndex);
    runCatalogueParse(
        this,
        [body, link, order = linkIndex + 1, cancelled = m_cancelled] {
            return *cancelled ? QList<Track>() : parseOrvaneReleasePage(body, link.url, link.label, order);
        },
        [this, arrival](const QList<Track>& tracks) { pageDone(arrival, tracks); }, parsePool());
}

void CatalogueRefresh::pageDone(int arrival, const QList<Track>& tracks)
{
    if (*m_cancelled)
        return;
    m_pages[arrival] = tracks;
    --m_inFlight;
    ++m_done;
    requestMore();
    finishWhenDone();
}

void CatalogueRefresh::finishWhenDone()
{
    if (*m_cancelled || m_done < m_links.size())
        return;
    const int releases = int(m_links.size());
    const int failed = m_failed;
    // A refresh may hold hundreds of thousands of tracks in tens of
    // thousands of pages: they are joined (and merged) on the parse thread,
    // and the pages are let go of there too.
    runCatalogueParse(
        this,
        [pages = std::exchange(m_pages, {}), merge = m_mergeTracks]() mutable {
            QList<Track> accumulated;
            qsizetype count = 0;
            for (const QList<Track>& page : qAsConst(pages))
                count += page.size();
            accumulated.reserve(count);
            for (QList<Track>& page : pages)
                accumulated.append(std::move(page));
            pages = {};
            return merge ? mergeOrvaneTracks(accumulated) : accumulated;
        },
        [this, releases, failed](const QList<Track>& tracks) {
            if (!*m_cancelled)
                emit finished(tracks, releases, failed);
        },
        parsePool());
}
