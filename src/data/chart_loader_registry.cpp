#include "data/chart_loader_registry.h"

#include <utility>

#include "data/chart_loader.h"

namespace quintavo::data {

ChartLoaderRegistry::LoaderPtr ChartLoaderRegistry::insert(std::string instance_id, LoaderPtr loader) {
    Entry entry{loader, loader};
    Entry replaced;  // let go after the lock: it may hold the last reference
    {
        std::lock_guard lock(mutex_);
        auto& slot = loaders_[std::move(instance_id)];
        replaced = std::exchange(slot, std::move(entry));
    }
    return std::move(replaced.loader);
}

ChartLoaderRegistry::LoaderPtr ChartLoaderRegistry::erase(const std::string& instance_id) {
    std::lock_guard lock(mutex_);
    auto it = loaders_.find(instance_id);
    if (it == loaders_.end()) return nullptr;
    auto loader = std::move(it->second.loader);
    loaders_.erase(it);
    return loader;
}

ChartLoaderRegistry::LoaderPtr ChartLoaderRegistry::find(const std::string& instance_id) const {
    std::lock_guard lock(mutex_);
    auto it = loaders_.find(instance_id);
    return it == loaders_.end() ? nullptr : it->second.loader;
}

std::vector<ChartLoaderRegistry::LoaderPtr> ChartLoaderRegistry::snapshot() const {
    std::vector<LoaderPtr> out;
    std::lock_guard lock(mutex_);
    out.reserve(loaders_.size());
    for (const auto& [id, entry] : loaders_) out.push_back(entry.loader);
    return out;
}

std::vector<ChartLoaderRegistry::LoaderPtr> ChartLoaderRegistry::take_all() {
    std::map<std::string, Entry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(loaders_);
    }
    std::vector<LoaderPtr> out;
    out.reserve(taken.size());
    for (auto& [id, entry] : taken) out.push_back(std::move(entry.loader));
    return out;
}

}  // namespace quintavo::data
