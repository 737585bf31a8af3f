// The fake site as a program of its own, for the end-to-end scenarios that run the real
// quilby-sync against it.
//
//   e2e_fake_site <answers-dir> <log-dir> <port-file>
//
// Answers: the file <answers-dir>/<METHOD><path> (for example answers/POST/api/v1/ledger/upload)
// holds the status code on its first line and the body after it, sent byte for byte (as JSON
// when it starts with "{" or "["). The file is read on every request, so a scenario changes an
// answer by replacing the file; routes are picked up while the site runs. Anything else: 404.
// Log: every request, answered or not, as <log-dir>/NNNN.head ("METHOD target", then one
// "Name: value" line per header) and NNNN.body (the body's bytes); the body is written first
// and each file appears whole, so a reader that sees a head can read its body.
// Once listening it writes its base address into <port-file>; it runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "support/fake_site.h"

namespace fs = std::filesystem;
using quilby::test::FakeResponse;
using quilby::test::FakeSite;
using quilby::test::SiteRequest;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written under a temporary name and renamed, so readers never see half a file.
void put(const fs::path& path, const std::string& bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(tmp, path);
}

FakeResponse answer_from(const fs::path& file) {
    std::string text = slurp(file);
    auto eol = text.find('\n');
    std::string first = text.substr(0, eol);
    std::string body = eol == std::string::npos ? std::string() : text.substr(eol + 1);
    int status = 500;
    try {
        status = std::stoi(first);
    } catch (...) {
        return FakeResponse{.status = 500, .body = "bad answer file " + file.string()};
    }
    if (!body.empty() && (body.front() == '{' || body.front() == '['))
        return FakeResponse::json(std::move(body), status);
    return FakeResponse{.status = status, .body = std::move(body)};
}

// Registers a handler for every answer file not seen before.
void pick_up_routes(FakeSite& site, const fs::path& answers, std::set<std::string>& known) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(answers, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() == ".tmp") continue;
        auto rel = it->path().lexically_relative(answers).generic_string();
        if (!known.insert(rel).second) continue;
        auto slash = rel.find('/');
        if (slash == std::string::npos) continue;
        fs::path file = it->path();
        site.handle(rel.substr(0, slash), rel.substr(slash), [file](const SiteRequest&) { return answer_from(file); });
    }
}

void log_request(const fs::path& log, std::size_t index, const SiteRequest& request) {
    char name[16];
    std::snprintf(name, sizeof name, "%04zu", index);
    std::ostringstream head;
    head << request.method << ' ' << request.target << '\n';
    for (const auto& [key, value] : request.headers) head << key << ": " << value << '\n';
    put(log / (std::string(name) + ".body"), request.body);
    put(log / (std::string(name) + ".head"), head.str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <answers-dir> <log-dir> <port-file>\n", argv[0]);
        return 2;
    }
    const fs::path answers = argv[1], log = argv[2], port_file = argv[3];
    fs::create_directories(answers);
    fs::create_directories(log);

    // Blocked before the server's threads start, so only sigtimedwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    FakeSite site;
    std::set<std::string> known;
    pick_up_routes(site, answers, known);
    put(port_file, site.base_url() + "\n");

    std::size_t logged = 0;
    const timespec tick{0, 20'000'000};
    while (sigtimedwait(&stop, nullptr, &tick) < 0) {
        pick_up_routes(site, answers, known);
        auto requests = site.requests();
        for (; logged < requests.size(); ++logged) log_request(log, logged, requests[logged]);
    }
    auto requests = site.requests();
    for (; logged < requests.size(); ++logged) log_request(log, logged, requests[logged]);
    return 0;
}
