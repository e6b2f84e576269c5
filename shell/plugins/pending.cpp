/*
 * A plugin that has only its name: it lists no commands and handle returns false for every call,
 * so none is handled here.
 */
#include "shell/plugins/pending.h"

namespace shell::plugins {

namespace {

class PendingPlugin final : public Plugin {
public:
    explicit PendingPlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    std::vector<std::string> commands() const override { return {}; }
    bool handle(std::string_view, CommandCall) override { return false; }

private:
    std::string name_;
};

}  // namespace

std::unique_ptr<Plugin> pending(std::string name) { return std::make_unique<PendingPlugin>(std::move(name)); }

}  // namespace shell::plugins
