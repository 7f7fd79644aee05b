// The fuzz targets over a generated corpus: seed messages of every kind,
// mutated (bytes flipped, inserted, dropped, cut short) and random bytes.
// A failure is an abort inside the target.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "targets.hpp"

namespace {

const std::vector<std::string> kSeeds = {
    R"({"type":"login","username":"admin","password":"p\u00e9\"\\/","cols":80,"rows":24})",
    R"({"type":"resize","cols":65535,"rows":0})",
    R"({"type":"auth","ok":true,"message":"authenticated"})",
    R"({"type":"exit","message":"terminal exited"})",
    R"({"type":"error","message":"\ud83d\ude00 \u0000 \n"})",
    R"( {"extra":[1,{"a":null}],"type":"resize","rows":1,"cols":2.0e0} )",
    R"({"type":"login","type":"login"})",
};

std::string mutate(std::string s, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 4), byte(0, 255);
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        const std::size_t at = s.empty() ? 0 : rng() % s.size();
        switch (op(rng)) {
        case 0:
            if (!s.empty()) s[at] = static_cast<char>(byte(rng));
            break;
        case 1: s.insert(at, 1, static_cast<char>(byte(rng))); break;
        case 2:
            if (!s.empty()) s.erase(at, 1);
            break;
        case 3: s.resize(at); break;
        default: s.insert(at, std::string("{[\"\\u") + static_cast<char>('0' + rng() % 10)); break;
        }
    }
    return s;
}

TEST(FuzzCorpus, ControlJsonNeverBreaks) {
    std::mt19937 rng(20261216);
    for (const auto& seed : kSeeds) {
        vondik::fuzz::control_json(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
        for (int i = 0; i < 4000; ++i) {
            const std::string input = mutate(seed, rng);
            vondik::fuzz::control_json(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        }
    }
    for (int i = 0; i < 4000; ++i) {
        std::string input(rng() % 64, '\0');
        for (auto& c : input) c = static_cast<char>(rng());
        vondik::fuzz::control_json(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
}

TEST(FuzzCorpus, PacketsNeverBreak) {
    std::mt19937 rng(7);
    for (std::size_t size : {0, 1, 2, 15, 16, 17, 100, 65535, 65536}) {
        std::vector<std::uint8_t> input(size);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        for (std::uint8_t kind : {0, 1, 2, 3, 255}) {
            if (!input.empty()) input[0] = kind;
            vondik::fuzz::packet(input.data(), input.size());
        }
    }
}

}  // namespace
