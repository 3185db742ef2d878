#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>
#include <utility>

// Parses a catalogue page away from the calling thread: a page may be up to
// 16 MiB, and even a linear parse of that holds a thread for seconds.
// `work` runs on the global thread pool; `done` receives its result on the
// thread of `context`, from its event loop, and not at all when `context`
// is destroyed first. Callers that need an order start the next parse from
// `done`.
// With `pool`, the work runs there instead (a pool of one thread runs
// parses one at a time, in the order they were started).
template <typename Work, typename Done>
void runCatalogueParse(QObject* context, Work work, Done done, QThreadPool* pool = nullptr)
{
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, context,
                     [watcher, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         // Taken, not copied: a result of tens of thousands
                         // of tracks is then let go of where its receiver
                         // lets go of it, not with the watcher.
                         done(watcher->future().takeResult());
                     });
    watcher->setFuture(pool ? QtConcurrent::run(pool, std::move(work)) : QtConcurrent::run(std::move(work)));
}
