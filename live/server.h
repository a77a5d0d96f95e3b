#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "link/clock.h"
#include "live/board.h"

namespace ff::live {

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port (see Server::port())
    std::size_t max_event_clients = 64;
    // A client that takes no event for this long is dropped, and its place freed.
    std::chrono::milliseconds write_timeout{3000};
    // A comment line keeps idle event streams (and the proxies between) open.
    std::chrono::milliseconds keep_alive{15000};
};

// The board over HTTP: the page and its files at /, the state as Server-Sent Events at
// /events and as JSON at /api/status, metrics at /metrics. GET and HEAD only.
class Server {
public:
    Server(const Board& board, ServerOptions options);
    // Stops.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving on a thread of its own; false, with the reason, when the
    // address cannot be had.
    bool Start(std::string& error);
    // Stops as soon as `token` is cancelled, as well as on Stop().
    void StopWith(CancelToken& token);
    // Ends every stream and request and returns once the server is down. Safe to call twice.
    void Stop();

    int port() const;
    std::size_t EventClients() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "[ADDR:]PORT" as --serve takes it: loopback when no address is given. False, with the
// reason, for anything else.
bool ParseServeAddress(const std::string& text, std::string& address, int& port, std::string& error);

}  // namespace ff::live
