// .reg files against the registry: an import applies every key and value of
// a file under one hold of the registry lock, after the whole file has been
// read, so a malformed file changes nothing; an export writes a key and the
// keys below it in creation order.
#include "host/reg/registry.h"
#include "host/user/host_user.h"

#include <algorithm>

namespace host {

namespace {

// Deletes a key and everything below it; open handles keep their keys, which
// are no longer in the tree. The detached subtree is returned so that it is
// freed outside the lock.
reg::KeyPtr DetachKeyLocked(std::u16string_view path)
{
    reg::KeyPtr key = reg::KeyAtLocked(path, false);
    if (!key) {
        return nullptr;
    }
    reg::KeyPtr parent = key->parent.lock();
    if (parent) {
        auto& siblings = parent->subkeys;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), key), siblings.end());
    }
    return key;
}

void ApplyLocked(const std::vector<RegFileKey>& keys, std::vector<reg::KeyPtr>* detached)
{
    for (const RegFileKey& entry : keys) {
        if (entry.remove) {
            detached->push_back(DetachKeyLocked(entry.path));
            continue;
        }
        reg::KeyPtr key = reg::KeyAtLocked(entry.path, true);
        for (const RegFileValue& value : entry.values) {
            if (value.remove) {
                reg::DeleteValueLocked(*key, value.name);
            } else {
                reg::SetValueLocked(*key, value.name, value.type, value.data.data(), value.data.size(), false);
            }
        }
    }
}

void CollectLocked(const reg::Key& key, const std::u16string& path, std::vector<RegFileKey>* out)
{
    RegFileKey entry;
    entry.path = path;
    for (const reg::Value& value : key.values) {
        entry.values.push_back(RegFileValue{value.name, false, value.type, value.data});
    }
    out->push_back(std::move(entry));
    for (const reg::KeyPtr& sub : key.subkeys) {
        CollectLocked(*sub, path + u"\\" + sub->name, out);
    }
}

}  // namespace

bool ImportRegFile(std::string_view bytes, LineError* error)
{
    std::vector<RegFileKey> keys;
    RegFileFormat format;
    if (!ParseRegFile(bytes, &keys, &format, error)) {
        return false;
    }
    std::vector<reg::KeyPtr> detached;
    std::lock_guard<std::mutex> guard(reg::Lock());
    ApplyLocked(keys, &detached);
    return true;
}

bool ExportRegFile(std::u16string_view keyPath, RegFileFormat format, std::string* bytes, LineError* error)
{
    std::u16string path(keyPath);
    if (path.empty() || path.front() != u'\\') {
        std::optional<std::u16string> kernelPath = KernelRegistryPath(keyPath);
        if (!kernelPath) {
            *error = LineError{0, "\"" + Utf8(keyPath) + "\" names no registry key"};
            return false;
        }
        path = std::move(*kernelPath);
    }
    std::vector<RegFileKey> keys;
    {
        std::lock_guard<std::mutex> guard(reg::Lock());
        reg::KeyPtr key = reg::KeyAtLocked(path, false);
        if (!key) {
            *error = LineError{0, "no key " + Utf8(path)};
            return false;
        }
        CollectLocked(*key, reg::PathOfLocked(*key), &keys);
    }
    return FormatRegFile(keys, format, bytes, error);
}

}  // namespace host
