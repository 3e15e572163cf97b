// The registry tree: keys, values, names and paths.
#include "host/reg/registry.h"

#include <algorithm>

namespace host::reg {

namespace {

struct Tree {
    std::mutex mutex;
    KeyPtr root;
};

Tree& TheTree()
{
    static Tree tree;
    return tree;
}

void MakeStandardKeysLocked(const KeyPtr& root)
{
    for (std::u16string_view path : {DeviceMapPath, ServicesPath, ClassPath, EnumPath}) {
        std::vector<std::u16string_view> parts;
        SplitPath(path, &parts);
        parts.erase(parts.begin());  // "Registry" is the root itself
        WalkLocked(root, parts, true);
    }
}

}  // namespace

std::mutex& Lock()
{
    return TheTree().mutex;
}

char16_t Upcase(char16_t c)
{
    if (c >= u'a' && c <= u'z') {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c < 0xE0) {
        return c;
    }
    if (c <= 0xFE) {
        return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);  // Latin-1, except the division sign
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c >= 0x100 && c <= 0x17F) {  // Latin Extended-A: upper and lower alternate
        bool lowerIsOdd = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
        if (lowerIsOdd) {
            return (c & 1) ? static_cast<char16_t>(c - 1) : c;
        }
        return (c & 1) ? c : static_cast<char16_t>(c - 1);
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) {  // Greek
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x430 && c <= 0x44F) {  // Cyrillic
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<char16_t>(c - 0x50);
    }
    return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (Upcase(a[i]) != Upcase(b[i])) {
            return false;
        }
    }
    return true;
}

std::u16string_view View(const UNICODE_STRING* s)
{
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string TextOf(const std::vector<uint8_t>& data)
{
    std::u16string_view chars(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
    return std::u16string(chars.substr(0, chars.find(u'\0')));
}

bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts)
{
    parts->clear();
    if (!path.empty() && path.front() == u'\\') {
        path.remove_prefix(1);
    }
    if (path.empty()) {
        return true;
    }
    while (true) {
        size_t slash = path.find(u'\\');
        std::u16string_view part = path.substr(0, slash);
        if (part.empty()) {
            return false;
        }
        parts->push_back(part);
        if (slash == std::u16string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

KeyPtr RootLocked()
{
    Tree& tree = TheTree();
    if (!tree.root) {
        tree.root = std::make_shared<Key>();
        tree.root->name = u"Registry";
        MakeStandardKeysLocked(tree.root);
    }
    return tree.root;
}

KeyPtr FindSubkeyLocked(const KeyPtr& key, std::u16string_view name)
{
    for (const KeyPtr& sub : key->subkeys) {
        if (EqualNoCase(sub->name, name)) {
            return sub;
        }
    }
    return nullptr;
}

Value* FindValueLocked(Key& key, std::u16string_view name)
{
    for (Value& value : key.values) {
        if (EqualNoCase(value.name, name)) {
            return &value;
        }
    }
    return nullptr;
}

KeyPtr WalkLocked(KeyPtr from, const std::vector<std::u16string_view>& parts, bool create)
{
    for (std::u16string_view part : parts) {
        KeyPtr next = FindSubkeyLocked(from, part);
        if (!next) {
            if (!create) {
                return nullptr;
            }
            next = std::make_shared<Key>();
            next->name = std::u16string(part);
            next->parent = from;
            from->subkeys.push_back(next);
        }
        from = std::move(next);
    }
    return from;
}

std::u16string PathOfLocked(const Key& key)
{
    std::vector<std::u16string> names{key.name};
    for (KeyPtr k = key.parent.lock(); k; k = k->parent.lock()) {
        names.push_back(k->name);
    }
    std::u16string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += u'\\';
        path += *it;
    }
    return path;
}

void SetValueLocked(Key& key, std::u16string_view name, ULONG type, const void* data, size_t size, bool byKernel)
{
    Value* value = FindValueLocked(key, name);
    if (value == nullptr) {
        key.values.push_back(Value{std::u16string(name), REG_NONE, {}, false});
        value = &key.values.back();
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    value->type = type;
    value->data.assign(bytes, bytes + (bytes == nullptr ? 0 : size));
    value->writtenByKernel = byKernel;
}

bool DeleteValueLocked(Key& key, std::u16string_view name)
{
    auto it =
        std::find_if(key.values.begin(), key.values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == key.values.end()) {
        return false;
    }
    key.values.erase(it);
    return true;
}

KeyPtr KeyAtLocked(std::u16string_view path, bool create)
{
    // Absolute paths begin with the root's own name: \Registry\...
    std::vector<std::u16string_view> parts;
    if (path.empty() || path.front() != u'\\' || !SplitPath(path, &parts) || parts.empty() ||
        !EqualNoCase(parts.front(), u"Registry")) {
        return nullptr;
    }
    parts.erase(parts.begin());
    return WalkLocked(RootLocked(), parts, create);
}

KeyPtr FindKey(std::u16string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    return KeyAtLocked(path, false);
}

KeyPtr CreateKeyPath(std::u16string_view path)
{
    std::lock_guard<std::mutex> guard(Lock());
    return KeyAtLocked(path, true);
}

void ResetTree()
{
    // Keys still open through a handle live on, detached from the new tree;
    // the old tree is freed outside the lock.
    KeyPtr old;
    {
        std::lock_guard<std::mutex> guard(Lock());
        old = std::move(TheTree().root);
        RootLocked();
    }
}

}  // namespace host::reg
