#pragma once
// BoundedCache keeps at most `capacity` values by key, the least recently
// used one (found, inserted or loaded) going first. Values are shared and
// immutable: a caller keeps what it was handed even after it is evicted.
// get_or_load() is single-flight: concurrent callers of one key run the
// loader once and the others wait for its value; a load that fails (or
// throws) keeps nothing, and the next waiter then tries the load itself.
// Thread-safe behind one lock, never held while a loader runs.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <tl/expected.hpp>

namespace quintavo {

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class BoundedCache {
public:
    using Handle = std::shared_ptr<const Value>;

    explicit BoundedCache(std::size_t capacity) : capacity_(capacity) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    // The value of `key` (any type the hash and equality take), null when
    // there is none.
    template <class K>
    [[nodiscard]] Handle find(const K& key) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return nullptr;
        touch(found->second);
        return found->second.value;
    }

    // Keeps `value` for `key`, replacing what it had.
    void insert(Key key, Handle value) {
        std::lock_guard lock(mutex_);
        keep(std::move(key), std::move(value));
    }

    // The value of `key`, else what `load()` gives, kept for the next
    // caller. `load` returns tl::expected<Handle, E>; its error goes to its
    // own caller only.
    template <class Load>
    [[nodiscard]] std::invoke_result_t<Load&> get_or_load(const Key& key, Load&& load) {
        using Result = std::invoke_result_t<Load&>;
        static_assert(std::is_same_v<typename Result::value_type, Handle>, "the loader answers a Handle");
        std::shared_ptr<Flight> flight;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (auto found = entries_.find(key); found != entries_.end()) {
                    touch(found->second);
                    return found->second.value;
                }
                auto [slot, mine] = loading_.try_emplace(key);
                if (mine) {
                    slot->second = flight = std::make_shared<Flight>();
                    break;
                }
                auto other = slot->second;
                loaded_.wait(lock, [&] { return other->done; });
                if (other->value) return other->value;
            }
        }
        // Whatever way the loader leaves, its waiters are woken.
        struct Landing {
            BoundedCache& cache;
            const Key& key;
            Flight& flight;
            Handle value;
            ~Landing() {
                {
                    std::lock_guard lock(cache.mutex_);
                    flight.done = true;
                    flight.value = value;
                    cache.loading_.erase(key);
                    if (value) cache.keep(key, value);
                }
                cache.loaded_.notify_all();
            }
        } landing{*this, key, *flight, nullptr};
        Result loaded = load();
        if (loaded) landing.value = *loaded;
        return loaded;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Flight {
        bool done = false;
        Handle value;
    };
    // The keys in order of use point into entries_, whose nodes stay put:
    // each key is held once.
    using Recency = std::list<const Key*>;
    struct Entry {
        Handle value;
        typename Recency::iterator used;
    };

    // With mutex_ held, as every function below.
    void touch(Entry& entry) { recency_.splice(recency_.begin(), recency_, entry.used); }

    void keep(Key key, Handle value) {
        if (auto found = entries_.find(key); found != entries_.end()) {
            found->second.value = std::move(value);
            touch(found->second);
            return;
        }
        auto [kept, _] = entries_.emplace(std::move(key), Entry{std::move(value), {}});
        recency_.push_front(&kept->first);
        kept->second.used = recency_.begin();
        while (entries_.size() > capacity_) {
            auto oldest = entries_.find(*recency_.back());
            recency_.pop_back();
            entries_.erase(oldest);
        }
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards entries_, recency_ and loading_
    std::condition_variable loaded_;  // a flight of loading_ landed
    std::unordered_map<Key, Entry, Hash, Equal> entries_;
    Recency recency_;  // most recently used first
    std::unordered_map<Key, std::shared_ptr<Flight>, Hash, Equal> loading_;
};

}  // namespace quintavo
