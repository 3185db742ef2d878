#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QObject;

// One catalogue file downloaded to disk. The body streams into a save file
// as it arrives and reaches `target` only when the whole answer was a 2xx
// reply within the audio cap and every byte was written; any failure leaves
// `target` as it was, and no release folder made for it that holds
// nothing else. `done` runs once on the calling thread with the
// outcome (not at all when `context` is destroyed first). Returns false,
// sending nothing, when the save file cannot be opened.
bool startCatalogueDownload(QNetworkAccessManager& network, const QString& url, const QString& target,
                            const QByteArray& userAgent, QObject* context,
                            const std::function<void(bool ok)>& done);

// Reads the length of a finished download on the global thread pool and
// stores it in the duration cache from the thread of `owner` (its child
// watches the task).
void measureDurationInBackground(const QString& url, const QString& path, QObject* owner);
