#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "link/clock.h"
#include "live/board.h"

namespace ff::live {

// What one client can make the server hold, and for how long. Every limit is per server; the
// defaults suit a station's page on a plant's network (docs/station.md).
struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port (see Server::port())
    // Names a request may give as its Host besides localhost and the address it came in on.
    std::vector<std::string> host_names;
    // A request line with its headers larger than this is refused (431) as soon as that many
    // bytes have come, whatever it would have been.
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_connections = 256;
    std::size_t max_connections_per_client = 32;  // by the client's address
    // From a request's first byte to its answer's last, event streams aside.
    std::chrono::milliseconds request_deadline{10000};
    // A connection that has sent nothing for this long, between requests, is closed.
    std::chrono::milliseconds idle_timeout{30000};
    std::size_t max_event_clients = 64;
    // An event stream whose client takes nothing for this long is dropped, and its place freed.
    std::chrono::milliseconds write_timeout{3000};
    // An `alive` event, this long after the last event, keeps idle streams (and the proxies
    // between) open and tells the page that the station still runs.
    std::chrono::milliseconds keep_alive{5000};
};

// The board over HTTP: the page and its files at /, the state as Server-Sent Events at
// /events and as JSON at /api/status, metrics at /metrics. GET and HEAD only, and only to the
// names of ServerOptions::host_names. Nothing a client sends or fails to read can end the
// program or hold up a device.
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
    // Connections open now, event streams included.
    std::size_t Connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "[ADDR:]PORT" as --serve takes it: loopback when no address is given. False, with the
// reason, for anything else.
bool ParseServeAddress(const std::string& text, std::string& address, int& port, std::string& error);

}  // namespace ff::live
