// The bounded cache: which keys a bound of three keeps after a sequence of
// uses, which a bound of weight keeps, the hits and misses it counts, and its
// single-flight load with threads, failures and exceptions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_cache.h"

namespace quintavo {
namespace {

using Cache = BoundedCache<std::string, int>;
using Loaded = tl::expected<Cache::Handle, std::string>;

Loaded value(int v) { return std::make_shared<const int>(v); }

// "+k" inserts k, "?k" finds it, "=k" gets or loads it.
void apply(Cache& cache, const std::string& op) {
    const auto key = op.substr(1);
    if (op[0] == '+') cache.insert(key, std::make_shared<const int>(1));
    if (op[0] == '?') (void)cache.find(key);
    if (op[0] == '=') (void)cache.get_or_load(key, [] { return value(2); });
}

TEST(BoundedCache, KeepsTheMostRecentlyUsedKeysUpToItsBound) {
    struct Case {
        const char* what;
        std::vector<std::string> ops;
        std::vector<std::string> kept, gone;
    };
    const std::vector<Case> cases = {
        {"below the bound", {"+a", "+b"}, {"a", "b"}, {}},
        {"the oldest goes first", {"+a", "+b", "+c", "+d"}, {"b", "c", "d"}, {"a"}},
        {"a find makes it recent", {"+a", "+b", "+c", "?a", "+d"}, {"a", "c", "d"}, {"b"}},
        {"a miss changes nothing", {"+a", "+b", "+c", "?x", "+d"}, {"b", "c", "d"}, {"a"}},
        {"inserting again makes it recent", {"+a", "+b", "+c", "+a", "+d"}, {"a", "c", "d"}, {"b"}},
        {"a load counts as a use", {"+a", "+b", "+c", "=a", "=d"}, {"a", "c", "d"}, {"b"}},
        {"loads are kept", {"=a", "=b", "=c", "=d", "=e"}, {"c", "d", "e"}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cache cache(3);
        for (const auto& op : c.ops) apply(cache, op);
        EXPECT_EQ(cache.size(), c.kept.size());
        // Looked at last: the finds below change the order only among the kept.
        for (const auto& k : c.gone) EXPECT_EQ(cache.find(k), nullptr) << k;
        for (const auto& k : c.kept) EXPECT_NE(cache.find(k), nullptr) << k;
    }
}

// A value weighs what it holds; the bound is ten in all (and five values).
using Weighed = BoundedCache<std::string, int>;
Weighed weighed_cache() { return Weighed(5, 10, [](const int& v) { return std::size_t(v); }); }

// "+k:w" inserts k weighing w, "?k" finds it, "=k:w" gets or loads it.
void apply_weighed(Weighed& cache, const std::string& op) {
    const auto colon = op.find(':');
    const auto key = op.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    const int w = colon == std::string::npos ? 0 : std::stoi(op.substr(colon + 1));
    if (op[0] == '+') cache.insert(key, std::make_shared<const int>(w));
    if (op[0] == '?') (void)cache.find(key);
    if (op[0] == '=') (void)cache.get_or_load(key, [w] { return value(w); });
}

TEST(BoundedCache, KeepsTheMostRecentlyUsedValuesUpToItsWeight) {
    struct Case {
        const char* what;
        std::vector<std::string> ops;
        std::vector<std::string> kept, gone;
        std::size_t weight;
    };
    const std::vector<Case> cases = {
        {"below the bound", {"+a:4", "+b:6"}, {"a", "b"}, {}, 10},
        {"the oldest goes until the new one fits", {"+a:4", "+b:3", "+c:3", "+d:5"}, {"c", "d"}, {"a", "b"}, 8},
        {"a find makes it recent", {"+a:4", "+b:3", "+c:3", "?a", "+d:3"}, {"a", "c", "d"}, {"b"}, 10},
        {"one value as heavy as the bound is kept alone", {"+a:2", "+b:2", "=c:10"}, {"c"}, {"a", "b"}, 10},
        {"one value heavier than the bound is not kept and evicts nothing",
         {"+a:2", "+b:2", "=c:11", "+d:12"}, {"a", "b"}, {"c", "d"}, 4},
        {"replacing by a lighter value frees weight", {"+a:6", "+b:4", "+a:1", "+c:5"}, {"a", "b", "c"}, {}, 10},
        {"replacing by a value heavier than the bound drops the key", {"+a:6", "+b:4", "+a:11"}, {"b"}, {"a"}, 4},
        {"the count still bounds light values",
         {"+a:1", "+b:1", "+c:1", "+d:1", "+e:1", "+f:1"}, {"b", "c", "d", "e", "f"}, {"a"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cache = weighed_cache();
        for (const auto& op : c.ops) apply_weighed(cache, op);
        EXPECT_EQ(cache.size(), c.kept.size());
        EXPECT_EQ(cache.weight(), c.weight);
        for (const auto& k : c.gone) EXPECT_EQ(cache.find(k), nullptr) << k;
        for (const auto& k : c.kept) EXPECT_NE(cache.find(k), nullptr) << k;
    }
}

TEST(BoundedCache, CountsHitsAndMisses) {
    struct Case {
        const char* what;
        std::vector<std::string> ops;
        std::uint64_t hits, misses;
    };
    const std::vector<Case> cases = {
        {"inserts count nothing", {"+a:1", "+a:2"}, 0, 0},
        {"a find of a held key hits, of another misses", {"+a:1", "?a", "?b"}, 1, 1},
        {"a load misses, the next get hits", {"=a:1", "=a:1", "?a"}, 2, 1},
        {"a value not kept misses again", {"=a:11", "=a:11"}, 0, 2},
        {"an evicted key misses", {"+a:6", "+b:6", "?a", "?b"}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cache = weighed_cache();
        for (const auto& op : c.ops) apply_weighed(cache, op);
        EXPECT_EQ(cache.counts().hits, c.hits);
        EXPECT_EQ(cache.counts().misses, c.misses);
    }
}

TEST(BoundedCache, InsertReplacesAndHandlesOutliveEviction) {
    Cache cache(1);
    cache.insert("a", std::make_shared<const int>(1));
    auto held = cache.find("a");
    cache.insert("a", std::make_shared<const int>(2));
    EXPECT_EQ(*cache.find("a"), 2);
    cache.insert("b", std::make_shared<const int>(3));
    EXPECT_EQ(cache.find("a"), nullptr);
    EXPECT_EQ(*held, 1);
}

// Eight threads ask for one key while its loader is held up: it runs once,
// and every caller gets the value it made; with a weigher too, and also when
// the value is too heavy to keep. The loader's call is the one miss.
TEST(BoundedCache, ConcurrentCallersOfOneKeyLoadOnce) {
    for (const int weight : {-1, 7, 11}) {
        SCOPED_TRACE(weight);
        auto cache = weight < 0 ? Cache(4) : weighed_cache();
        const int made = weight < 0 ? 7 : weight;
        std::atomic<int> loads = 0;
        std::atomic<bool> release = false;
        std::vector<Cache::Handle> got(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] {
                auto v = cache.get_or_load("k", [&] {
                    ++loads;
                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return value(made);
                });
                if (v) got[i] = *v;
            });
        }
        while (loads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others reach their wait
        release = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(loads, 1);
        for (const auto& v : got) EXPECT_EQ(v, got.front());
        EXPECT_EQ(*got.front(), made);
        EXPECT_EQ(cache.counts().misses, 1u);
        EXPECT_EQ(cache.counts().hits, 7u);
        EXPECT_EQ(cache.size(), weight > 10 ? 0u : 1u);
    }
}

// A failed or throwing load keeps nothing: its caller gets the failure, a
// waiter loads again itself, and a later caller is not refused.
TEST(BoundedCache, AFailedLoadIsNotKeptAndDoesNotPoisonTheKey) {
    struct Case {
        const char* what;
        bool throws;
    };
    for (const auto& c : std::vector<Case>{{"an error", false}, {"an exception", true}}) {
        SCOPED_TRACE(c.what);
        Cache cache(4);
        std::atomic<bool> failing = false, release = false;
        std::atomic<int> loads = 0;
        Loaded first, second;
        std::thread failer([&] {
            auto fail = [&]() -> Loaded {
                failing = true;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++loads;
                if (c.throws) throw std::runtime_error("boom");
                return tl::make_unexpected(std::string("no file"));
            };
            try {
                first = cache.get_or_load("k", fail);
            } catch (const std::runtime_error&) {
                first = tl::make_unexpected(std::string("thrown"));
            }
        });
        while (!failing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread waiter([&] {
            second = cache.get_or_load("k", [&] {
                ++loads;
                return value(5);
            });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter waits on the failing load
        release = true;
        failer.join();
        waiter.join();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), c.throws ? "thrown" : "no file");
        ASSERT_TRUE(second);
        EXPECT_EQ(**second, 5);
        EXPECT_EQ(loads, 2);
        EXPECT_EQ(*cache.find("k"), 5);
    }
}

}  // namespace
}  // namespace quintavo
