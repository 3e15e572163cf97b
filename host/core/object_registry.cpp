// Reference-counted kernel objects. Registering an object gives it its
// creator's reference; DeleteObject drops that one; when the count reaches
// zero after deletion was asked for, the object's onLastReference runs.
#include "host/sched/sched.h"

#include <unordered_map>

namespace host {
namespace {

struct ObjectRecord {
    ObjectType type;
    std::string name;
    LONG_PTR references = 1;
    bool deletePending = false;
    std::function<void()> onLastReference;
};

struct ObjectTable {
    LeanLock mutex;
    std::unordered_map<void*, ObjectRecord> objects;
};

ObjectTable& Table()
{
    static auto* table = new ObjectTable;
    return *table;
}

const char* TypeName(ObjectType type)
{
    switch (type) {
    case ObjectType::Thread: return "thread";
    case ObjectType::Device: return "device";
    case ObjectType::File: return "file";
    case ObjectType::Driver: return "driver";
    }
    return "?";
}

LONG_PTR DropReference(void* object, bool deleting, const void* caller, std::function<void()>* deferred = nullptr)
{
    auto& table = Table();
    std::unique_lock guard(table.mutex);
    auto it = table.objects.find(object);
    if (it == table.objects.end()) {
        guard.unlock();
        Violation("unknown object", caller, "%s of %p, which is not a kernel object (freed?)",
                  deleting ? "deletion" : "ObfDereferenceObject", object);
    }
    ObjectRecord& record = it->second;
    if (deleting) {
        if (record.deletePending) {
            guard.unlock();
            Violation("object deleted twice", caller, "%s object '%s' was deleted before", TypeName(record.type),
                      record.name.c_str());
        }
        record.deletePending = true;
    }
    const LONG_PTR left = --record.references;
    if (left > 0) {
        return left;
    }
    if (!record.deletePending) {
        std::string name = record.name;
        guard.unlock();
        Violation("object dereferenced too often", caller,
                  "the last reference on %s object '%s' was dropped while its creator still holds it",
                  TypeName(record.type), name.c_str());
    }
    std::function<void()> onLast = std::move(record.onLastReference);
    table.objects.erase(it);
    guard.unlock();
    if (deferred != nullptr) {
        *deferred = std::move(onLast);
    } else if (onLast) {
        onLast();
    }
    return 0;
}

}  // namespace

void RegisterObject(void* object, ObjectType type, const char* name, std::function<void()> onLastReference)
{
    auto& table = Table();
    std::unique_lock guard(table.mutex);
    if (table.objects.count(object)) {
        guard.unlock();
        Violation("object registered twice", __builtin_return_address(0), "%p ('%s') is already a kernel object",
                  object, name);
    }
    table.objects.emplace(object,
                          ObjectRecord{type, name != nullptr ? name : "", 1, false, std::move(onLastReference)});
}

bool IsRegisteredObject(void* object, ObjectType type)
{
    auto& table = Table();
    std::lock_guard guard(table.mutex);
    auto it = table.objects.find(object);
    return it != table.objects.end() && it->second.type == type;
}

LONG_PTR ObjectReferences(void* object)
{
    auto& table = Table();
    std::lock_guard guard(table.mutex);
    auto it = table.objects.find(object);
    return it != table.objects.end() ? it->second.references : 0;
}

void DeleteObject(void* object)
{
    DropReference(object, true, __builtin_return_address(0));
}

std::function<void()> DeleteObjectDeferred(void* object)
{
    std::function<void()> onLast;
    DropReference(object, true, __builtin_return_address(0), &onLast);
    return onLast;
}

}  // namespace host

LONG_PTR ObfReferenceObject(PVOID Object)
{
    auto& table = host::Table();
    std::unique_lock guard(table.mutex);
    auto it = table.objects.find(Object);
    if (it == table.objects.end()) {
        guard.unlock();
        host::Violation("unknown object", __builtin_return_address(0),
                        "ObfReferenceObject of %p, which is not a kernel object (freed?)", Object);
    }
    return ++it->second.references;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    return host::DropReference(Object, false, __builtin_return_address(0));
}
