// Opens addresses in the user's default browser through xdg-open.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "platform/app_handle.h"

namespace quilby {

class XdgOpener : public BrowserOpener {
public:
    // program: the opener to run, looked up on PATH when it has no "/". verdict: how long an
    // opener that fails may take to say so.
    explicit XdgOpener(std::string program = "xdg-open", std::chrono::milliseconds verdict = std::chrono::seconds(3))
        : program_(std::move(program)), verdict_(verdict) {}

    // Starts `program url` without a shell and waits for its verdict: it fails when the
    // program cannot be started or ends with another status than 0 within the verdict time.
    // A run still going then counts as opened: some browsers keep the opener in the
    // foreground for as long as they run.
    std::expected<void, std::string> open_url(const std::string& url) override;
    // Starts it the same way and returns at once.
    void open_url_no_wait(const std::string& url) override;

private:
    std::string program_;
    std::chrono::milliseconds verdict_;
};

}  // namespace quilby
