// The live server over real sockets: what it answers, its event streams, its limits, and how it
// stops, over plain sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "live/board.h"
#include "live/server.h"
#include "tests/live/http_client.h"

namespace ff::live {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Polls `done` every 10 ms for up to `limit`; the limit is generous, only a fault reaches it.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string EventsRequest() { return "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"; }

class ServerTest : public testing::Test {
protected:
    void SetUp() override { Start({}); }
    void Start(ServerOptions options) {
        server.reset();
        options.port = 0;
        server = std::make_unique<Server>(board, options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }

    Board board{StationFacts{"1.2.3", "en", "line-1", ""}};
    std::unique_ptr<Server> server;
    std::optional<Answer> Get(const std::string& path) { return testing_support::Get(server->port(), path); }
    std::optional<Answer> Ask(const std::string& method, const std::string& path, const std::string& body = "") {
        return testing_support::Ask(server->port(), method, path, "127.0.0.1", "", body);
    }
};

TEST_F(ServerTest, ServesThePageWithAPolicyThatForbidsInlineScript) {
    const auto page = Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    const std::string policy = page->header("content-security-policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page->header("x-content-type-options"), "nosniff");
    // The script is a file of its own; the page loads nothing from anywhere else.
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    EXPECT_EQ(page->body.find("http"), std::string::npos);
    for (const char* path : {"/app.js", "/style.css"}) {
        const auto asset = Get(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->status, 200) << path;
        EXPECT_GT(asset->body.size(), 500u) << path;
    }
    EXPECT_EQ(Get("/app.js")->body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(Get("/nothing-here")->status, 404);
}

TEST_F(ServerTest, AnswersOnlyGetAndHead) {
    const auto head = Ask("HEAD", "/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    const std::vector<std::pair<std::string, std::string>> others = {
        {"POST", "/"}, {"PUT", "/api/status"}, {"DELETE", "/metrics"}, {"PATCH", "/"}, {"OPTIONS", "/events"}};
    for (const auto& [method, path] : others) {
        const auto answer = Ask(method, path, method == "DELETE" || method == "OPTIONS" ? "" : "x");
        ASSERT_TRUE(answer) << method;
        EXPECT_EQ(answer->status, 405);
        EXPECT_EQ(answer->header("allow"), "GET, HEAD");
    }
}

TEST_F(ServerTest, StatusAndMetricsShowTheBoard) {
    board.Identifying("1-1", "1000001");
    board.Finished("1-1", {Result::Failed, "write", "Прибор заблокирован", "", 0.5});
    const auto status = Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header("content-type"), "application/json; charset=utf-8");
    const auto json = nlohmann::json::parse(status->body);
    EXPECT_EQ(json["tiles"][0]["reason"], "Прибор заблокирован");
    const auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics->body.find("flashfeeder_writes_total{result=\"failed\",stage=\"write\"} 1"), std::string::npos);
}

TEST_F(ServerTest, EventStreamSendsTheStateThenEachChange) {
    RawClient stream(server->port());
    ASSERT_TRUE(stream.Send(EventsRequest()));
    ASSERT_TRUE(stream.ReadUntil("\"tiles\":[]"));
    EXPECT_NE(stream.received().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream.received().find("retry: 1000"), std::string::npos);
    board.Identifying("2-7", "42");
    ASSERT_TRUE(stream.ReadUntil("\"port\":\"2-7\""));
    board.Finished("2-7", {Result::Confirmed, "confirm", "", "V2", 3});
    EXPECT_TRUE(stream.ReadUntil("\"state\":\"confirmed\""));
}

TEST_F(ServerTest, SixtyFifthEventClientIsTurnedAwayAndALeavingOneMakesRoom) {
    ServerOptions options;
    options.keep_alive = 100ms;
    Start(options);
    std::vector<std::unique_ptr<RawClient>> streams;
    // From several addresses, as no one client may hold that many connections.
    std::vector<std::string> addresses;
    for (int i = 0; i < 4; ++i) addresses.push_back("127.0.1." + std::to_string(i + 1));
    for (int i = 0; i < 64; ++i) {
        streams.push_back(std::make_unique<RawClient>(server->port(), 0, addresses[i % 4].c_str()));
        ASSERT_TRUE(streams.back()->Send(EventsRequest()));
        ASSERT_TRUE(streams.back()->ReadUntil("data: ")) << "client " << i;
    }
    EXPECT_EQ(server->EventClients(), 64u);
    const auto refused = Get("/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // The rest of the server still answers.
    EXPECT_EQ(Get("/api/status")->status, 200);

    streams.front()->Close();
    ASSERT_TRUE(Eventually([&] { return server->EventClients() == 63; }));
    RawClient late(server->port(), 0, addresses[0].c_str());
    ASSERT_TRUE(late.Send(EventsRequest()));
    EXPECT_TRUE(late.ReadUntil("data: "));
}

TEST_F(ServerTest, ClientThatNeverReadsDelaysNoDeviceAndIsDropped) {
    ServerOptions options;
    options.write_timeout = 1500ms;
    Start(options);
    RawClient stuck(server->port(), 1024);
    ASSERT_TRUE(stuck.Send(EventsRequest()));
    RawClient reader(server->port());
    ASSERT_TRUE(reader.Send(EventsRequest()));
    ASSERT_TRUE(reader.ReadUntil("data: "));
    ASSERT_TRUE(Eventually([&] { return server->EventClients() == 2; }));

    bool reader_saw_last = false;
    std::thread reading([&] { reader_saw_last = reader.DrainUntil("\"serial\":\"last\"", 180000ms); });

    // Large states, many of them: far more than the socket buffers hold.
    const std::string long_reason(4000, 'x');
    for (int i = 0; i < 1000; ++i) {
        board.Finished("1-" + std::to_string(i % 8), {Result::Failed, "write", long_reason, "", 1});
    }
    board.Identifying("9-9", "last");
    // The stuck one is dropped once a write to it times out; its place is free again.
    EXPECT_TRUE(Eventually([&] {
        board.Writing("9-9", 1, 1, std::nullopt);  // something to send it
        return server->EventClients() <= 1;
    }));
    reading.join();
    // The reader was not held up by the stuck one and saw the newest state.
    EXPECT_TRUE(reader_saw_last);
    // The server closed the stuck one's connection.
    EXPECT_TRUE(stuck.ReadsEndOfStream());
}

TEST_F(ServerTest, CancelTokenStopsTheServerAndEndsItsStreams) {
    CancelToken token;
    server->StopWith(token);
    RawClient stream(server->port());
    ASSERT_TRUE(stream.Send(EventsRequest()));
    ASSERT_TRUE(stream.ReadUntil("data: "));
    token.Cancel();
    EXPECT_TRUE(stream.ReadsEndOfStream());
    EXPECT_TRUE(Eventually([&] { return !Get("/api/status"); }));
    server->Stop();  // a second stop is harmless
}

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
    int port = -1;
    EXPECT_EQ(ParseServeAddress(c.text, address, port, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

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
