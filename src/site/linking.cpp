/*
 * Links this computer to a site account on a background thread, in one of two flows, then stores
 * the key it receives. start_link marks the shared state as linking and starts link_computer,
 * which copies the current timings. It then runs the code flow, which polls the token endpoint
 * until the typed code is confirmed, or the browser flow, which waits on a loopback listener for
 * the site's redirect. Both flows make a fresh proof key pair and end in a token request;
 * record_outcome then writes the answer to the key store and settings. The link_cancel flag and
 * the time limits stop either loop.
 */
#include "site/linking.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "core/json_write.h"
#include "platform/app_windows.h"
#include "site/key_store.h"
#include "site/loopback.h"
#include "site/pkce.h"
#include "sync/status.h"
#include "sync/upload.h"

namespace quilby::site {

namespace {

using Outcome = std::expected<Linked, std::string>;

// Guards timings_now, which set_link_timings writes and each link attempt copies once at its
// start.
std::mutex timings_mutex;
LinkTimings timings_now;

// POST of a compact JSON body, keys already in byte order, with a fresh agent.
std::expected<Answer, RequestError> post_json(const std::string& path, const json::Ordered& body) {
    // A new agent on each call picks up the current time-outs.
    Request request;
    request.method = "POST";
    request.url = site_base_url() + path;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::compact(body);
    return site_agent().send(request);
}

// A token request that got its answer ends the attempt with a Linked or a message.
Outcome token_outcome(const std::expected<Answer, RequestError>& sent) {
    // No answer or an error status gives the message from request_error_message; a success whose
    // body is not a Linked gives the unreadable-answer message.
    if (!sent) return std::unexpected(request_error_message(sent.error()));
    auto linked = read_linked(*sent);
    if (!linked) return std::unexpected(unreadable_answer_message());
    return linked;
}

// The network hands us verify_url; only web addresses go to the browser opener.
bool is_web_address(std::string_view url) {
    auto starts_with_nocase = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return starts_with_nocase("http://") || starts_with_nocase("https://");
}

Outcome code_flow(AppHandle& app, const Shared& shared, const std::string& device, const LinkTimings& t) {
    // The challenge goes with the start request and the verifier only with the token requests.
    const ProofKeyPair keys = make_proof_key_pair();
    const auto started = post_json("/api/v1/link/start", {{"challenge", keys.challenge}, {"name", device}});
    if (!started) return std::unexpected(request_error_message(started.error()));
    auto code = read_answer(*started, code_start_record());
    if (!code) return std::unexpected(unreadable_answer_message());

    {
        // The code is written to the state and sent out in a status event so the window can show
        // it while the user types it on the site.
        auto state = shared.app_state->lock();
        state->link_code = code->user_code;
    }
    emit_status(app, *shared.app_state);
    if (is_web_address(code->verify_url)) app.open_url_no_wait(code->verify_url);

    // The time limit counts from here, after the verify page was opened, not from the start
    // request.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (shared.link_cancel->load()) return std::unexpected("Linking was cancelled.");
        // Cancel and time are checked before each sleep, so a cancel is seen after at most one
        // poll interval plus one request.
        if (std::chrono::steady_clock::now() - start > t.code_limit) {
            return std::unexpected("The code ran out of time. Try again.");
        }
        std::this_thread::sleep_for(t.poll_interval);
        const auto polled =
            post_json("/api/v1/link/token", {{"user_code", code->user_code}, {"verifier", keys.verifier}});
        // A failed poll, any status of 400 or above included, ends the attempt at once without a
        // retry.
        if (!polled) return std::unexpected(request_error_message(polled.error()));
        if (polled->status == 202) continue;  // the user has not finished on the site yet
        return token_outcome(polled);
    }
}

Outcome browser_flow(AppHandle& app, const Shared& shared, const std::string& device, const LinkTimings& t) {
    // The listener opens before the link page address is built, because that address carries its
    // port.
    auto listener = Listener::open();
    if (!listener) return std::unexpected(listener.error());
    const ProofKeyPair keys = make_proof_key_pair();
    // The site must echo state back in /done; wait_for_done answers any visit without it with 404
    // and keeps waiting.
    const std::string state = random_url_safe_text(24);
    const std::string url = link_page_url(site_base_url(), keys.challenge, listener->port(), state, device);
    // Unlike the code flow, this flow checks the opener's result, since without a browser it
    // cannot go on.
    if (!app.open_url(url)) return std::unexpected("Could not open your browser. Use Link with a code instead.");

    const auto start = std::chrono::steady_clock::now();
    // start is taken after the browser opened, so browser_limit counts from the link page.
    auto visit = wait_for_done(*listener, state, *shared.link_cancel, start, t);
    if (!visit) return std::unexpected(visit.error());
    // The browser already has its page; the connection stays open until the key is traded.
    return token_outcome(post_json("/api/v1/link/token", {{"code", visit->code}, {"verifier", keys.verifier}}));
}

// Records the outcome and saves the settings, under the lock.
void record_outcome(AppState& state, const Outcome& outcome) {
    // Every outcome clears linking and the shown code, so a new attempt can start.
    state.linking = false;
    state.link_code.reset();
    if (!outcome) {
        state.error = outcome.error();
    } else if (auto entry = upload_key_entry(); !entry) {
        state.error = entry.error();
    } else if (auto written = entry->write(outcome->token); !written) {
        state.error = "Could not save the key: " + written.error();
    } else {
        state.upload_key = outcome->token;
        state.settings.account_name = outcome->user;
        state.error.reset();
    }
    // Settings are saved on every outcome, success or failure.
    save_settings(state);
}

}  // namespace

// Both fields are required; an answer missing either one makes code_flow fail with the
// unreadable-answer message.
const json::Record<CodeStart>& code_start_record() {
    static const json::Record<CodeStart> record{
        "CodeStart",
        {json::field("user_code", json::Presence::Required, &CodeStart::user_code, json::as_string),
         json::field("verify_url", json::Presence::Required, &CodeStart::verify_url, json::as_string)}};
    return record;
}

// token and user are required; name may be absent.
const json::Record<Linked>& linked_record() {
    static const json::Record<Linked> record{
        "Linked",
        {json::field("token", json::Presence::Required, &Linked::token, json::as_string),
         json::field("user", json::Presence::Required, &Linked::user, json::as_string),
         json::field("name", json::Presence::Defaulted, &Linked::name, json::as_string)}};
    return record;
}

std::expected<Linked, std::string> read_linked(const Answer& answer) { return read_answer(answer, linked_record()); }

LinkTimings link_timings() {
    std::lock_guard lock(timings_mutex);
    return timings_now;
}

void set_link_timings(const LinkTimings& timings) {
    std::lock_guard lock(timings_mutex);
    timings_now = timings;
}

// Runs on the thread start_link creates; the state lock is held only while the outcome is written,
// not during the network flows.
void link_computer(AppHandle& app, const Shared& shared, bool with_code, const std::string& device) {
    const LinkTimings t = link_timings();
    const Outcome outcome = with_code ? code_flow(app, shared, device, t) : browser_flow(app, shared, device, t);
    {
        auto state = shared.app_state->lock();
        record_outcome(*state, outcome);
    }
    show_main_window(app);
    emit_status(app, *shared.app_state);
    // Saved files are uploaded next, from this same thread.
    upload_saved_files(app, shared, true, false);
}

void start_link(AppHandle& app, const Shared& shared, bool with_code) {
    std::string device;
    {
        auto state = shared.app_state->lock();
        // The check and the set happen under one lock, so two quick clicks start only one attempt.
        if (state->linking) return;
        state->linking = true;
        state->link_code.reset();
        state->error.reset();
        // The chosen name is written back into the settings before the thread starts.
        device = device_name(state->settings.device);
        state->settings.device = device;
    }
    // Cleared before the thread starts so a cancel from an earlier attempt does not stop this one.
    shared.link_cancel->store(false);
    emit_status(app, *shared.app_state);
    try {
        // app is captured by reference, so the AppHandle must outlive the thread; shared and
        // device are copied into it.
        std::thread([&app, shared, with_code, device] { link_computer(app, shared, with_code, device); }).detach();
    } catch (const std::system_error& e) {
        // Without its thread the attempt would stay "linking" for the rest of the run.
        {
            auto state = shared.app_state->lock();
            record_outcome(*state, std::unexpected("Linking failed: " + std::string(e.what())));
        }
        emit_status(app, *shared.app_state);
    }
}

}  // namespace quilby::site
