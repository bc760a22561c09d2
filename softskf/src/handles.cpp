/*
 * Keeps every open SKF handle of the process in one ordered map from an id to an entry tagged with
 * its kind. Ids come from a counter that starts at 1 and is never reused, so a closed handle stays
 * invalid instead of aliasing a new one. The id itself is cast to the HANDLE the caller sees.
 * Lookups check presence and kind together, and closing a parent sweeps the map for children that
 * recorded its id.
 */
#include "handles.h"

#include "skf_error.h"

#include <vector>

namespace softskf {

// A function-local static, built on first use: one table for the whole process.
HandleTable& HandleTable::Instance() {
    static HandleTable table;
    return table;
}

HANDLE HandleTable::Add(Entry e) {
    // Post-increment makes the first handle 1, so a null HANDLE is never issued.
    const std::uintptr_t id = m_next++;
    m_entries.emplace(id, std::move(e));
    return reinterpret_cast<HANDLE>(id);
}

HANDLE HandleTable::AddDevice(DeviceObj obj) {
    // An Entry holds a slot for each kind, but only the slot matching kind is filled; the others
    // stay default, with hash null.
    Entry e{HandleKind::Device, std::move(obj), {}, {}, nullptr};
    return Add(std::move(e));
}

HANDLE HandleTable::AddApplication(ApplicationObj obj) {
    Entry e{HandleKind::Application, {}, std::move(obj), {}, nullptr};
    return Add(std::move(e));
}

HANDLE HandleTable::AddContainer(ContainerObj obj) {
    Entry e{HandleKind::Container, {}, {}, std::move(obj), nullptr};
    return Add(std::move(e));
}

HANDLE HandleTable::AddHash(std::unique_ptr<HashObj> obj) {
    Entry e{HandleKind::Hash, {}, {}, {}, std::move(obj)};
    return Add(std::move(e));
}

HandleTable::Entry& HandleTable::Get(HANDLE h, HandleKind kind) {
    const auto it = m_entries.find(Id(h));
    // Id(nullptr) is 0, which is never issued, so it is not found either; the null test just makes
    // that explicit.
    Require(h != nullptr && it != m_entries.end() && it->second.kind == kind, SAR_INVALIDHANDLEERR);
    return it->second;
}

DeviceObj& HandleTable::Device(HANDLE h) {
    return Get(h, HandleKind::Device).device;
}
ApplicationObj& HandleTable::Application(HANDLE h) {
    return Get(h, HandleKind::Application).application;
}
ContainerObj& HandleTable::Container(HANDLE h) {
    return Get(h, HandleKind::Container).container;
}
HashObj& HandleTable::Hash(HANDLE h) {
    return *Get(h, HandleKind::Hash).hash;
}

void HandleTable::CloseContainer(HANDLE h) {
    // Get is called only for its check: closing an unknown or wrong-kind handle throws and erases
    // nothing.
    Get(h, HandleKind::Container);
    m_entries.erase(Id(h));
}

void HandleTable::CloseHash(HANDLE h) {
    Get(h, HandleKind::Hash);
    m_entries.erase(Id(h));
}

void HandleTable::CloseApplication(HANDLE h) {
    Get(h, HandleKind::Application);
    const std::uintptr_t id = Id(h);
    // Erasing through the iterator that erase returns keeps the loop valid while every container
    // opened from this application is removed.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.kind == HandleKind::Container && it->second.container.application == id) {
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    m_entries.erase(id);
}

void HandleTable::CloseDevice(HANDLE h) {
    Get(h, HandleKind::Device);
    const std::uintptr_t id = Id(h);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const Entry& e = it->second;
        // Children are matched by the parent id they stored when created. Containers record the
        // device directly, so they go even when their application is not in the same pass.
        const bool child = (e.kind == HandleKind::Application && e.application.device == id) ||
                           (e.kind == HandleKind::Container && e.container.device == id) ||
                           (e.kind == HandleKind::Hash && e.hash->device == id);
        if (child) {
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    m_entries.erase(id);
}

}  // namespace softskf
