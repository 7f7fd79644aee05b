#include "secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vondik {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (n > 0) sodium_memzero(p, n);
}

SecretString::SecretString(std::string_view text) { append(text); }

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        clear();
        append(other.view());
    }
    return *this;
}

SecretString::SecretString(SecretString&& other) noexcept
        : data_(std::move(other.data_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretString SecretString::take(std::string& text) {
    SecretString secret(text);
    secure_wipe(text.data(), text.size());
    text.clear();
    return secret;
}

void SecretString::append(std::string_view text) {
    if (text.empty()) return;
    if (size_ + text.size() > capacity_) {
        const std::size_t capacity = std::max({size_ + text.size(), capacity_ * 2, std::size_t{32}});
        auto grown = std::make_unique<char[]>(capacity);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        secure_wipe(data_.get(), capacity_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    std::memcpy(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
}

void SecretString::pop_back() noexcept {
    if (size_ == 0) return;
    --size_;
    data_[size_] = 0;
}

void SecretString::clear() noexcept {
    secure_wipe(data_.get(), capacity_);
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace vondik
