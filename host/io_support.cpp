// Small services of the I/O manager: its worker thread and name handling.
#include "host/io.h"

#include <deque>

namespace host::io {
namespace {

// One PASSIVE_LEVEL thread for the I/O manager's deferred work, in order.
struct Worker {
    std::mutex lock;  // guards queue
    std::deque<std::function<void()>> queue;
    KEVENT wake;      // synchronization event: set when work is queued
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

char16_t Fold(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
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

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return narrow;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace host::io
