// The object namespace's symbolic links: IoCreateSymbolicLink and
// IoDeleteSymbolicLink, the links left at unload, and the resolution of an NT
// path through links to the device object it names.
//
// Links live in two directories: \GLOBAL?? (also called \DosDevices and \??,
// where COM names go) and \Device. \GLOBAL??\GLOBALROOT is the platform's
// link to the root, so "\\.\GLOBALROOT\Device\X" names a device object.
//
// Locking: the link table's mutex is a leaf; the device table and the
// interface table are consulted outside it.
#include "host/core/core.h"
#include "host/io/io.h"
#include "host/reg/registry.h"
#include "host/user/host_user.h"

#include <algorithm>

namespace host {

namespace {

constexpr std::u16string_view kGlobalDirectory = u"\\GLOBAL??";
constexpr std::u16string_view kDeviceDirectory = u"\\Device";
constexpr std::u16string_view kDosDeviceAliases[] = {u"\\GLOBAL??", u"\\DosDevices", u"\\??"};
constexpr std::u16string_view kGlobalRoot = u"GLOBALROOT";
// As the object manager, which gives up after a bounded number of reparses.
constexpr int kMaxLinkDepth = 32;

struct Link {
    std::u16string name;  // canonical: \GLOBAL??\COM3
    std::u16string target;
    const void* creator;
};

struct LinkTable {
    std::mutex mutex;
    std::vector<Link> links;  // creation order
};

LinkTable& Links()
{
    static LinkTable* table = new LinkTable;
    return *table;
}

std::string LeftLinks()
{
    std::vector<Link> left;
    {
        LinkTable& table = Links();
        std::lock_guard<std::mutex> guard(table.mutex);
        left = table.links;
    }
    std::string report;
    for (const Link& link : left) {
        report += "symbolic link " + Utf8(link.name) + " -> " + Utf8(link.target) + " (created by " +
                  SymbolName(link.creator) + ")\n";
    }
    return report;
}

void EnsureLeakReporter()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterLeakReporter("symbolic links", LeftLinks, [] {
            LinkTable& table = Links();
            std::lock_guard<std::mutex> guard(table.mutex);
            table.links.clear();
        });
    });
}

// An NT path split at its second component: directory (\GLOBAL?? for every
// alias of it), leaf, and the rest (empty, or beginning with a backslash).
struct PathParts {
    std::u16string directory;
    std::u16string_view leaf;
    std::u16string_view rest;
};

bool Split(std::u16string_view path, PathParts* parts)
{
    std::vector<std::u16string_view> components;
    if (path.empty() || path.front() != u'\\' || !reg::SplitPath(path, &components) || components.size() < 2) {
        return false;
    }
    std::u16string_view directory = path.substr(0, components[0].size() + 1);
    parts->directory = std::u16string(directory);
    for (std::u16string_view alias : kDosDeviceAliases) {
        if (reg::EqualNoCase(directory, alias)) {
            parts->directory = std::u16string(kGlobalDirectory);
        }
    }
    parts->leaf = components[1];
    size_t restAt = directory.size() + 1 + parts->leaf.size();
    parts->rest = path.substr(restAt);
    return true;
}

std::u16string Canonical(const PathParts& parts)
{
    return parts.directory + u"\\" + std::u16string(parts.leaf);
}

std::vector<Link>::iterator FindLocked(std::vector<Link>& links, std::u16string_view name)
{
    return std::find_if(links.begin(), links.end(), [&](const Link& l) { return reg::EqualNoCase(l.name, name); });
}

std::optional<std::u16string> TargetOf(std::u16string_view canonicalName)
{
    LinkTable& table = Links();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = FindLocked(table.links, canonicalName);
    return it == table.links.end() ? std::nullopt : std::optional<std::u16string>(it->target);
}

// A name taken by something other than a link: a device object or an
// enabled device interface.
bool TakenOtherwise(const PathParts& parts, const std::u16string& name)
{
    PDEVICE_OBJECT device = io::FindNamedDevice(name);
    if (device == nullptr && parts.directory == kGlobalDirectory) {
        device = user::EnabledInterfaceDevice(parts.leaf);
    }
    if (device != nullptr) {
        ObfDereferenceObject(device);
        return true;
    }
    return reg::EqualNoCase(name, std::u16string(kGlobalDirectory) + u"\\" + std::u16string(kGlobalRoot));
}

// Follows the link at the front of path, if there is one: false when path
// names no link (it is then a device object's name, an interface's name
// after \GLOBAL??\, or nothing).
bool FollowLink(std::u16string* path, std::u16string_view* interfaceLeaf)
{
    PathParts parts;
    if (!Split(*path, &parts)) {
        return false;
    }
    std::optional<std::u16string> target;
    if (parts.directory == kGlobalDirectory && reg::EqualNoCase(parts.leaf, kGlobalRoot)) {
        target = std::u16string();
    } else {
        target = TargetOf(Canonical(parts));
    }
    if (!target) {
        if (parts.directory == kGlobalDirectory) {
            *interfaceLeaf = std::u16string_view(*path).substr(path->size() - parts.leaf.size() - parts.rest.size());
        }
        return false;
    }
    *path = *target + std::u16string(parts.rest);
    return true;
}

}  // namespace

namespace user {

bool Refused(const char* service, const void* caller, NTSTATUS* status)
{
    KIRQL irql = CurrentIrql();
    if (irql != PASSIVE_LEVEL && !CheckOrCapture("object namespace service above PASSIVE_LEVEL", caller,
                                                 "%s called at IRQL %u", service, static_cast<unsigned>(irql))) {
        *status = STATUS_INVALID_DEVICE_STATE;
        return true;
    }
    NTSTATUS planned = STATUS_SUCCESS;
    if (!ShouldFail(service, &planned)) {
        return false;
    }
    *status = planned != STATUS_SUCCESS ? planned : STATUS_INSUFFICIENT_RESOURCES;
    return true;
}

}  // namespace user

std::vector<SymbolicLinkInfo> SymbolicLinks()
{
    LinkTable& table = Links();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::vector<SymbolicLinkInfo> links;
    for (const Link& link : table.links) {
        links.push_back(SymbolicLinkInfo{link.name, link.target});
    }
    return links;
}

std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view name)
{
    PathParts parts;
    return Split(name, &parts) && parts.rest.empty() ? TargetOf(Canonical(parts)) : std::nullopt;
}

ResolvedName ResolveObjectName(std::u16string_view ntPath)
{
    std::u16string path(ntPath);
    for (int depth = 0; depth < kMaxLinkDepth; depth++) {
        std::u16string_view interfaceLeaf;
        if (FollowLink(&path, &interfaceLeaf)) {
            continue;
        }
        ResolvedName resolved;
        resolved.device = io::FindNamedDevice(path);
        if (resolved.device == nullptr && !interfaceLeaf.empty()) {
            resolved.device = user::EnabledInterfaceDevice(interfaceLeaf);
        }
        resolved.status = resolved.device != nullptr ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
        return resolved;
    }
    return ResolvedName{STATUS_OBJECT_PATH_NOT_FOUND, nullptr};
}

}  // namespace host

using namespace host;

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (user::Refused("IoCreateSymbolicLink", caller, &status)) {
        return status;
    }
    PathParts parts;
    if (SymbolicLinkName == nullptr || DeviceName == nullptr || !Split(reg::View(SymbolicLinkName), &parts) ||
        !parts.rest.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (parts.directory != kGlobalDirectory && !reg::EqualNoCase(parts.directory, kDeviceDirectory)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::u16string name = Canonical(parts);
    if (TakenOtherwise(parts, name)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    EnsureLeakReporter();
    LinkTable& table = Links();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (FindLocked(table.links, name) != table.links.end()) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    table.links.push_back(Link{std::move(name), std::u16string(reg::View(DeviceName)), caller});
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    // A failed delete leaves the link in place, as the platform's does.
    if (user::Refused("IoDeleteSymbolicLink", caller, &status)) {
        return status;
    }
    PathParts parts;
    if (SymbolicLinkName == nullptr || !Split(reg::View(SymbolicLinkName), &parts) || !parts.rest.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    LinkTable& table = Links();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = FindLocked(table.links, Canonical(parts));
    if (it == table.links.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    table.links.erase(it);
    return STATUS_SUCCESS;
}
