// The fuzz targets over a generated corpus: seed messages of every kind,
// mutated (bytes flipped, inserted, dropped, cut short) and random bytes.
// A failure is an abort inside the target.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// The corpus kept in the repository (fuzz/corpus/TARGET/), replayed.
std::map<std::string, std::string> corpus(const std::string& target) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VONDIK_FUZZ_CORPUS) + "/" + target)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(FuzzCorpus, KeptCorpusReplays) {
    for (const char* target : {"control_json", "packet"}) {
        const auto files = corpus(target);
        ASSERT_FALSE(files.empty()) << target;
        for (const auto& [name, data] : files) {
            SCOPED_TRACE(name);
            if (std::string(target) == "packet") {
                vondik::fuzz::packet(bytes(data), data.size());
            } else {
                vondik::fuzz::control_json(bytes(data), data.size());
            }
        }
    }
}

// The way in reaches as far as its seeds say: a seed with the right
// credentials logs in, a penalized forwarded source is refused, and every
// other seed ends (on its own, with the peer gone) with an error.
TEST(FuzzCorpus, PreLoginCorpusReplays) {
    const auto files = corpus("pre_login");
    ASSERT_GE(files.size(), 3U);
    for (const auto& [name, data] : files) {
        SCOPED_TRACE(name);
        const auto outcome = vondik::fuzz::run_pre_login(bytes(data), data.size());
        if (name == "login-ok" || name == "forwarded-many") {
            // (the second: X-Forwarded-For names a client that is not
            // penalized; its X-Real-IP, which names one, is not read)
            EXPECT_TRUE(outcome.logged_in) << outcome.error;
        } else if (name == "forwarded-penalized") {
            EXPECT_TRUE(outcome.refused) << outcome.error;
        } else if (name.find('-') != std::string::npos) {  // the seeds, not libFuzzer's finds
            EXPECT_FALSE(outcome.logged_in);
            EXPECT_FALSE(outcome.error.empty());
        }
    }
    // A wrong password and a broken frame each end with their own error.
    const auto wrong = vondik::fuzz::run_pre_login(bytes(files.at("login-wrong")), files.at("login-wrong").size());
    EXPECT_EQ(wrong.error, "authentication failed for user \"admin\"");
    EXPECT_NE(wrong.sent_later, "");  // its negative Auth
    const auto unmasked = vondik::fuzz::run_pre_login(bytes(files.at("unmasked")), files.at("unmasked").size());
    EXPECT_NE(unmasked.error.find("unmasked"), std::string::npos) << unmasked.error;
}

}  // namespace
