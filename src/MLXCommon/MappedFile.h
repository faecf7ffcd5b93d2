#pragma once
// A whole file mapped read-only for as long as the object lives. An empty
// file maps nothing (data() is null). Shared ownership lets arrays viewing
// the bytes keep the mapping alive.
//
//   auto file = std::make_shared<const MLXCommon::MappedFile>(path);
//   std::string_view bytes = file->bytes();

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace MLXCommon {

class MappedFile {
public:
    enum class Access {
        normal,
        random,  // scattered reads: no read-ahead around each one
    };

    // Throws std::system_error "cannot open <path>", "cannot read <path>"
    // (also for anything but a regular file) or "cannot map <path>".
    explicit MappedFile(const std::filesystem::path& path, Access access = Access::normal);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return static_cast<const char*>(address_); }
    std::size_t size() const { return size_; }
    std::string_view bytes() const { return {data(), size_}; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace MLXCommon
