// The live server over real sockets: what it answers, its event streams, its limits, and how it
// stops. Clients are an HTTP library's client and plain sockets for the ones that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "live/board.h"
#include "live/server.h"

namespace ff::live {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 10 ms for up to `limit`; the limit is generous, only a fault reaches it.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the time, so it is tried at least once, and a condition that
    // is already true returns without sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A client on a plain socket: sends a request and reads only when told to.
class RawClient {
public:
    RawClient(int port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect, because the window offered to the server is settled during the
        // handshake. With a small buffer, a client that does not read soon makes the server's
        // writes block.
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // Five seconds without data make recv return an error, so a silent server fails a test
        // instead of hanging it.
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is only remembered here; it shows up when Send returns false.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { Close(); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // Lets Close run twice: the destructor must not close a descriptor number that may have
        // been given to another socket in the meantime.
        fd_ = -1;
    }
    bool Send(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program. A partly sent text counts as a failure.
        return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until `marker` has arrived; false on end of stream or after the socket's time-out.
    bool ReadUntil(const std::string& marker) {
        char buffer[4096];
        // Searches everything received since the connection began, so a marker split over two
        // reads is found, and one that came earlier matches at once without reading. To wait for
        // something new, use a text that has not appeared yet.
        while (received_.find(marker) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // True once the server has closed the connection.
    bool ReadsEndOfStream() {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            // A time-out or a reset is not an orderly end, so it gives false; data still on its
            // way is read and kept first.
            if (n < 0) return false;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads on, as fast as it can and keeping only a tail, until `marker` comes (true) or the
    // stream ends or `limit` has passed (false).
    bool DrainUntil(const std::string& marker, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string window;
        // Static because a megabyte is much for a thread's stack. All clients share it, so just
        // one DrainUntil may run at a time.
        static char buffer[1 << 20];
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return false;
            // A receive time-out is no reason to give up here; the loop goes round and checks its
            // own limit again.
            if (n < 0) continue;
            window.append(buffer, static_cast<std::size_t>(n));
            if (window.find(marker) != std::string::npos) return true;
            // Keeps as many bytes as the marker is long, enough to find one that is cut between
            // two reads: with a 15-byte marker, 5000 bytes shrink to the last 15. The min stops
            // the subtraction from wrapping when the window is shorter than the marker.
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

// The empty line at the end closes the request's headers; without it the server would go on
// waiting for more.
std::string EventsRequest() { return "GET /events HTTP/1.1\r\nHost: station\r\nAccept: text/event-stream\r\n\r\n"; }

class ServerTest : public testing::Test {
protected:
    void SetUp() override { Start({}); }
    // SetUp has already started a server with default options, so a test that needs others calls
    // this again: the old server goes first, then a new one and a client for its port replace it.
    void Start(ServerOptions options) {
        server.reset();
        // Port 0 lets the system pick a free one, so tests running side by side do not collide;
        // the real number is known from port() after Start.
        options.port = 0;
        server = std::make_unique<Server>(board, options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(10, 0);
    }

    // Declared first and so destroyed last: the server works from the board and must be gone
    // before it.
    Board board{StationFacts{"1.2.3", "en", "line-1", ""}};
    std::unique_ptr<Server> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(ServerTest, ServesThePageWithAPolicyThatForbidsInlineScript) {
    const auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string policy = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    // The script is a file of its own; the page loads nothing from anywhere else.
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    // No absolute address appears in the page, so the browser is not sent to another host.
    EXPECT_EQ(page->body.find("http"), std::string::npos);
    for (const char* path : {"/app.js", "/style.css"}) {
        const auto asset = client->Get(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->status, 200) << path;
        // The size tells a real asset from an empty or stub answer.
        EXPECT_GT(asset->body.size(), 500u) << path;
    }
    // The script must not use innerHTML, since texts from the board, such as reasons and serial
    // numbers, would then be read as markup.
    EXPECT_EQ(client->Get("/app.js")->body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(client->Get("/nothing-here")->status, 404);
}

TEST_F(ServerTest, AnswersOnlyGetAndHead) {
    const auto head = client->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // Held as functions so that one loop can make the same checks for five methods, spread over
    // the page, the status, the metrics and the event stream. A 405 has to name the permitted
    // methods in Allow.
    const std::vector<std::function<httplib::Result()>> others = {
        [&] { return client->Post("/", "x", "text/plain"); },
        [&] { return client->Put("/api/status", "x", "text/plain"); },
        [&] { return client->Delete("/metrics"); },
        [&] { return client->Patch("/", "x", "text/plain"); },
        [&] { return client->Options("/events"); },
    };
    for (const auto& request : others) {
        const auto answer = request();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 405);
        EXPECT_EQ(answer->get_header_value("Allow"), "GET, HEAD");
    }
}

TEST_F(ServerTest, StatusAndMetricsShowTheBoard) {
    board.Identifying("1-1", "1000001");
    board.Finished("1-1", {Result::Failed, "write", "Прибор заблокирован", "", 0.5});
    const auto status = client->Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const auto json = nlohmann::json::parse(status->body);
    EXPECT_EQ(json["tiles"][0]["reason"], "Прибор заблокирован");
    const auto metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics->body.find("flashfeeder_writes_total{result=\"failed\",stage=\"write\"} 1"), std::string::npos);
}

// The state arrives on connecting, before any change, so a new client need not ask for it
// separately. Each change is awaited before the next is made, so the two cannot be folded into one
// state.
TEST_F(ServerTest, EventStreamSendsTheStateThenEachChange) {
    RawClient stream(server->port());
    ASSERT_TRUE(stream.Send(EventsRequest()));
    ASSERT_TRUE(stream.ReadUntil("\"tiles\":[]"));
    EXPECT_NE(stream.received().find("Content-Type: text/event-stream"), std::string::npos);
    // The event-stream field for the browser's reconnect delay, in milliseconds.
    EXPECT_NE(stream.received().find("retry: 1000"), std::string::npos);
    board.Identifying("2-7", "42");
    ASSERT_TRUE(stream.ReadUntil("\"port\":\"2-7\""));
    board.Finished("2-7", {Result::Confirmed, "confirm", "", "V2", 3});
    EXPECT_TRUE(stream.ReadUntil("\"state\":\"confirmed\""));
}

TEST_F(ServerTest, SixtyFifthEventClientIsTurnedAwayAndALeavingOneMakesRoom) {
    // A server notices that a client has gone when it writes to it. The board does not change in
    // this test, so the keep-alive is what gets written, and a short one brings the departure to
    // light quickly.
    Start(ServerOptions{.keep_alive = 100ms});
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 64; ++i) {
        streams.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(streams.back()->Send(EventsRequest()));
        // Waits for the first event, so the stream is known to be running before the next client
        // comes and before the count is compared.
        ASSERT_TRUE(streams.back()->ReadUntil("data: ")) << "client " << i;
    }
    EXPECT_EQ(server->EventClients(), 64u);
    const auto refused = client->Get("/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // The rest of the server still answers.
    EXPECT_EQ(client->Get("/api/status")->status, 200);

    streams.front()->Close();
    // The count falls some time after the close, not with it, so it is polled; the late client
    // would otherwise still find all 64 places taken.
    ASSERT_TRUE(Eventually([&] { return server->EventClients() == 63; }));
    RawClient late(server->port());
    ASSERT_TRUE(late.Send(EventsRequest()));
    EXPECT_TRUE(late.ReadUntil("data: "));
}

// One client never reads while another reads all the time. The board's changes and the second
// client must not wait for the first, whose connection ends once a write to it has been blocked
// for 1.5 s.
TEST_F(ServerTest, ClientThatNeverReadsDelaysNoDeviceAndIsDropped) {
    Start(ServerOptions{.write_timeout = 1500ms});
    RawClient stuck(server->port(), 1024);
    ASSERT_TRUE(stuck.Send(EventsRequest()));
    RawClient reader(server->port());
    ASSERT_TRUE(reader.Send(EventsRequest()));
    ASSERT_TRUE(reader.ReadUntil("data: "));
    ASSERT_TRUE(Eventually([&] { return server->EventClients() == 2; }));

    bool reader_saw_last = false;
    // From here to the join the checks are EXPECTs: an ASSERT that returned early would destroy a
    // running thread object, which ends the program. The flag is a plain bool, read after the
    // join.
    std::thread reading([&] { reader_saw_last = reader.DrainUntil("\"serial\":\"last\"", 180000ms); });

    // Large states, many of them: far more than the socket buffers hold.
    const std::string long_reason(4000, 'x');
    // The eight ports each end up with a reason of 4000 characters, so a single state is over 32
    // KB, far beyond the stuck client's small buffer.
    for (int i = 0; i < 1000; ++i) {
        board.Finished("1-" + std::to_string(i % 8), {Result::Failed, "write", long_reason, "", 1});
    }
    board.Identifying("9-9", "last");
    // The stuck one is dropped once a write to it times out; its place is free again.
    EXPECT_TRUE(Eventually([&] {
        // Every call makes a new state to push, so a write to the stuck client is under way and
        // can time out. The tile keeps its serial number, so the reader can find its marker in any
        // of these later states too.
        board.Writing("9-9", 1, 1, std::nullopt);  // something to send it
        return server->EventClients() <= 1;
    }));
    reading.join();
    // The reader was not held up by the stuck one and saw the newest state.
    EXPECT_TRUE(reader_saw_last);
    // The server closed the stuck one's connection.
    EXPECT_TRUE(stuck.ReadsEndOfStream());
}

// Cancelling the token has to do the work of Stop(): the open stream ends in an orderly way and
// new requests no longer get an answer.
TEST_F(ServerTest, CancelTokenStopsTheServerAndEndsItsStreams) {
    CancelToken token;
    server->StopWith(token);
    RawClient stream(server->port());
    ASSERT_TRUE(stream.Send(EventsRequest()));
    ASSERT_TRUE(stream.ReadUntil("data: "));
    token.Cancel();
    EXPECT_TRUE(stream.ReadsEndOfStream());
    // A result without a response converts to false, which is what the client gives once nobody
    // listens on the port.
    EXPECT_TRUE(Eventually([&] { return !client->Get("/api/status"); }));
    server->Stop();  // a second stop is harmless
}

// The first server picks a free port and the second asks for that same one. Start must return
// false and name the port in its message, so that the user can see which one is taken.
TEST(ServerStart, AddressInUseIsAnErrorNotAnException) {
    Board board{StationFacts{}};
    Server first(board, {});
    std::string error;
    ASSERT_TRUE(first.Start(error)) << error;
    ServerOptions same;
    same.port = first.port();
    Server second(board, same);
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos) << error;
}

// For a text that must be refused, `address` and `port` are placeholders that are not compared;
// what is checked is that an error message was given.
struct AddressCase {
    const char* text;
    bool ok;
    const char* address;
    int port;
};

class ServeAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ServeAddressTest, ParsesAddressAndPort) {
    const AddressCase& c = GetParam();
    std::string address, error;
    // Starts at -1, which no case expects, so the case with port 0 passes only if the parser wrote
    // the 0.
    int port = -1;
    EXPECT_EQ(ParseServeAddress(c.text, address, port, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

// A bare port means loopback. An IPv6 address needs brackets, since in ::1:80 the last colon could
// belong to either part, and after the bracket a colon must follow. Host names are refused. 65535
// is the highest port and 65536 one too many; the last text has twenty digits and does not fit 64
// bits, so an overflow must be refused and not wrap to a valid port.
INSTANTIATE_TEST_SUITE_P(Table, ServeAddressTest,
                         testing::Values(AddressCase{"8080", true, "127.0.0.1", 8080},
                                         AddressCase{"0", true, "127.0.0.1", 0},
                                         AddressCase{"0.0.0.0:9100", true, "0.0.0.0", 9100},
                                         AddressCase{"[::1]:65535", true, "::1", 65535},
                                         AddressCase{"65536", false, "", 0},
                                         AddressCase{"", false, "", 0},
                                         AddressCase{"-1", false, "", 0},
                                         AddressCase{"80x", false, "", 0},
                                         AddressCase{"::1:80", false, "", 0},
                                         AddressCase{"[::1]80", false, "", 0},
                                         AddressCase{"station.example:80", false, "", 0},
                                         AddressCase{"10.0.0.1:", false, "", 0},
                                         AddressCase{"99999999999999999999", false, "", 0}));

}  // namespace
}  // namespace ff::live
