#pragma once
// What orvanta-test --probe-log recorded, read back from its file: one JSON object a line.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

class Probe {
public:
    using ordered_json = nlohmann::ordered_json;

    explicit Probe(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    std::vector<ordered_json> all() const {
        std::vector<ordered_json> out;
        std::ifstream f(path_);
        for (std::string line; std::getline(f, line);)
            if (!line.empty()) out.push_back(ordered_json::parse(line, nullptr, false));
        return out;
    }
    std::vector<ordered_json> since(std::size_t mark) const {
        auto a = all();
        return {a.begin() + static_cast<std::ptrdiff_t>(std::min(mark, a.size())), a.end()};
    }
    // Waits until a record after `mark` has every field of `want` ("count" of them, when
    // `want` says how many).
    bool wait_for(std::size_t mark, ordered_json want, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        const int count = want.value("count", 1);
        want.erase("count");
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            if (this->count(since(mark), want) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    static bool has_all(const ordered_json& record, const ordered_json& want) {
        for (const auto& [k, v] : want.items())
            if (!record.contains(k) || record[k] != v) return false;
        return true;
    }
    static int count(const std::vector<ordered_json>& records, const ordered_json& want) {
        return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const auto& r) { return has_all(r, want); }));
    }
    static std::vector<std::string> launched(const std::vector<ordered_json>& records) {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.value("kind", "") == "launch") out.push_back(r.value("uri", ""));
        return out;
    }

private:
    std::string path_;
};

// The request record of a new window the page's bridge hands to the opener.
inline nlohmann::ordered_json handed_to_opener() {
    return {{"kind", "request"}, {"command", "plugin:opener|open_url"}, {"verdict", "granted"}};
}

}  // namespace e2e
