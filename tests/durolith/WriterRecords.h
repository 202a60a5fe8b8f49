#pragma once

// The records that the writer helper writes and the tests check: each value
// carries its own key, version and a checksum, so a record that was not
// written whole (or belongs to another key) is recognised.

#include <Durolith/MapHelper.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace DurolithTest {

inline std::string writerKey(unsigned round, unsigned index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "r%03u/i%08u", round, index);
    return buf;
}

inline std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// "<key>|<version>|<payload>|<checksum>", the payload's length and bytes
// following from key and version (up to a few KiB, so that records span pages).
inline std::string writerValue(const std::string& key, unsigned version) {
    std::uint64_t seed = fnv1a(key) + version;
    std::string payload(static_cast<std::size_t>(seed % 3000), '\0');
    for (char& c : payload) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>('a' + (seed >> 59));
    }
    std::string body = key + "|" + std::to_string(version) + "|" + payload;
    return body + "|" + std::to_string(fnv1a(body));
}

// True when `value` is exactly a value that the writer makes for `key`;
// sets `version`.
inline bool isWriterValue(const std::string& key, const std::string& value, unsigned& version) {
    std::size_t first = value.find('|');
    if (first == std::string::npos || value.compare(0, first, key) != 0) return false;
    std::size_t second = value.find('|', first + 1);
    if (second == std::string::npos || second - first > 4) return false;
    version = static_cast<unsigned>(std::stoul(value.substr(first + 1, second - first - 1)));
    return value == writerValue(key, version);
}

// What the writer of round `round` does at step `index`, after the put of
// key `index` (version 0) returned: every fifth step it rewrites the key
// index/2 as version 1, every seventh it erases key index - 3.
inline bool writerRewrites(unsigned index) { return index % 5 == 0; }
inline bool writerErases(unsigned index) { return index % 7 == 0 && index >= 3; }

// Whether some step erases the key written at step `index`.
inline bool writerKeyIsErasedLater(unsigned index) { return writerErases(index + 3); }

// Key to version after steps 0 .. count-1 of `round` have all completed.
inline std::map<std::string, unsigned> writerModel(unsigned round, unsigned count) {
    std::map<std::string, unsigned> records;
    for (unsigned i = 0; i < count; ++i) {
        records[writerKey(round, i)] = 0;
        if (writerRewrites(i)) records[writerKey(round, i / 2)] = 1;
        if (writerErases(i)) records.erase(writerKey(round, i - 3));
    }
    return records;
}

// Runs steps 0 .. count-1 of `round` through `put` and `erase`; `onStep`
// is called with each index once its first put returned.
template <typename Map, typename OnStep>
void runWriter(Map& map, unsigned round, unsigned count, OnStep onStep) {
    for (unsigned i = 0; count == 0 || i < count; ++i) {
        const std::string key = writerKey(round, i);
        map.put({key, writerValue(key, 0)});
        onStep(i);
        if (writerRewrites(i)) {
            const std::string old = writerKey(round, i / 2);
            map.put({old, writerValue(old, 1)});
        }
        if (writerErases(i)) map.erase(writerKey(round, i - 3));
    }
}

}  // namespace DurolithTest
