#include "live/server.h"

#include <arpa/inet.h>

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "live/assets.h"
#include "live/metrics.h"

namespace ff::live {
namespace {

// The page's own files only: no script, style, font or frame from anywhere else, no inline
// script, nothing sent anywhere but back here.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Requests other than the event streams: a few at a time are plenty for a station's page.
constexpr std::size_t kOtherRequestThreads = 8;

bool IsNumericAddress(const std::string& address) {
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 || inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

}  // namespace

struct Server::Impl {
    Impl(const Board& b, ServerOptions o) : board(b), options(std::move(o)) {}

    void Route();
    void HandleEvents(httplib::Response& res);
    // Ends serving without waiting for the threads; any thread may call it.
    void EndServing() {
        stopping = true;
        board.Wake();
        http.stop();
    }

    const Board& board;
    ServerOptions options;
    httplib::Server http;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> event_clients{0};
    int bound_port = 0;
    std::thread listener;
    std::thread cancel_watch;
};

void Server::Impl::Route() {
    const std::size_t threads = options.max_event_clients + kOtherRequestThreads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});
    // Quick restarts may take the port back from connections still closing; a second program on
    // the same port may not (the library's default would share it).
    http.set_socket_options([](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // No request here carries a body.
    http.set_payload_max_length(1024);
    http.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(options.write_timeout));
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("only GET and HEAD are answered here\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    });
    http.Get("/events", [this](const httplib::Request&, httplib::Response& res) { HandleEvents(res); });
    http.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(*board.StatusJson(), "application/json; charset=utf-8");
    });
    http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(board.Metrics(), kMetricsContentType);
    });
    http.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        if (const auto asset = FindAsset(req.path)) {
            res.set_content(asset->body.data(), asset->body.size(), std::string(asset->content_type).c_str());
            return;
        }
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
    });
}

// Each stream holds only the newest state: a client that reads slowly skips the states it
// missed, and one that stops reading is dropped after the write time-out. Nothing is queued
// for it, so a device never waits for it.
void Server::Impl::HandleEvents(httplib::Response& res) {
    if (event_clients.fetch_add(1) >= options.max_event_clients) {
        event_clients.fetch_sub(1);
        res.status = 503;
        res.set_header("Retry-After", "10");
        res.set_content("too many live pages open on this station\n", "text/plain; charset=utf-8");
        return;
    }
    auto seen = std::make_shared<std::optional<std::uint64_t>>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](std::size_t, httplib::DataSink& sink) {
            std::string event;
            if (!*seen) {
                event = "retry: 1000\n\n";  // a restarted program is found again within a second
            } else {
                std::uint64_t version = **seen;
                if (!board.WaitForChange(version, options.keep_alive, stopping)) {
                    if (stopping) {
                        sink.done();
                        return true;
                    }
                    event = ": keep-alive\n\n";
                    return sink.write(event.data(), event.size());
                }
            }
            std::uint64_t version = 0;
            const auto status = board.StatusJson(&version);
            *seen = version;
            event += "data: " + *status + "\n\n";
            return sink.write(event.data(), event.size());
        },
        [this](bool) { event_clients.fetch_sub(1); });
}

Server::Server(const Board& board, ServerOptions options)
    : impl_(std::make_unique<Impl>(board, std::move(options))) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string& error) {
    Impl& s = *impl_;
    if (!IsNumericAddress(s.options.address)) {
        error = "not a numeric IPv4 or IPv6 address: " + s.options.address;
        return false;
    }
    s.Route();
    if (s.options.port == 0) {
        s.bound_port = s.http.bind_to_any_port(s.options.address);
    } else if (s.http.bind_to_port(s.options.address, s.options.port)) {
        s.bound_port = s.options.port;
    }
    if (s.bound_port <= 0) {
        error = "cannot listen on " + s.options.address + " port " + std::to_string(s.options.port) + ": " +
                std::strerror(errno);
        return false;
    }
    s.listener = std::thread([&s] { s.http.listen_after_bind(); });
    // A stop that came before the listener runs would find nothing to stop and leave it running.
    while (!s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void Server::StopWith(CancelToken& token) {
    Impl& s = *impl_;
    s.cancel_watch = std::thread([&s, &token] {
        while (!s.stopping && token.WaitFor(100)) {
        }
        s.EndServing();
    });
}

void Server::Stop() {
    Impl& s = *impl_;
    s.EndServing();
    if (s.listener.joinable()) s.listener.join();
    if (s.cancel_watch.joinable()) s.cancel_watch.join();
}

int Server::port() const { return impl_->bound_port; }
std::size_t Server::EventClients() const { return impl_->event_clients; }

bool ParseServeAddress(const std::string& text, std::string& address, int& port, std::string& error) {
    std::string port_text = text;
    address = "127.0.0.1";
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            error = "expected [ADDRESS]:PORT: " + text;
            return false;
        }
        address = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else if (const auto colon = text.find(':'); colon != std::string::npos) {
        if (text.find(':', colon + 1) != std::string::npos) {
            error = "write an IPv6 address in brackets, [ADDRESS]:PORT: " + text;
            return false;
        }
        address = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos || std::stoi(port_text) > 65535) {
        error = "not a port number (0 to 65535): " + port_text;
        return false;
    }
    if (!IsNumericAddress(address)) {
        error = "not a numeric IPv4 or IPv6 address: " + address;
        return false;
    }
    port = std::stoi(port_text);
    return true;
}

}  // namespace ff::live
