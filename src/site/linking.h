// Linking this computer to the user's account on the site, by a typed code or in the browser.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/json_read.h"
#include "platform/app_handle.h"
#include "site/client.h"
#include "sync/settings.h"

namespace quilby::site {

// The answer of the link start request.
struct CodeStart {
    std::string user_code;
    std::string verify_url;
};

// The answer that hands out the upload key.
struct Linked {
    std::string token;
    std::string user;
    std::string name;  // read, not used
};

const json::Record<CodeStart>& code_start_record();
const json::Record<Linked>& linked_record();

// A success answer of a token request read as a Linked; the error is the reader's own text.
std::expected<Linked, std::string> read_linked(const Answer& answer);

// The waits and limits of a link attempt. Tests shorten them.
struct LinkTimings {
    std::chrono::milliseconds poll_interval{3'000};    // code flow: between token polls
    std::chrono::milliseconds code_limit{600'000};     // code flow: from the verify page on
    std::chrono::milliseconds accept_interval{150};    // browser flow: between looks at the listener
    std::chrono::milliseconds browser_limit{600'000};  // browser flow: from the link page on
    std::chrono::milliseconds read_timeout{5'000};     // browser flow: the one read of a connection
};

LinkTimings link_timings();
void set_link_timings(const LinkTimings& timings);

// Marks the state as linking and starts the attempt on a detached thread of its own; does
// nothing while another attempt runs. Call on the event loop; the IPC answer is null.
void start_link(AppHandle& app, const Shared& shared, bool with_code);

// The body of the linking thread: one flow, then the end block (key stored, settings saved,
// main window, "status" event, forced upload). device is the name start_link stored.
void link_computer(AppHandle& app, const Shared& shared, bool with_code, const std::string& device);

}  // namespace quilby::site
