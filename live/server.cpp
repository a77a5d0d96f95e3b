#include "live/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "live/assets.h"
#include "live/host_check.h"
#include "live/metrics.h"

namespace ff::live {
namespace {

using Clock = std::chrono::steady_clock;

// The page's own files only: no script, style, font or frame from anywhere else, no inline
// script, nothing sent anywhere but back here.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Each thread serves its share of the connections without ever waiting on a client; two keep
// the page answering while one asks the record store for /metrics.
constexpr unsigned kServingThreads = 2;
// Open files kept for the devices, the record store and the journal, whatever the connections.
constexpr rlim_t kFilesKeptForTheStation = 128;
constexpr std::size_t kEventBlock = 4 * 1024;
constexpr std::size_t kLibraryMessageBytes = 512;

bool IsNumericAddress(const std::string& address) {
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 || inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

unsigned WholeSeconds(std::chrono::milliseconds time) {
    return static_cast<unsigned>(std::max<std::int64_t>(1, (time.count() + 999) / 1000));
}

// The numeric address a connection was accepted on; an IPv4 client of a dual-stack socket as
// IPv4.
std::string LocalAddressOf(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
    } else if (local.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &a, text, sizeof text);
        }
    }
    return text;
}

// What a connection may still take, as the watch sees it.
struct Tracked {
    int fd = -1;
    std::optional<Clock::time_point> deadline;  // none while it streams events
    bool cut = false;
};

}  // namespace

struct Server::Impl {
    // One event stream: the newest state only, handed over piece by piece as the client takes it.
    struct EventStream {
        Impl* server = nullptr;
        MHD_Connection* connection = nullptr;
        std::optional<std::uint64_t> sent_version;
        std::string pending;  // the event being handed over
        std::size_t offset = 0;
        bool suspended = false;       // guarded by streams_mutex
        bool keep_alive_due = false;  // guarded by streams_mutex
    };

    Impl(const Board& b, ServerOptions o)
        : board(b), options(std::move(o)), hosts(WithOwnNames(options.host_names)) {}

    static std::vector<std::string> WithOwnNames(std::vector<std::string> names) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.emplace_back(host);
        return names;
    }

    // The library's callbacks: each catches everything, as an exception must not cross C.
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload_data, std::size_t* upload_data_size,
                                void** request_context);
    static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                             MHD_ConnectionNotificationCode code);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** request_context,
                            MHD_RequestTerminationCode code);
    static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* connection);
    static void OnLibraryMessage(void* cls, const char* format, va_list arguments);
    static ssize_t ReadEvents(void* cls, std::uint64_t position, char* buffer, std::size_t max);
    static void EndEvents(void* cls);

    // A request not to be served (a name not the station's, a method not answered), answered.
    std::optional<MHD_Result> Refusal(MHD_Connection* connection, bool readable);
    MHD_Result Answer(MHD_Connection* connection, const std::string& url);
    MHD_Result StartEvents(MHD_Connection* connection);
    void SetDeadline(MHD_Connection* connection, std::optional<Clock::time_point> deadline, bool earlier_only);
    void WatchDeadlines();
    void PumpEvents();
    void ResumeEveryStream(bool keep_alive_due);
    void EndServing();

    const Board& board;
    ServerOptions options;
    HostCheck hosts;
    MHD_Daemon* daemon = nullptr;
    int bound_port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> event_clients{0};
    std::mutex stop_mutex;  // makes EndServing run once, whichever thread calls it

    std::mutex connections_mutex;  // guards connections
    std::condition_variable watch_wake;
    std::map<MHD_Connection*, Tracked> connections;

    std::mutex streams_mutex;  // guards streams and their suspended and keep_alive_due
    std::set<EventStream*> streams;

    std::mutex message_mutex;  // guards last_message
    std::string last_message;

    std::thread watch;
    std::thread pump;
    std::thread cancel_watch;
};

namespace {

MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;  // no memory: the connection is closed
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Text(MHD_Connection* connection, unsigned status, std::string_view body, const char* type,
                std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value);
    return Queue(connection, status, response);
}

// Built into the program and never freed, so handed over without a copy.
MHD_Result StaticBody(MHD_Connection* connection, const Asset& asset) {
    MHD_Response* response = MHD_create_response_from_buffer(
        asset.body.size(), const_cast<char*>(asset.body.data()), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", std::string(asset.content_type).c_str());
    return Queue(connection, 200, response);
}

// Marks a request whose headers were looked at, for the library's further calls.
int g_headers_read;

}  // namespace

MHD_Result Server::Impl::OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                   const char*, const char*, std::size_t* upload_data_size,
                                   void** request_context) {
    auto& s = *static_cast<Impl*>(cls);
    try {
        const std::string_view verb = method;
        const bool readable = verb == "GET" || verb == "HEAD";
        if (*request_context == nullptr) {
            *request_context = &g_headers_read;
            // Refused at once: the connection is closed after, whatever the client sends on.
            if (const auto refusal = s.Refusal(connection, readable)) return *refusal;
            // Answered once the library has seen the request to its end: only then does it keep
            // the connection for the next one (a pipelined request included).
            return MHD_YES;
        }
        if (*upload_data_size != 0) {
            *upload_data_size = 0;  // a body nobody asked for is read (within the deadline) and dropped
            return MHD_YES;
        }
        return s.Answer(connection, url);
    } catch (...) {
        return MHD_NO;  // the library closes this connection; the others go on
    }
}

std::optional<MHD_Result> Server::Impl::Refusal(MHD_Connection* connection, bool readable) {
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (host != nullptr) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr || !hosts.Allows(host, LocalAddressOf(info->connect_fd))) {
            return Text(connection, 421, "this station does not answer to that name\n", kPlainText);
        }
    }
    if (!readable) {
        return Text(connection, 405, "only GET and HEAD are answered here\n", kPlainText, {{"Allow", "GET, HEAD"}});
    }
    return std::nullopt;
}

MHD_Result Server::Impl::Answer(MHD_Connection* connection, const std::string& url) {
    if (url == "/events") return StartEvents(connection);
    if (url == "/api/status") {
        return Text(connection, 200, *board.StatusJson(), "application/json; charset=utf-8");
    }
    if (url == "/metrics") return Text(connection, 200, board.Metrics(), kMetricsContentType);
    if (const auto asset = FindAsset(url)) return StaticBody(connection, *asset);
    return Text(connection, 404, "not found\n", kPlainText);
}

MHD_Result Server::Impl::StartEvents(MHD_Connection* connection) {
    if (event_clients.fetch_add(1) >= options.max_event_clients) {
        event_clients.fetch_sub(1);
        return Text(connection, 503, "too many live pages open on this station\n", kPlainText,
                    {{"Retry-After", "10"}});
    }
    auto stream = std::make_unique<EventStream>();
    stream->server = this;
    stream->connection = connection;
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kEventBlock, &ReadEvents, stream.get(), &EndEvents);
    if (response == nullptr) {
        event_clients.fetch_sub(1);
        return MHD_NO;
    }
    {
        std::lock_guard lock(streams_mutex);
        streams.insert(stream.release());  // ended by EndEvents, when the library lets go of the answer
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    // A stream lives as long as its client takes what it is sent, with no deadline; one that
    // takes nothing for the write time-out is closed.
    SetDeadline(connection, std::nullopt, false);
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, WholeSeconds(options.write_timeout));
    return Queue(connection, 200, response);
}

// Called when the client has taken everything handed over before; the newest state only, a
// keep-alive event, or nothing for now (the stream waits for the next change).
ssize_t Server::Impl::ReadEvents(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto& stream = *static_cast<EventStream*>(cls);
    Impl& s = *stream.server;
    try {
        if (stream.offset >= stream.pending.size()) {
            std::lock_guard lock(s.streams_mutex);
            if (s.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
            std::uint64_t version = 0;
            const auto status = s.board.StatusJson(&version);
            std::string event;
            if (!stream.sent_version) {
                event = "retry: 1000\n\n";  // a restarted program is found again within a second
            } else if (*stream.sent_version == version) {
                if (!stream.keep_alive_due) {
                    MHD_suspend_connection(stream.connection);
                    stream.suspended = true;
                    return 0;
                }
                event = "event: alive\ndata: 1\n\n";
            }
            stream.keep_alive_due = false;
            if (!stream.sent_version || *stream.sent_version != version) {
                event += "data: " + *status + "\n\n";
                stream.sent_version = version;
            }
            stream.pending = std::move(event);
            stream.offset = 0;
        }
        const std::size_t n = std::min(max, stream.pending.size() - stream.offset);
        std::memcpy(buffer, stream.pending.data() + stream.offset, n);
        stream.offset += n;
        return static_cast<ssize_t>(n);
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void Server::Impl::EndEvents(void* cls) {
    auto* stream = static_cast<EventStream*>(cls);
    Impl& s = *stream->server;
    {
        std::lock_guard lock(s.streams_mutex);
        s.streams.erase(stream);
    }
    delete stream;
    s.event_clients.fetch_sub(1);
}

void Server::Impl::OnConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& s = *static_cast<Impl*>(cls);
    std::lock_guard lock(s.connections_mutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        // Before the library closes the socket: the watch never cuts a number reused since.
        s.connections.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    try {
        s.connections[connection] = {info != nullptr ? info->connect_fd : -1,
                                     Clock::now() + s.options.request_deadline, false};
    } catch (...) {
        // Without memory for its entry the connection has only the idle time-out.
    }
}

// The next request on a kept connection may wait the idle time, and then has its own deadline.
void Server::Impl::OnCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    auto& s = *static_cast<Impl*>(cls);
    s.SetDeadline(connection, Clock::now() + s.options.idle_timeout + s.options.request_deadline, false);
}

void* Server::Impl::OnRequestLine(void* cls, const char*, MHD_Connection* connection) {
    auto& s = *static_cast<Impl*>(cls);
    s.SetDeadline(connection, Clock::now() + s.options.request_deadline, true);
    return nullptr;
}

void Server::Impl::OnLibraryMessage(void* cls, const char* format, va_list arguments) {
    auto& s = *static_cast<Impl*>(cls);
    char text[kLibraryMessageBytes];
    std::vsnprintf(text, sizeof text, format, arguments);
    try {
        std::lock_guard lock(s.message_mutex);
        s.last_message = text;
        while (!s.last_message.empty() && (s.last_message.back() == '\n' || s.last_message.back() == ' ')) {
            s.last_message.pop_back();
        }
    } catch (...) {
    }
}

void Server::Impl::SetDeadline(MHD_Connection* connection, std::optional<Clock::time_point> deadline,
                               bool earlier_only) {
    std::lock_guard lock(connections_mutex);
    const auto it = connections.find(connection);
    if (it == connections.end()) return;
    if (earlier_only && it->second.deadline && deadline && *it->second.deadline < *deadline) return;
    it->second.deadline = deadline;
}

// A client that sends its request a byte now and then, or takes its answer as slowly, loses
// the connection at its deadline: the socket is shut, and the library closes it as it would
// any connection its client ended.
void Server::Impl::WatchDeadlines() {
    std::unique_lock lock(connections_mutex);
    while (!stopping) {
        watch_wake.wait_for(lock, std::chrono::milliseconds(100));
        const auto now = Clock::now();
        for (auto& [connection, tracked] : connections) {
            if (tracked.cut || tracked.fd < 0 || !tracked.deadline || now < *tracked.deadline) continue;
            ::shutdown(tracked.fd, SHUT_RDWR);
            tracked.cut = true;
        }
    }
}

void Server::Impl::PumpEvents() {
    std::uint64_t seen = 0;
    board.StatusJson(&seen);
    while (!stopping) {
        const bool changed = board.WaitForChange(seen, options.keep_alive, stopping);
        if (stopping) break;
        ResumeEveryStream(!changed);
    }
}

void Server::Impl::ResumeEveryStream(bool keep_alive_due) {
    std::lock_guard lock(streams_mutex);
    for (EventStream* stream : streams) {
        if (keep_alive_due) stream->keep_alive_due = true;
        if (!stream->suspended) continue;
        stream->suspended = false;
        MHD_resume_connection(stream->connection);
    }
}

void Server::Impl::EndServing() {
    std::lock_guard stop_lock(stop_mutex);
    stopping = true;
    board.Wake();
    watch_wake.notify_all();
    if (pump.joinable() && pump.get_id() != std::this_thread::get_id()) pump.join();
    // The library must not be stopped with a stream suspended; none suspends once stopping is set.
    ResumeEveryStream(false);
    if (daemon != nullptr) {
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
    if (watch.joinable()) watch.join();
}

Server::Server(const Board& board, ServerOptions options)
    : impl_(std::make_unique<Impl>(board, std::move(options))) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string& error) {
    Impl& s = *impl_;
    sockaddr_storage where{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (inet_pton(AF_INET, s.options.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(s.options.port));
    } else if (inet_pton(AF_INET6, s.options.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(s.options.port));
        flags |= MHD_USE_IPv6;
    } else {
        error = "not a numeric IPv4 or IPv6 address: " + s.options.address;
        return false;
    }
    // However many connections are allowed, the devices and the records keep files to open.
    unsigned max_connections = static_cast<unsigned>(std::max<std::size_t>(s.options.max_connections, 1));
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t room = files.rlim_cur > 2 * kFilesKeptForTheStation ? files.rlim_cur - kFilesKeptForTheStation
                                                                         : files.rlim_cur / 2;
        max_connections = static_cast<unsigned>(std::min<rlim_t>(max_connections, room));
    }
    s.daemon = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(s.options.port), nullptr, nullptr, &Impl::OnRequest, &s,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where),
        MHD_OPTION_THREAD_POOL_SIZE, kServingThreads,
        MHD_OPTION_CONNECTION_LIMIT, max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(std::max<std::size_t>(s.options.max_connections_per_client, 1)),
        // A connection's memory holds the request line and headers as they come, and refuses
        // them (431, 414) once full; an answer's body is apart from it.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.options.max_header_bytes,
        MHD_OPTION_CONNECTION_TIMEOUT, WholeSeconds(s.options.idle_timeout),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &s,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &s,
        MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnRequestLine, &s,
        MHD_OPTION_EXTERNAL_LOGGER, &Impl::OnLibraryMessage, &s,
        MHD_OPTION_END);
    if (s.daemon == nullptr) {
        const int code = errno;
        std::lock_guard lock(s.message_mutex);
        error = "cannot listen on " + s.options.address + " port " + std::to_string(s.options.port) + ": " +
                (s.last_message.empty() ? std::string(std::strerror(code)) : s.last_message);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    s.bound_port = info != nullptr ? info->port : s.options.port;
    s.watch = std::thread([&s] { s.WatchDeadlines(); });
    s.pump = std::thread([&s] { s.PumpEvents(); });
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
    if (s.cancel_watch.joinable()) s.cancel_watch.join();
}

int Server::port() const { return impl_->bound_port; }
std::size_t Server::EventClients() const { return impl_->event_clients; }

std::size_t Server::Connections() const {
    std::lock_guard lock(impl_->connections_mutex);
    return impl_->connections.size();
}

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
