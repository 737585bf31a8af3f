// Opens addresses in the user's default browser through xdg-open.
#pragma once

#include <expected>
#include <string>

#include "platform/app_handle.h"

namespace quilby {

class XdgOpener : public BrowserOpener {
public:
    // program: the opener to run, looked up on PATH when it has no "/".
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

    // Starts `program url` without a shell and without waiting for it; fails only when the
    // program cannot be started.
    std::expected<void, std::string> open_url(const std::string& url) override;

private:
    std::string program_;
};

}  // namespace quilby
