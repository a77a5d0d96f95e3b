#pragma once
// Clients of the live server on plain sockets: one that asks as a well-behaved program does, and
// one that sends and reads only when told to, for the clients that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ff::live::testing_support {

class RawClient {
public:
    // `from`: the loopback address to connect from (127.0.0.1 to 127.255.255.254), so that
    // several clients of a test count as several client addresses.
    explicit RawClient(int port, int receive_buffer = 0, const char* from = nullptr,
                       std::chrono::milliseconds read_timeout = std::chrono::milliseconds(5000)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval timeout{static_cast<time_t>(read_timeout.count() / 1000),
                        static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    bool Send(const std::string& text) {
        return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until `marker` has arrived; false on end of stream or after the socket's time-out.
    bool ReadUntil(const std::string& marker) {
        char buffer[4096];
        while (received_.find(marker) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // True once the server has closed the connection (or reset it).
    bool ReadsEndOfStream() {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads on, as fast as it can and keeping only a tail, until `marker` comes (true) or the
    // stream ends or `limit` has passed (false).
    bool DrainUntil(const std::string& marker, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string window;
        std::string buffer(1 << 20, '\0');
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n == 0) return false;
            if (n < 0) continue;
            window.append(buffer.data(), static_cast<std::size_t>(n));
            if (window.find(marker) != std::string::npos) return true;
            window.erase(0, window.size() - std::min(window.size(), marker.size()));
        }
        return false;
    }
    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lowercase
    std::string body;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The first answer in `raw`, or nothing when it is not one.
inline std::optional<Answer> ParseAnswer(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return std::nullopt;
    Answer answer;
    answer.status = std::atoi(raw.c_str() + 9);
    std::size_t at = raw.find("\r\n") + 2;
    while (at < head_end) {
        const auto line_end = raw.find("\r\n", at);
        const std::string line = raw.substr(at, line_end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = line_end + 2;
    }
    answer.body = raw.substr(head_end + 4);
    if (const std::string length = answer.header("content-length"); !length.empty()) {
        answer.body.resize(std::min<std::size_t>(answer.body.size(), std::stoul(length)));
    }
    return answer;
}

// One request on a connection of its own, the answer read to its end; nothing when there was none.
inline std::optional<Answer> Ask(int port, const std::string& method, const std::string& path,
                                 const std::string& host = "127.0.0.1", const std::string& extra_headers = "",
                                 const std::string& body = "") {
    RawClient client(port);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
                          extra_headers;
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!client.Send(request)) return std::nullopt;
    client.ReadsEndOfStream();
    return ParseAnswer(client.received());
}

inline std::optional<Answer> Get(int port, const std::string& path) { return Ask(port, "GET", path); }

}  // namespace ff::live::testing_support
