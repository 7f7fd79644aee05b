#pragma once
// Secrets in memory: wiped when their owner is done with them.
//
// SecretString holds a password, an end-to-end key or a packet's worth of
// such text. Its bytes live in one buffer of its own: growing it copies them
// into a new buffer and wipes the old one, and every copy, move-from and
// destruction leaves nothing behind. Move it where it is needed; copy it
// only where two owners really need the text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondik {

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void secure_wipe(void* p, std::size_t n) noexcept;

class SecretString {
public:
    SecretString() = default;
    // Literals only implicitly: a secret in a std::string is taken with
    // take(), which wipes the string.
    SecretString(const char* text) : SecretString(std::string_view(text)) {}  // NOLINT: literals
    explicit SecretString(std::string_view text);
    SecretString(const SecretString& other) : SecretString(other.view()) {}
    SecretString& operator=(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString() { clear(); }

    // The text of `text`, whose bytes are wiped.
    [[nodiscard]] static SecretString take(std::string& text);

    void append(std::string_view text);
    void push_back(char c) { append(std::string_view(&c, 1)); }
    void pop_back() noexcept;
    // Wipes the text; the buffer is released.
    void clear() noexcept;

    [[nodiscard]] std::string_view view() const noexcept { return {data_.get(), size_}; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] char back() const noexcept { return data_[size_ - 1]; }

    // Plain comparison, for tests; credentials are compared in constant
    // time elsewhere.
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SecretString& a, const char* b) noexcept { return a.view() == b; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Bytes that hold a secret (a decrypted login packet), wiped when their
// owner goes away.
class SecretBytes {
public:
    explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes& operator=(SecretBytes&&) = delete;
    ~SecretBytes() { secure_wipe(bytes_.data(), bytes_.size()); }

    [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace vondik
