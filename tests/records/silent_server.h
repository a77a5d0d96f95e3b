#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ff::testing_support {

// A database server that has hung: the system completes every TCP connection and takes the
// bytes sent, but the server never reads them and never answers, and it closes nothing until it
// goes away. It listens on a free port of the loopback address.
class SilentServer {
public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        accepter_ = std::thread([this] {
            while (!stop_) {
                pollfd fd{listener_, POLLIN, 0};
                if (::poll(&fd, 1, 20) <= 0) continue;
                const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) connections_.push_back(connection);  // held open, never read
            }
        });
    }
    ~SilentServer() {
        stop_ = true;
        if (accepter_.joinable()) accepter_.join();
        for (int c : connections_) ::close(c);
        if (listener_ >= 0) ::close(listener_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool ok() const { return port_ != 0; }
    // A records database URL that points here.
    std::string Url() const {
        return "postgresql://line@127.0.0.1:" + std::to_string(port_) + "/records?sslmode=disable";
    }
    // The same server the way a station is usually configured: libpq first asks for encryption.
    std::string UrlPreferringTls() const {
        return "postgresql://line@127.0.0.1:" + std::to_string(port_) + "/records";
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> connections_;  // only the accepting thread touches it until it is joined
    std::thread accepter_;
};

}  // namespace ff::testing_support
