/*
 * A locked map from numeric ids to open resources, and the plugin that closes them at the page's
 * request. The mutex is held only while the map is touched. flush() and close() run on shared_ptr
 * copies outside it, so a resource stays alive while it works. Closing removes the entry first, so
 * the table closes each resource at most once.
 */
#include "shell/plugins/resources.h"

#include "shell/core.h"

namespace shell::plugins {

ResourceTable::~ResourceTable() { close_all(); }

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard l(mu_);
    // Ids count up from 1: the first add gets 1, the next 2.
    ResourceId id = next_++;
    open_.emplace(id, std::move(resource));
    return id;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId id) const {
    std::lock_guard l(mu_);
    auto it = open_.find(id);
    return it == open_.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId id) {
    std::shared_ptr<Resource> r;
    {
        std::lock_guard l(mu_);
        auto it = open_.find(id);
        if (it == open_.end()) return false;
        // Taken out of the map so it can be closed after the lock is released.
        r = std::move(it->second);
        open_.erase(it);
    }
    // Outside the lock: closing may write a file or join a thread.
    r->close();
    return true;
}

void ResourceTable::flush_all() {
    std::vector<std::shared_ptr<Resource>> all;
    {
        std::lock_guard l(mu_);
        for (auto& [id, r] : open_) all.push_back(r);
    }
    for (auto& r : all) r->flush();
}

void ResourceTable::close_all() {
    std::map<ResourceId, std::shared_ptr<Resource>> all;
    {
        std::lock_guard l(mu_);
        // Emptying the map under the lock makes later find() return null and close() return false.
        all.swap(open_);
    }
    for (auto& [id, r] : all) r->close();
}

std::size_t ResourceTable::size() const {
    std::lock_guard l(mu_);
    return open_.size();
}

std::string unknown_resource_text(ResourceId id) { return "no open resource has the id " + std::to_string(id); }

ResourcesPlugin::~ResourcesPlugin() { table_->close_all(); }

bool ResourcesPlugin::handle(std::string_view command, CommandCall call) {
    if (command != "close") return false;
    auto rid = call.arg<ResourceId>("rid");
    if (!rid) {
        call.reject(rid.error());
        return true;
    }
    // Closing may write a store or join a watcher: off the delivering thread.
    std::shared_ptr<ResourceTable> table = table_;
    call.app().spawn([](std::shared_ptr<ResourceTable> t, CommandCall c, ResourceId id) -> Task<void> {
        if (t->close(id)) {
            c.resolve(nullptr);
        } else {
            c.reject(unknown_resource_text(id));
        }
        co_return;
    }(std::move(table), std::move(call), *rid));
    return true;
}

std::unique_ptr<Plugin> resources() { return std::make_unique<ResourcesPlugin>(); }

Expected<std::shared_ptr<ResourceTable>> resource_table(const AppHandle& app) {
    // A plugin named "resources" of another type counts as none.
    if (app && app.core())
        if (auto* p = dynamic_cast<ResourcesPlugin*>(app.core()->find_plugin("resources"))) return p->table();
    return Error{"the \"resources\" plugin is not registered"};
}

}  // namespace shell::plugins
