#pragma once
// BoundedCache keeps at most `capacity` values by key and, when given a
// weigher, at most `max_weight` of their weight (bytes) in all, the least
// recently used one (found, inserted or loaded) going first. A value heavier
// than the whole bound is handed to its caller and not kept (nothing else
// goes for it). Values are shared and immutable: a caller keeps what it was
// handed even after it is evicted. get_or_load() is single-flight:
// concurrent callers of one key run the loader once and the others wait for
// its value; a load that fails (or throws) keeps nothing, and the next waiter
// then tries the load itself. Thread-safe behind one lock, never held while
// a loader runs or a value is weighed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <tl/expected.hpp>

namespace quintavo {

// Uses answered from a cache (hits) and those that were not (misses: a find
// of a key it does not hold, a get_or_load that ran the loader).
struct BoundedCacheCounts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class BoundedCache {
public:
    using Handle = std::shared_ptr<const Value>;
    // The weight of a value, in bytes; asked once, when it is kept.
    using Weigh = std::function<std::size_t(const Value&)>;

    using Counts = BoundedCacheCounts;

    explicit BoundedCache(std::size_t capacity) : capacity_(capacity) {}
    BoundedCache(std::size_t capacity, std::size_t max_weight, Weigh weigh)
        : capacity_(capacity), max_weight_(max_weight), weigh_(std::move(weigh)) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    // The value of `key` (any type the hash and equality take), null when
    // there is none.
    template <class K>
    [[nodiscard]] Handle find(const K& key) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            ++counts_.misses;
            return nullptr;
        }
        ++counts_.hits;
        touch(found->second);
        return found->second.value;
    }

    // Keeps `value` for `key`, replacing what it had.
    void insert(Key key, Handle value) {
        const std::size_t weight = weight_of(value);
        std::lock_guard lock(mutex_);
        keep(std::move(key), std::move(value), weight);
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
                    ++counts_.hits;
                    touch(found->second);
                    return found->second.value;
                }
                auto [slot, mine] = loading_.try_emplace(key);
                if (mine) {
                    ++counts_.misses;
                    slot->second = flight = std::make_shared<Flight>();
                    break;
                }
                auto other = slot->second;
                loaded_.wait(lock, [&] { return other->done; });
                if (other->value) {
                    ++counts_.hits;
                    return other->value;
                }
            }
        }
        // Whatever way the loader leaves, its waiters are woken.
        struct Landing {
            BoundedCache& cache;
            const Key& key;
            Flight& flight;
            Handle value;
            std::size_t weight = 0;
            ~Landing() {
                {
                    std::lock_guard lock(cache.mutex_);
                    flight.done = true;
                    flight.value = value;
                    cache.loading_.erase(key);
                    if (value) cache.keep(key, value, weight);
                }
                cache.loaded_.notify_all();
            }
        } landing{*this, key, *flight, nullptr};
        Result loaded = load();
        if (loaded) {
            landing.weight = weight_of(*loaded);
            landing.value = *loaded;
        }
        return loaded;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // The weight of the values kept (0 without a weigher).
    [[nodiscard]] std::size_t weight() const {
        std::lock_guard lock(mutex_);
        return weight_;
    }
    [[nodiscard]] Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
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
        std::size_t weight = 0;
        typename Recency::iterator used;
    };

    // Without mutex_: a weigher may walk a large value.
    [[nodiscard]] std::size_t weight_of(const Handle& value) const { return weigh_ && value ? weigh_(*value) : 0; }

    // With mutex_ held, as every function below.
    void touch(Entry& entry) { recency_.splice(recency_.begin(), recency_, entry.used); }

    void keep(Key key, Handle value, std::size_t weight) {
        auto found = entries_.find(key);
        if (weight > max_weight_) {
            // Not kept; nor is what the key held before, which it replaces.
            if (found != entries_.end()) drop(found);
            return;
        }
        if (found != entries_.end()) {
            weight_ = weight_ - found->second.weight + weight;
            found->second.value = std::move(value);
            found->second.weight = weight;
            touch(found->second);
        } else {
            auto [kept, _] = entries_.emplace(std::move(key), Entry{std::move(value), weight, {}});
            recency_.push_front(&kept->first);
            kept->second.used = recency_.begin();
            weight_ += weight;
        }
        while (entries_.size() > capacity_ || weight_ > max_weight_) drop(entries_.find(*recency_.back()));
    }

    void drop(typename std::unordered_map<Key, Entry, Hash, Equal>::iterator entry) {
        weight_ -= entry->second.weight;
        recency_.erase(entry->second.used);
        entries_.erase(entry);
    }

    const std::size_t capacity_;
    const std::size_t max_weight_ = std::numeric_limits<std::size_t>::max();
    const Weigh weigh_;
    mutable std::mutex mutex_;  // guards entries_, recency_, loading_, weight_ and counts_
    std::condition_variable loaded_;  // a flight of loading_ landed
    std::unordered_map<Key, Entry, Hash, Equal> entries_;
    Recency recency_;  // most recently used first
    std::unordered_map<Key, std::shared_ptr<Flight>, Hash, Equal> loading_;
    std::size_t weight_ = 0;  // of the values in entries_
    Counts counts_;
};

}  // namespace quintavo
