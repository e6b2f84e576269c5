#pragma once
// Resources: things a plugin keeps open for page script between calls (file handles, line
// readers, watchers, stores), each known to the page by a numeric id ("rid"). The resources
// plugin answers "plugin:resources|close" {rid}; whatever is still open is closed when the
// application ends.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/plugin.h"

namespace shell::plugins {

class Resource {
public:
    virtual ~Resource() = default;
    // Releases what the resource holds; later uses fail. Called at most once by the table.
    virtual void close() {}
    // Writes out anything kept in memory (called before the process ends or restarts).
    virtual void flush() {}
};

using ResourceId = std::uint32_t;

class ResourceTable {
public:
    ResourceTable() = default;
    ResourceTable(const ResourceTable&) = delete;
    ResourceTable& operator=(const ResourceTable&) = delete;
    ~ResourceTable();

    ResourceId add(std::shared_ptr<Resource> resource);
    // The open resource with this id when it is of type T; null otherwise.
    template <typename T>
    std::shared_ptr<T> get(ResourceId id) const {
        return std::dynamic_pointer_cast<T>(find(id));
    }
    std::shared_ptr<Resource> find(ResourceId id) const;
    // Closes and forgets the resource; false when no resource has this id.
    bool close(ResourceId id);
    void flush_all();
    void close_all();
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<ResourceId, std::shared_ptr<Resource>> open_;
    ResourceId next_ = 1;
};

// "no open resource has the id {rid}"
std::string unknown_resource_text(ResourceId id);

class ResourcesPlugin final : public Plugin {
public:
    ResourcesPlugin() : table_(std::make_shared<ResourceTable>()) {}
    ~ResourcesPlugin() override;
    std::string_view name() const override { return "resources"; }
    std::vector<std::string> commands() const override { return {"close"}; }
    bool handle(std::string_view command, CommandCall call) override;
    // The window was closed: open stores are written before the process ends.
    void on_exit() override { table_->flush_all(); }
    const std::shared_ptr<ResourceTable>& table() const { return table_; }

private:
    std::shared_ptr<ResourceTable> table_;
};

std::unique_ptr<Plugin> resources();

// The table of the application's resources plugin; an error when none is registered.
Expected<std::shared_ptr<ResourceTable>> resource_table(const AppHandle& app);

}  // namespace shell::plugins
