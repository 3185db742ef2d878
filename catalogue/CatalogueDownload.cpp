// Streaming downloads into save files, and the background length reading.
#include "CatalogueDownload.h"

#include "CatalogueRequest.h"
#include "CatalogueStore.h"

#include <QFutureWatcher>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QtConcurrent>

#include <memory>

bool startCatalogueDownload(QNetworkAccessManager& network, const QString& url, const QString& target,
                            const QByteArray& userAgent, QObject* context,
                            const std::function<void(bool ok)>& done)
{
    // The release folder is made only now that a file goes into it.
    if (!prepareOrvaneReleaseFolder(target))
        return false;
    auto file = std::make_shared<QSaveFile>(target);
    if (!file->open(QIODevice::WriteOnly)) {
        removeEmptyReleaseFolder(target);
        return false;
    }
    // Other downloads into the folder see it in use until this one ends.
    holdReleaseFolder(target);
    auto writeFailed = std::make_shared<bool>(false);
    QNetworkReply* reply = sendCatalogueRequest(network, url, userAgent, CatalogueResource::Audio);
    auto drain = [reply, file, writeFailed] {
        const QByteArray chunk = drainCatalogueReply(reply);
        if (!chunk.isEmpty() && file->write(chunk) < chunk.size())
            *writeFailed = true;
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    QPointer<QObject> guard(context);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, file, writeFailed, drain, guard, done, target] {
        drain();
        const bool ok = catalogueReplySucceeded(reply) && !*writeFailed && file->commit();
        releaseReleaseFolder(target);
        if (!ok) {
            // The temporary file goes now, not with the last handler: the
            // release folder left holding only its mark goes too.
            if (file->isOpen()) {
                file->cancelWriting();
                file->commit();
            }
            removeEmptyReleaseFolder(target);
        }
        reply->deleteLater();
        if (guard && done)
            done(ok);
    });
    return true;
}

void measureDurationInBackground(const QString& url, const QString& path, QObject* owner)
{
    auto* watcher = new QFutureWatcher<qint64>(owner);
    QObject::connect(watcher, &QFutureWatcher<qint64>::finished, owner, [watcher, url] {
        saveCachedDuration(url, watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [path] { return measureAudioDurationMs(path); }));
}
