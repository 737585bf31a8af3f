// The upload key's entry in the system's password store (Secret Service).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quilby::site {

inline constexpr std::string_view kKeyService = "quilby-uploader";
inline constexpr std::string_view kKeyUser = "upload-key";

class UploadKeyEntry {
public:
    std::expected<std::string, std::string> read() const;
    // Creates the entry or replaces its secret.
    std::expected<void, std::string> write(std::string_view key) const;
    // Fails also when nothing is stored.
    std::expected<void, std::string> remove() const;
};

// The handle, or "Could not open the system's password store: {error}".
std::expected<UploadKeyEntry, std::string> upload_key_entry();

}  // namespace quilby::site
