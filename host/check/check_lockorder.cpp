// The lock-order check. Each thread keeps the stack of kernel locks it holds
// (spin locks and mutexes); taking lock B while holding A records the edge
// A -> B in one graph keyed by lock address. A new edge that closes a cycle
// contradicts an order seen before and stops the test with the cycle.
// Memory that is re-initialised as a lock, or returned to the pool, forgets
// its edges: addresses are reused. Each thread remembers edges it found in
// the graph until an edge is forgotten, so that taking locks in an order
// seen before takes no lock the threads share.
#include "host/sched/sched.h"

#include <algorithm>
#include <map>
#include <set>

namespace host {
namespace {

struct LockNode {
    const char* kind = "lock";
    std::map<const void*, const void*> after;  // lock taken while this one was held -> caller that did it
    std::set<const void*> before;              // reverse edges, for forgetting
};

struct LockGraph {
    std::mutex mutex;
    std::map<const void*, LockNode> nodes;
};

LockGraph& Graph()
{
    static auto* graph = new LockGraph;
    return *graph;
}

// Bumped (under the graph's mutex) whenever edges are forgotten: a thread's
// remembered edges are then dropped.
std::atomic<uint64_t> gForgetting{0};

// Edges this thread found in the graph, direct-mapped by the pair's hash.
struct KnownEdges {
    static constexpr size_t kSlots = 256;
    struct Edge {
        const void* from = nullptr;
        const void* to = nullptr;
    };
    uint64_t forgetting = 0;
    Edge slots[kSlots];

    static size_t SlotOf(const void* from, const void* to)
    {
        const uint64_t mixed = (reinterpret_cast<uintptr_t>(from) ^ (reinterpret_cast<uintptr_t>(to) << 1)) >> 3;
        return size_t(mixed * 0x9E3779B97F4A7C15ull >> 56) % kSlots;
    }
    void Refresh()
    {
        const uint64_t now = gForgetting.load(std::memory_order_acquire);
        if (now != forgetting) {
            forgetting = now;
            for (Edge& edge : slots) {
                edge = Edge{};
            }
        }
    }
    bool Knows(const void* from, const void* to) const
    {
        const Edge& edge = slots[SlotOf(from, to)];
        return edge.from == from && edge.to == to;
    }
    void Learn(const void* from, const void* to) { slots[SlotOf(from, to)] = {from, to}; }
};
thread_local KnownEdges tKnown;

// Depth-first search for a path from -> to; fills path (from first).
bool FindPath(const std::map<const void*, LockNode>& nodes, const void* from, const void* to,
              std::set<const void*>& seen, std::vector<const void*>& path)
{
    path.push_back(from);
    if (from == to) {
        return true;
    }
    seen.insert(from);
    auto it = nodes.find(from);
    if (it != nodes.end()) {
        for (const auto& edge : it->second.after) {
            if (!seen.count(edge.first) && FindPath(nodes, edge.first, to, seen, path)) {
                return true;
            }
        }
    }
    path.pop_back();
    return false;
}

std::string DescribeCycle(const std::map<const void*, LockNode>& nodes, const std::vector<const void*>& path)
{
    std::string out;
    char text[128];
    for (size_t i = 0; i + 1 < path.size(); i++) {
        const LockNode& node = nodes.at(path[i]);
        snprintf(text, sizeof text, "\n      %s %p then %s %p, first in ", node.kind, path[i],
                 nodes.at(path[i + 1]).kind, path[i + 1]);
        out += text + SymbolName(node.after.at(path[i + 1]));
    }
    return out;
}

// An order this thread has not taken before: the graph learns it, or
// finds the cycle it closes. Apart from the check, so that the check of a
// known order stays short.
[[gnu::noinline]] void LearnLockOrder(HostThread* thread, const void* lock, const char* kind, const void* caller)
{
    auto& graph = Graph();
    std::unique_lock<std::mutex> guard(graph.mutex);
    graph.nodes[lock].kind = kind;
    for (const HeldLock& held : thread->held) {
        if (held.lock == lock) {
            continue;
        }
        LockNode& from = graph.nodes[held.lock];
        from.kind = held.kind;
        if (from.after.count(lock)) {
            tKnown.Learn(held.lock, lock);
            continue;
        }
        std::set<const void*> seen;
        std::vector<const void*> path;
        if (FindPath(graph.nodes, lock, held.lock, seen, path)) {
            std::string cycle = DescribeCycle(graph.nodes, path);
            guard.unlock();
            Violation("lock order", caller, "taking %s %p while holding %s %p contradicts the order seen before:%s",
                      kind, lock, held.kind, held.lock, cycle.c_str());
        }
        from.after[lock] = caller;
        graph.nodes[lock].before.insert(held.lock);
        tKnown.Learn(held.lock, lock);
    }
}

}  // namespace

void CheckLockOrder(HostThread* thread, const void* lock, const char* kind, const void* caller)
{
    if (thread == nullptr || thread->held.empty()) {
        return;
    }
    tKnown.Refresh();
    for (const HeldLock& held : thread->held) {
        if (held.lock != lock && !tKnown.Knows(held.lock, lock)) {
            LearnLockOrder(thread, lock, kind, caller);
            return;
        }
    }
}

bool PopHeldLockOutOfOrder(HostThread* thread, const void* lock)
{
    if (thread == nullptr) {
        return false;
    }
    auto& held = thread->held;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->lock == lock) {
            held.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

std::string DescribeHeldLocks(const HostThread* thread)
{
    std::string out;
    char text[64];
    for (const HeldLock& held : thread->held) {
        snprintf(text, sizeof text, "%s%s %p", out.empty() ? "" : ", ", held.kind, held.lock);
        out += text;
    }
    return out;
}

void NoteLockAcquired(const void* lock, const char* kind, const void* caller)
{
    HostThread* thread = CurrentThread();
    CheckLockOrder(thread, lock, kind, caller);
    PushHeldLock(thread, lock, kind, caller);
}

void NoteLockReleased(const void* lock, const void* caller)
{
    PopHeldLock(CurrentThread(), lock);
}

void ForgetLocksIn(const void* begin, size_t length)
{
    auto& graph = Graph();
    std::lock_guard<std::mutex> guard(graph.mutex);
    const auto* first = static_cast<const char*>(begin);
    auto it = graph.nodes.lower_bound(first);
    if (it != graph.nodes.end() && static_cast<const char*>(it->first) < first + length) {
        gForgetting.fetch_add(1, std::memory_order_release);
    }
    while (it != graph.nodes.end() && static_cast<const char*>(it->first) < first + length) {
        for (const void* earlier : it->second.before) {
            auto node = graph.nodes.find(earlier);
            if (node != graph.nodes.end()) {
                node->second.after.erase(it->first);
            }
        }
        for (const auto& later : it->second.after) {
            auto node = graph.nodes.find(later.first);
            if (node != graph.nodes.end()) {
                node->second.before.erase(it->first);
            }
        }
        it = graph.nodes.erase(it);
    }
}

size_t LocksHeldByCurrentThread()
{
    HostThread* thread = CurrentThread();
    return thread != nullptr ? thread->held.size() : 0;
}

}  // namespace host
