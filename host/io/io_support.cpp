// The I/O manager's worker thread.
#include "host/io/io.h"

#include <deque>

namespace host::io {
namespace {

// One PASSIVE_LEVEL thread for the I/O manager's deferred work, in order.
struct Worker {
    std::mutex lock;  // guards queue
    std::deque<std::function<void()>> queue;
    KEVENT wake;  // synchronization event: set when work is queued
};

Worker& TheWorker()
{
    static Worker* worker = [] {
        auto* w = new Worker;
        KeInitializeEvent(&w->wake, SynchronizationEvent, FALSE);
        StartThread(ThreadKind::Worker, "io-worker", [w] {
            for (;;) {
                KeWaitForSingleObject(&w->wake, Executive, KernelMode, FALSE, nullptr);
                for (;;) {
                    std::function<void()> body;
                    {
                        std::lock_guard guard(w->lock);
                        if (w->queue.empty()) {
                            break;
                        }
                        body = std::move(w->queue.front());
                        w->queue.pop_front();
                    }
                    body();
                }
            }
        });
        return w;
    }();
    return *worker;
}

}  // namespace

void QueueIoWork(std::function<void()> body)
{
    Worker& worker = TheWorker();
    {
        std::lock_guard guard(worker.lock);
        worker.queue.push_back(std::move(body));
    }
    KeSetEvent(&worker.wake, IO_NO_INCREMENT, FALSE);
}

}  // namespace host::io
