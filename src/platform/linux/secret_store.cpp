// The upload key in the Secret Service, as a generic item that secret-tool also finds:
//   secret-tool lookup service quilby-uploader user upload-key
#include "site/key_store.h"

#include <libsecret/secret.h>

#include "core/text.h"

namespace quilby::site {

namespace {

constexpr const char* kLabel = "upload-key.quilby-uploader";
// The limit of the credential stores the key must also fit in, counted in UTF-16 bytes.
constexpr std::size_t kMaxKeyUtf16Bytes = 2560;

// Built once as a function-local static, so every call hands libsecret the same schema; the entry
// with a null name ends the attribute list, leaving exactly two attributes, service and user.
const SecretSchema* schema() {
    // The generic schema; items match by their attributes alone.
    static const SecretSchema generic = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &generic;
}

const std::string service_name(kKeyService);
const std::string user_name(kKeyUser);

// Takes ownership of error and frees it on every path; the fallback is used when there is no error
// or it carries no message.
std::string take_message(GError* error, const char* fallback) {
    std::string message = error && error->message ? error->message : fallback;
    g_clear_error(&error);
    return message;
}

// Counts 4 bytes for a scalar above 0xFFFF (a surrogate pair) and 2 for any other. For example,
// "a€😀" gives 2 + 2 + 4 = 8, so the 2560-byte limit holds 1280 characters from the Basic
// Multilingual Plane.
std::size_t utf16_bytes(std::string_view utf8) {
    std::size_t bytes = 0;
    text::for_each_scalar(utf8, [&](char32_t c, std::size_t, std::size_t) { bytes += c > 0xFFFF ? 4 : 2; });
    return bytes;
}

}  // namespace

// Succeeds only when the Secret Service can be reached; no item is looked up here.
std::expected<UploadKeyEntry, std::string> upload_key_entry() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service)
        return std::unexpected("Could not open the system's password store: " +
                               take_message(error, "the Secret Service is not available"));
    // The simple calls below use this same shared connection.
    g_object_unref(service);
    return UploadKeyEntry{};
}

// An error is checked before a null value, since a null value with no error means only that no
// item matched. The bytes are copied with their length, and the value is released before the UTF-8
// check so that path does not keep it.
std::expected<std::string, std::string> UploadKeyEntry::read() const {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_name.c_str(),
                                                            "user", user_name.c_str(), nullptr);
    if (error) return std::unexpected(take_message(error, "cannot read the upload key"));
    if (!value) return std::unexpected(std::string("no upload key is stored"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string key(bytes, length);
    secret_value_unref(value);
    if (!text::is_valid_utf8(key)) return std::unexpected(std::string("the stored upload key is not valid UTF-8 text"));
    return key;
}

// UTF-8 is checked first because utf16_bytes walks scalars. Both checks run before the store is
// touched: 1281 such characters make 2562 bytes and are refused.
std::expected<void, std::string> UploadKeyEntry::write(std::string_view key) const {
    if (!text::is_valid_utf8(key)) return std::unexpected(std::string("the key is not valid UTF-8 text"));
    if (utf16_bytes(key) > kMaxKeyUtf16Bytes)
        return std::unexpected("the key is longer than the password store allows (" +
                               std::to_string(kMaxKeyUtf16Bytes) + " bytes as UTF-16)");
    // Storing with the same attributes replaces the secret of the item that is there.
    GError* error = nullptr;
    SecretValue* value = secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &error,
                                          "service", service_name.c_str(), "user", user_name.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) return std::unexpected(take_message(error, "cannot store the upload key"));
    return {};
}

// A false result with no error means no item matched, so a second remove reports an error.
std::expected<void, std::string> UploadKeyEntry::remove() const {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_name.c_str(), "user",
                                                  user_name.c_str(), nullptr);
    if (error) return std::unexpected(take_message(error, "cannot delete the upload key"));
    if (!removed) return std::unexpected(std::string("no upload key is stored"));
    return {};
}

}  // namespace quilby::site
