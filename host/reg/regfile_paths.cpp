// The root key names of .reg files and the kernel paths they stand for.
#include "host/reg/registry.h"
#include "host/user/host_user.h"

namespace host {

namespace {

struct Root {
    std::u16string_view name;
    std::u16string_view shortName;
    std::u16string_view kernelPath;
};

// The first root of a kernel path is the name an export writes.
constexpr Root kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", u"\\Registry\\Machine"},
    {u"HKEY_USERS", u"HKU", u"\\Registry\\User"},
    {u"HKEY_CLASSES_ROOT", u"HKCR", u"\\Registry\\Machine\\SOFTWARE\\Classes"},
    {u"HKEY_CURRENT_CONFIG", u"HKCC", u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
};

// Whether the part of a path below its root ("" or \a\b) has an empty
// component, as \ and \a\\b and \a\ have.
bool HasEmptyComponent(std::u16string_view rest)
{
    std::vector<std::u16string_view> parts;
    return !rest.empty() && (rest == u"\\" || !reg::SplitPath(rest, &parts));
}

// What follows prefix in path, when path is the prefix or lies below it.
std::optional<std::u16string_view> After(std::u16string_view path, std::u16string_view prefix)
{
    if (path.size() < prefix.size() || !reg::EqualNoCase(path.substr(0, prefix.size()), prefix)) {
        return std::nullopt;
    }
    std::u16string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != u'\\') {
        return std::nullopt;
    }
    return rest;
}

}  // namespace

std::optional<std::u16string> KernelRegistryPath(std::u16string_view rootedPath)
{
    size_t cut = rootedPath.find(u'\\');
    std::u16string_view rootName = rootedPath.substr(0, cut);
    std::u16string_view rest = cut == std::u16string_view::npos ? std::u16string_view() : rootedPath.substr(cut);
    if (HasEmptyComponent(rest)) {
        return std::nullopt;
    }
    for (const Root& root : kRoots) {
        if (reg::EqualNoCase(rootName, root.name) || reg::EqualNoCase(rootName, root.shortName)) {
            return std::u16string(root.kernelPath) + std::u16string(rest);
        }
    }
    return std::nullopt;
}

std::optional<std::u16string> RootedRegistryPath(std::u16string_view kernelPath)
{
    for (const Root& root : {kRoots[0], kRoots[1]}) {
        if (std::optional<std::u16string_view> rest = After(kernelPath, root.kernelPath)) {
            if (HasEmptyComponent(*rest)) {
                return std::nullopt;
            }
            return std::u16string(root.name) + std::u16string(*rest);
        }
    }
    return std::nullopt;
}

}  // namespace host
