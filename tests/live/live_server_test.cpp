// The live server over real sockets: what it answers, its event streams, its limits, and how it
// stops, over plain sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "live/board.h"
#include "live/serve_settings.h"
#include "live/server.h"
#include "tests/live/http_client.h"
#include "tests/support/case_name.h"

namespace ff::live {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Polls `done` every 10 ms for up to `limit`; the limit is generous, only a fault reaches it.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20000ms) {
    // The condition is tested before the clock, so it runs at least once and one that already
    // holds costs no sleep. With a limit of 1 ms it is usually tried twice: at once, and again
    // after the 10 ms sleep. The steady clock keeps a change of the system time from stretching or
    // cutting the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The empty line at the end completes the request. The host must be one the server takes as its
// own, or it would answer 421 instead of opening a stream.
std::string EventsRequest() { return "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"; }

// Gives each test its own board and a running server with default options. A test that needs other
// options calls Start again before it connects, as that replaces the server. The request helpers
// look up the port on each call, so they follow the replacement.
class ServerTest : public testing::Test {
protected:
    void SetUp() override { Start({}); }
    void Start(ServerOptions options) {
        // The old server is destroyed before the new one is built, so two servers never work on
        // the one board at the same time.
        server.reset();
        // Port 0 lets the system pick a free port, so tests can run side by side; server->port()
        // tells which one it was.
        options.port = 0;
        server = std::make_unique<Server>(board, options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }

    // Declared before the server, which is built on it: members are destroyed in reverse order, so
    // the board outlives the server. The text "line-1" is also what the host name test looks for
    // in refused answers.
    Board board{StationFacts{"1.2.3", "en", "line-1", ""}};
    std::unique_ptr<Server> server;
    // The qualified call is needed because the member hides the free function of the same name. An
    // empty result means that no answer came, which the cancel test uses as its sign that the
    // server is gone.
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
    // A browser refuses inline script under script-src 'self' only as long as 'unsafe-inline' is
    // absent. The search covers the whole policy, so the word may not appear for styles either.
    const std::string policy = page->header("content-security-policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page->header("x-content-type-options"), "nosniff");
    // The script is a file of its own; the page loads nothing from anywhere else.
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    // This searches the plain text of the page, so even a namespace attribute or a mention in a
    // comment that contains "http" fails it.
    EXPECT_EQ(page->body.find("http"), std::string::npos);
    for (const char* path : {"/app.js", "/style.css"}) {
        const auto asset = Get(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->status, 200) << path;
        // A floor on the size, so that an empty or stub body with status 200 does not pass.
        EXPECT_GT(asset->body.size(), 500u) << path;
    }
    // The board carries free text such as failure reasons, which innerHTML would parse as markup.
    // The word may not occur anywhere in the script, comments included.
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
        // DELETE and OPTIONS go without a body, the others with a single byte, so the refusal is
        // tried both with and without one.
        const auto answer = Ask(method, path, method == "DELETE" || method == "OPTIONS" ? "" : "x");
        ASSERT_TRUE(answer) << method;
        EXPECT_EQ(answer->status, 405);
        EXPECT_EQ(answer->header("allow"), "GET, HEAD");
    }
}

TEST_F(ServerTest, StatusAndMetricsShowTheBoard) {
    board.Identifying("1-1", "1000001");
    // The Cyrillic reason has to come back unchanged through the JSON, and the result and the
    // stage turn up as the two labels of the counter below.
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
    // The empty state is awaited before the board changes. Otherwise the first state could already
    // hold the new tile, and nothing would show that a change is sent to an open stream.
    ASSERT_TRUE(stream.ReadUntil("\"tiles\":[]"));
    EXPECT_NE(stream.received().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream.received().find("retry: 1000"), std::string::npos);
    board.Identifying("2-7", "42");
    ASSERT_TRUE(stream.ReadUntil("\"port\":\"2-7\""));
    board.Finished("2-7", {Result::Confirmed, "confirm", "", "V2", 3});
    EXPECT_TRUE(stream.ReadUntil("\"state\":\"confirmed\""));
}

TEST_F(ServerTest, QuietStreamsHearThatTheStationIsAlive) {
    ServerOptions options;
    // Short, so that the test need not wait out the default interval. Nothing touches the board
    // afterwards, so the event must come without any change.
    options.keep_alive = 200ms;
    Start(options);
    RawClient stream(server->port());
    ASSERT_TRUE(stream.Send(EventsRequest()));
    ASSERT_TRUE(stream.ReadUntil("data: {"));
    // Named, so that the page hears it (a comment never reaches its script).
    EXPECT_TRUE(stream.ReadUntil("event: alive\ndata: 1\n\n"));
}

TEST_F(ServerTest, SixtyFifthEventClientIsTurnedAwayAndALeavingOneMakesRoom) {
    ServerOptions options;
    // The board never changes in this test, so the keep-alives give the server something to write
    // to a stream whose client has left.
    options.keep_alive = 100ms;
    Start(options);
    std::vector<std::unique_ptr<RawClient>> streams;
    // From several addresses, as no one client may hold that many connections.
    std::vector<std::string> addresses;
    for (int i = 0; i < 4; ++i) addresses.push_back("127.0.1." + std::to_string(i + 1));
    for (int i = 0; i < 64; ++i) {
        // Taking the addresses in turn gives each 64 / 4 = 16 connections, below the default share
        // of 32.
        streams.push_back(std::make_unique<RawClient>(server->port(), 0, addresses[i % 4].c_str()));
        ASSERT_TRUE(streams.back()->Send(EventsRequest()));
        // Waiting for the first data means each stream has been admitted before the next one asks,
        // so the count below is settled.
        ASSERT_TRUE(streams.back()->ReadUntil("data: ")) << "client " << i;
    }
    EXPECT_EQ(server->EventClients(), 64u);
    const auto refused = Get("/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // The rest of the server still answers.
    EXPECT_EQ(Get("/api/status")->status, 200);

    streams.front()->Close();
    // The server notices the departure in its own time, hence the polling. A newcomer that asked
    // before the count fell to 63 would be turned away.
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
    // Both streams must be counted before the load starts; otherwise the later check for at most
    // one could pass before the stuck client was ever in.
    ASSERT_TRUE(Eventually([&] { return server->EventClients() == 2; }));

    bool reader_saw_last = false;
    // The reader has to drain while the changes are made, or its buffers would fill like those of
    // the stuck client. The plain bool needs no lock, as it is read only after join().
    std::thread reading([&] { reader_saw_last = reader.DrainUntil("\"serial\":\"last\"", 180000ms); });

    // Large states, many of them: far more than the socket buffers hold.
    const std::string long_reason(4000, 'x');
    // The ports repeat from 1-0 to 1-7, so a state carries up to 8 × 4000 = 32000 bytes of
    // reasons.
    for (int i = 0; i < 1000; ++i) {
        board.Finished("1-" + std::to_string(i % 8), {Result::Failed, "write", long_reason, "", 1});
    }
    // A marker set after all the bulk: a reader that sees this serial number has caught up with
    // the newest state.
    board.Identifying("9-9", "last");
    // The stuck one is dropped once a write to it times out; its place is free again.
    EXPECT_TRUE(Eventually([&] {
        board.Writing("9-9", 1, 1, std::nullopt);  // something to send it
        // At most one, not exactly one: the reader stops draining once it has seen its marker, so
        // its place could be gone as well.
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
    // The stream must be open before the token is cancelled, or the test would not show that a
    // running stream is ended.
    ASSERT_TRUE(stream.ReadUntil("data: "));
    token.Cancel();
    EXPECT_TRUE(stream.ReadsEndOfStream());
    // The stream can end before the server has finished stopping, so the missing answer is polled
    // for.
    EXPECT_TRUE(Eventually([&] { return !Get("/api/status"); }));
    server->Stop();  // a second stop is harmless
}

TEST_F(ServerTest, OnlyItsOwnNamesAreServed) {
    // A page elsewhere whose name was pointed at the station must not read it.
    for (const char* host : {"evil.example", "evil.example:80", "127.0.0.2", "[::1]", "localhost.evil.example", ""}) {
        const auto answer = testing_support::Ask(server->port(), "GET", "/api/status", host);
        ASSERT_TRUE(answer) << host;
        EXPECT_EQ(answer->status, 421) << host;
        // The refusal itself must not give away the station's name, which the fixture set to
        // "line-1".
        EXPECT_EQ(answer->body.find("line-1"), std::string::npos) << host;
    }
    // The port, the letter case and a trailing dot do not count: "LocalHost.:8080" is still
    // localhost.
    for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost.:8080"}) {
        const auto answer = testing_support::Ask(server->port(), "GET", "/api/status", host);
        ASSERT_TRUE(answer) << host;
        EXPECT_EQ(answer->status, 200) << host;
    }
    ServerOptions options;
    // Configured names are matched without regard to case, and IPv6 addresses by value:
    // 2001:db8::7 and 2001:db8:0::7 are the same address written in two ways.
    options.host_names = {"Station-3.plant", "[2001:db8::7]"};
    Start(options);
    for (const char* host : {"station-3.plant", "STATION-3.PLANT:8080", "[2001:db8:0::7]:80"}) {
        const auto answer = testing_support::Ask(server->port(), "GET", "/", host);
        ASSERT_TRUE(answer) << host;
        EXPECT_EQ(answer->status, 200) << host;
    }
    EXPECT_EQ(testing_support::Ask(server->port(), "GET", "/", "station-4.plant")->status, 421);
}

TEST_F(ServerTest, RequestHeadersBeyondTheLimitAreRefusedAsTheyArrive) {
    // Within the limit (16 KiB by default): served; just beyond it: refused.
    EXPECT_EQ(testing_support::Ask(server->port(), "GET", "/api/status", "127.0.0.1",
                                   "X-Filler: " + std::string(15 * 1024, 'a') + "\r\n")->status,
              200);
    // The filler value alone is 16 × 1024 = 16384 bytes, the whole limit, so the header name and
    // the other headers push it over. The 15 KiB above leave 1024 bytes for them.
    EXPECT_EQ(testing_support::Ask(server->port(), "GET", "/api/status", "127.0.0.1",
                                   "X-Filler: " + std::string(16 * 1024, 'a') + "\r\n")->status,
              431);
    // A long request line, many short headers, one long header: each refused long before its end.
    struct Case {
        const char* what;
        std::string head;
        std::string repeated;
    };
    // No head ends in an empty line, so none of these requests is ever complete and the server has
    // to refuse while it is still reading.
    const Case cases[] = {{"request line", "GET /", "aaaaaaaaaaaaaaaa"},
                          {"many headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X: 1\r\n"},
                          {"one header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", "bbbbbbbbbbbbbbbb"}};
    for (const Case& c : cases) {
        RawClient client(server->port());
        ASSERT_TRUE(client.Send(c.head)) << c.what;
        // Built from whole repeats, so no header line is cut at the end of a chunk. The 16-byte
        // pieces give exactly 65536 bytes; the 6-byte "X: 1" line needs 10923 repeats, 65538
        // bytes.
        std::string chunk;
        while (chunk.size() < 64 * 1024) chunk += c.repeated;
        std::size_t sent = 0;
        // Up to 64 MiB; the server answers and closes once the socket buffers between have filled.
        while (sent < (64u << 20) && client.Send(chunk)) sent += chunk.size();
        // The bound leaves ample room for what the socket buffers take in, yet is a quarter of
        // what the loop would send to a server that never refused.
        EXPECT_LT(sent, 16u << 20) << c.what;
        // Called to collect the answer into received(). Its result is not checked, as closing with
        // unread input can end the connection in a reset instead of a clean end.
        client.ReadsEndOfStream();
        const auto answer = ParseAnswer(client.received());
        ASSERT_TRUE(answer) << c.what;
        EXPECT_TRUE(answer->status == 431 || answer->status == 414) << c.what << ": " << answer->status;
    }
    EXPECT_EQ(Get("/api/status")->status, 200);
}

TEST_F(ServerTest, PipelinedRequestsAreEachAnswered) {
    RawClient client(server->port());
    std::string requests;
    for (int i = 0; i < 10; ++i) requests += "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The earlier requests leave the connection open, as HTTP/1.1 does by default. This one asks
    // for it to be closed, so the read below comes to an end, and its 404 tells its answer apart
    // from the ten others.
    requests += "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(client.Send(requests));
    EXPECT_TRUE(client.ReadsEndOfStream());
    std::size_t answers = 0;
    for (std::size_t at = client.received().find("HTTP/1.1 200"); at != std::string::npos;
         at = client.received().find("HTTP/1.1 200", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 10u);
    EXPECT_NE(client.received().find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(ServerTest, RangesAreIgnored) {
    // Makes 501 overlapping ranges, each covering the whole file; a server that honoured them
    // could send it 501 times over.
    std::string ranges = "bytes=0-";
    for (int i = 0; i < 500; ++i) ranges += ",0-";
    const auto page = testing_support::Ask(server->port(), "GET", "/app.js", "127.0.0.1", "Range: " + ranges + "\r\n");
    const auto plain = Get("/app.js");
    ASSERT_TRUE(page && plain);
    // A plain 200 with the full body, not a 206, shows that the header was passed over.
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, plain->body);
}

TEST_F(ServerTest, SlowClientsLoseTheirConnectionAtTheDeadline) {
    ServerOptions options;
    options.request_deadline = 1000ms;
    options.idle_timeout = 1000ms;
    Start(options);
    // One byte now and then, each well within the idle time-out: the deadline still ends it.
    RawClient slow(server->port());
    // The empty line that would end the headers is never sent, so the request stays unfinished.
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool open = true;
    while (open && std::chrono::steady_clock::now() - start < 10s) {
        std::this_thread::sleep_for(200ms);
        open = slow.Send("X");
        // A send can still succeed after the other side has closed, so the server's own count is
        // asked too. The 1 ms limit keeps this to a brief look between bytes.
        if (Eventually([&] { return server->Connections() == 0; }, 1ms)) open = false;
    }
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(open);
    // The deadline is 1 s; the rest is slack for a busy machine, still well short of the loop's
    // own 10 s cap.
    EXPECT_LT(held, 4s);
    // Connected, silent: gone after the idle time.
    RawClient silent(server->port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.ReadsEndOfStream());
    EXPECT_TRUE(Eventually([&] { return server->Connections() == 0; }, 5000ms));
}

TEST_F(ServerTest, OneClientAddressHoldsNoMoreThanItsShare) {
    {
        // By default, 32.
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<RawClient>(server->port(), 0, "127.0.2.2"));
        ASSERT_TRUE(Eventually([&] { return server->Connections() == 32; }, 5000ms)) << server->Connections();
        // The count might only be passing through 32 on its way to 40, so it is read again after a
        // pause. The same is done for the limit of 4 below.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server->Connections(), 32u);
    }
    ServerOptions options;
    options.max_connections_per_client = 4;
    Start(options);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 10; ++i) held.push_back(std::make_unique<RawClient>(server->port(), 0, "127.0.2.1"));
    ASSERT_TRUE(Eventually([&] { return server->Connections() == 4; }, 5000ms)) << server->Connections();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server->Connections(), 4u);
    // Another address is served at once.
    EXPECT_EQ(Get("/api/status")->status, 200);
}

struct SettingCase {
    const char* name;
    const char* value;
    bool ok;
};

class ServeSettingsTest : public testing::TestWithParam<SettingCase> {};

TEST_P(ServeSettingsTest, TakesWholeNumbersInRangeAndHostNames) {
    const SettingCase& c = GetParam();
    ServerOptions options;
    std::string error;
    // The settings are read through a lookup function, so the tests never touch the real
    // environment. A null pointer stands for a variable that is not set.
    const bool ok = ApplyServeSettings(
        [&](const char* name) { return std::string_view(name) == c.name ? c.value : nullptr; }, options, error);
    EXPECT_EQ(ok, c.ok) << c.name << "=" << c.value << ": " << error;
    if (!ok) {
        // The message has to name the variable, so that whoever set it can find it.
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
}

// Numbers must be whole, with no unit behind them, and inside their range; one too large to hold
// is refused as well. An empty value is accepted. Host names may be separated by commas or spaces,
// and an IPv6 address needs its brackets.
INSTANTIATE_TEST_SUITE_P(
    Table, ServeSettingsTest,
    testing::Values(SettingCase{"FLASHFEEDER_SERVE_HEADER_BYTES", "8192", true},
                    SettingCase{"FLASHFEEDER_SERVE_HEADER_BYTES", "4095", false},
                    SettingCase{"FLASHFEEDER_SERVE_HEADER_BYTES", "16k", false},
                    SettingCase{"FLASHFEEDER_SERVE_CONNECTIONS", "99999999999999", false},
                    SettingCase{"FLASHFEEDER_SERVE_CLIENT_CONNECTIONS", "0", false},
                    SettingCase{"FLASHFEEDER_SERVE_REQUEST_SECONDS", "-5", false},
                    SettingCase{"FLASHFEEDER_SERVE_IDLE_SECONDS", "60", true},
                    SettingCase{"FLASHFEEDER_SERVE_EVENT_STREAMS", "", true},
                    SettingCase{"FLASHFEEDER_SERVE_HOSTS", "station-3.plant, station-3 [2001:db8::1]", true},
                    SettingCase{"FLASHFEEDER_SERVE_HOSTS", "evil/../x", false},
                    SettingCase{"FLASHFEEDER_SERVE_HOSTS", "::1", false}),
    [](const auto& row) {
        // Drops everything up to and including "SERVE_", so that FLASHFEEDER_SERVE_HEADER_BYTES
        // with 8192 is labelled "HEADER_BYTES 8192".
        const std::string_view name = row.param.name;
        return ff::testing_support::CaseName(row.index, std::string(name.substr(name.rfind("SERVE_") + 6)) + " " +
                                                        row.param.value);
    });

TEST(ServeSettings, UnsetKeepsTheDocumentedDefaults) {
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(ApplyServeSettings([](const char*) { return nullptr; }, options, error));
    EXPECT_EQ(options.max_header_bytes, 16u * 1024);
    EXPECT_EQ(options.max_connections, 256u);
    EXPECT_EQ(options.max_connections_per_client, 32u);
    EXPECT_EQ(options.request_deadline, 10s);
    EXPECT_EQ(options.idle_timeout, 30s);
    EXPECT_EQ(options.max_event_clients, 64u);
    EXPECT_TRUE(options.host_names.empty());
    const char* both[][2] = {{"FLASHFEEDER_SERVE_IDLE_SECONDS", "5"}, {"FLASHFEEDER_SERVE_HOSTS", "a.plant,b.plant"}};
    // The lambda states its return type because it returns both a const char* and nullptr, from
    // which the compiler could not deduce a single type.
    ASSERT_TRUE(ApplyServeSettings(
        [&](const char* name) -> const char* {
            for (const auto& pair : both) {
                if (std::string_view(name) == pair[0]) return pair[1];
            }
            return nullptr;
        },
        options, error));
    EXPECT_EQ(options.idle_timeout, 5s);
    // The extra parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(options.host_names, (std::vector<std::string>{"a.plant", "b.plant"}));
}

TEST(ServerStart, AddressInUseIsAnErrorNotAnException) {
    Board board{StationFacts{}};
    Server first(board, {});
    std::string error;
    ASSERT_TRUE(first.Start(error)) << error;
    ServerOptions same;
    // Takes the port that the first server really got, and that server stays alive to the end of
    // the test, so the second start must collide with it.
    same.port = first.port();
    Server second(board, same);
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos) << error;
}

// The address and port are compared only when ok is true; in the refused rows they are fillers.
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
    // Starts at -1 because 0 is a valid result, so a port that was never written cannot pass for
    // the row "0".
    int port = -1;
    EXPECT_EQ(ParseServeAddress(c.text, address, port, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

// A bare port means 127.0.0.1. An IPv6 address needs brackets and a colon before the port, host
// names are not taken, and 65535 is the highest port. The twenty-digit row checks that a number
// too long for an int is refused, not wrapped around.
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
                                         AddressCase{"99999999999999999999", false, "", 0}),
                         [](const auto& row) { return ff::testing_support::CaseName(row.index, row.param.text); });

}  // namespace
}  // namespace ff::live
