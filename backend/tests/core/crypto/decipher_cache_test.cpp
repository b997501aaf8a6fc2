#include "app/core/crypto/decipher_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace zelmo::core;

namespace {

// A generation of 4 KiB in every shard: small enough to fill in a test.
constexpr std::size_t small_cache = DecipherCache::shard_count * 2 * 4096;

// Token-like texts of about a real token's length.
std::string token(int i) { return "gAAAAAB" + std::string(90, 'x') + std::to_string(i); }

// Hashes that all fall into the first shard, so one shard's generations fill.
std::uint64_t first_shard_hash(int i) {
    return (static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL) >> 5;
}

TEST(DecipherCache, FindsEachTokensOwnPlaintext) {
    DecipherCache cache(small_cache);
    const std::string base = token(7);
    const struct {
        const char* name;
        std::string token;
        std::string plaintext;
    } cases[] = {
        {"a token", base, "Zürich"},
        {"the same length, another last character", base.substr(0, base.size() - 1) + "8", "Bern"},
        {"one character longer", base + "9", "Basel"},
        {"an empty plaintext", token(100), ""},
        {"a plaintext with a zero byte", token(101), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) cache.store(c.token, DecipherCache::hash(c.token), c.plaintext);
    for (const auto& c : cases)
        EXPECT_EQ(cache.find(c.token, DecipherCache::hash(c.token)), c.plaintext) << c.name;
    for (const std::string& unknown : {base.substr(0, base.size() - 1), token(6), std::string()})
        EXPECT_FALSE(cache.find(unknown, DecipherCache::hash(unknown)).has_value()) << unknown;
    EXPECT_EQ(cache.stats().entries, std::size(cases));
}

TEST(DecipherCache, TokensWithOneHashKeepTheirOwnPlaintexts) {
    DecipherCache cache(small_cache);
    // Longer tokens first: token(1) is a prefix of token(10) to token(19).
    for (int i = 19; i >= 0; --i) cache.store(token(i), 42, "Wert " + std::to_string(i));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(cache.find(token(i), 42), "Wert " + std::to_string(i));
    EXPECT_FALSE(cache.find(token(20), 42).has_value());
}

TEST(DecipherCache, AGrowingIndexKeepsEveryEntry) {
    // 64 KiB a generation: its index starts smaller than it may grow, and doubles twice
    // for 450 tokens of one shard (the growth takes each hash again from the token).
    DecipherCache cache(DecipherCache::shard_count * 2 * 65536);
    std::vector<std::string> tokens;
    for (int i = 0; tokens.size() < 450; ++i)
        if (DecipherCache::hash(token(i)) >> 59 == 0) tokens.push_back(token(i));
    for (std::size_t i = 0; i < tokens.size(); ++i)
        cache.store(tokens[i], DecipherCache::hash(tokens[i]), "Wert " + std::to_string(i));
    for (std::size_t i = 0; i < tokens.size(); ++i)
        EXPECT_EQ(cache.find(tokens[i], DecipherCache::hash(tokens[i])),
                  "Wert " + std::to_string(i))
            << i;
    EXPECT_EQ(cache.stats().entries, tokens.size());
}

TEST(DecipherCache, AStoredTokenIsKeptOnce) {
    DecipherCache cache(small_cache);
    for (int round = 0; round < 3; ++round) cache.store(token(1), first_shard_hash(1), "Bern");
    EXPECT_EQ(cache.stats().entries, 1u);
}

TEST(DecipherCache, WhatIsReadSurvivesWhatIsNot) {
    DecipherCache cache(small_cache);
    cache.store(token(0), first_shard_hash(0), "gelesen");
    cache.store(token(1), first_shard_hash(1), "nicht gelesen");
    // Fill the shard several generations over, reading the first token now and then.
    for (int i = 2; i < 400; ++i) {
        cache.store(token(i), first_shard_hash(i), "Wert");
        if (i % 10 == 0) {
            EXPECT_EQ(cache.find(token(0), first_shard_hash(0)), "gelesen") << i;
        }
    }
    EXPECT_EQ(cache.find(token(0), first_shard_hash(0)), "gelesen");
    EXPECT_FALSE(cache.find(token(1), first_shard_hash(1)).has_value());
    // The newest entries are there; the previous generation still answers.
    EXPECT_EQ(cache.find(token(399), first_shard_hash(399)), "Wert");
    const DecipherCacheStats stats = cache.stats();
    EXPECT_GE(stats.misses, 1u);
    EXPECT_LE(stats.bytes, 2u * 4096);
}

TEST(DecipherCache, StaysWithinItsBound) {
    DecipherCache cache(small_cache);
    const std::string plaintext(200, 'p');
    for (int i = 0; i < 5000; ++i) {
        cache.store(token(i), DecipherCache::hash(token(i)), plaintext);
        if (i % 500 == 0) {
            EXPECT_LE(cache.stats().bytes, small_cache) << i;
        }
    }
    const DecipherCacheStats stats = cache.stats();
    EXPECT_LE(stats.bytes, small_cache);
    EXPECT_GT(stats.bytes, small_cache / 2);
    // An entry larger than a generation is not kept.
    const std::string large(5000, 'l');
    cache.store(token(-1), DecipherCache::hash(token(-1)), large);
    EXPECT_FALSE(cache.find(token(-1), DecipherCache::hash(token(-1))).has_value());
}

// Plaintexts of many lengths, so that a torn read of a length or a neighbour would show.
std::string value(int i) { return "Wert " + std::to_string(i) + std::string(i % 41, 'p'); }

// Several threads read and store at once while the generations turn over, the indexes
// grow or the cache is given back: every answer is the token's own plaintext or a miss.
TEST(DecipherCache, ThreadsReadStoreAndTurnOverAlike) {
    const struct {
        const char* name;
        std::size_t bytes;
        int tokens;
        bool release;
    } cases[] = {
        {"small generations turning over", small_cache, 3000, false},
        {"indexes growing", DecipherCache::shard_count * 2 * 65536, 6000, false},
        {"given back meanwhile", small_cache, 3000, true},
    };
    for (const auto& c : cases) {
        DecipherCache cache(c.bytes);
        std::vector<std::string> tokens;
        std::vector<std::uint64_t> hashes;
        for (int i = 0; i < c.tokens; ++i) {
            tokens.push_back(token(i));
            hashes.push_back(DecipherCache::hash(tokens.back()));
        }
        std::atomic<int> wrong{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < 4 * c.tokens; ++k) {
                    // Every fourth read is of a few tokens that all threads share (hits
                    // beside stores); the others walk the tokens in the thread's own order.
                    const int i = k % 4 == 0 ? k / 4 % 50 : (k * (2 * t + 1) + t) % c.tokens;
                    if (auto found = cache.find(tokens[i], hashes[i])) {
                        if (*found != value(i)) ++wrong;
                    } else {
                        cache.store(tokens[i], hashes[i], value(i));
                    }
                }
            });
        }
        std::thread releaser([&] {
            while (c.release && !done.load()) {
                cache.release();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (auto& thread : threads) thread.join();
        done = true;
        releaser.join();
        EXPECT_EQ(wrong.load(), 0) << c.name;
        const DecipherCacheStats stats = cache.stats();
        EXPECT_GT(stats.hits, 0u) << c.name;
        EXPECT_GT(stats.misses, 0u) << c.name;
        EXPECT_LE(stats.bytes, c.bytes) << c.name;
        for (int i = 0; i < 50; ++i) {
            const auto found = cache.find(tokens[i], hashes[i]);
            EXPECT_TRUE(!found || *found == value(i)) << c.name << " " << i;
        }
    }
}

TEST(DecipherCache, GivenBackItStartsEmptyAndKeepsWorking) {
    DecipherCache cache(small_cache);
    for (int i = 0; i < 500; ++i) cache.store(token(i), DecipherCache::hash(token(i)), value(i));
    cache.release();
    EXPECT_EQ(cache.stats().entries, 0u);
    EXPECT_EQ(cache.stats().bytes, 0u);
    for (int i = 0; i < 500; ++i)
        EXPECT_FALSE(cache.find(token(i), DecipherCache::hash(token(i))).has_value()) << i;
    cache.store(token(3), DecipherCache::hash(token(3)), "neu");
    EXPECT_EQ(cache.find(token(3), DecipherCache::hash(token(3))), "neu");
}

TEST(DecipherCache, TheHashTellsNearTokensApart) {
    // Tokens differing in one character anywhere, and in length, hash differently.
    const std::string base = token(0);
    std::vector<std::uint64_t> seen{DecipherCache::hash(base)};
    for (std::size_t at = 0; at < base.size(); ++at) {
        std::string changed = base;
        changed[at] = changed[at] == 'y' ? 'z' : 'y';
        seen.push_back(DecipherCache::hash(changed));
    }
    seen.push_back(DecipherCache::hash(base + "0"));
    seen.push_back(DecipherCache::hash(base.substr(0, base.size() - 1)));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // The top bits pick the shard: near tokens spread over the shards.
    std::vector<bool> shards(DecipherCache::shard_count);
    for (int i = 0; i < 1000; ++i) shards[DecipherCache::hash(token(i)) >> 59] = true;
    EXPECT_EQ(std::count(shards.begin(), shards.end(), true), DecipherCache::shard_count);
}

}  // namespace
