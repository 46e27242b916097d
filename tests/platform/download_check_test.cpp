// The file cache's download rules, fed by hand: heads, bytes, ends and times.

#include "platform/detail/download_check.h"

#include <gtest/gtest.h>

namespace velmora::detail {
namespace {

using Step = DownloadCheck::Step;

const DownloadCheck::Rules kRules{.capacity = 10'000,
                                  .minimumBytesPerSecond = 1000,
                                  .grace = seconds(30),
                                  .stall = seconds(20),
                                  .maxRedirects = 2};

// One answer: its status and headers, then its body in pieces, then its end.
struct Answer {
    int status = 200;
    HttpHeaders headers;
    std::vector<std::int64_t> pieces;
    bool clean = true;
};

// Runs the answers in order (each next one only after a redirect) and returns the last step.
Step run(DownloadCheck& check, const std::vector<Answer>& answers)
{
    Step step = Step::go;
    for (const Answer& answer : answers) {
        step = check.head(answer.status, answer.headers, seconds(1));
        for (std::int64_t piece : answer.pieces)
            if (step == Step::go)
                step = check.body(piece, seconds(2));
        step = check.end(answer.clean && step == Step::go, QStringLiteral("the connection closed"));
        if (step != Step::redirect)
            break;
    }
    return step;
}

Answer ok(HttpHeaders headers, std::vector<std::int64_t> pieces, bool clean = true)
{
    return Answer{200, std::move(headers), std::move(pieces), clean};
}

Answer movedTo(const char* location, int status = 302)
{
    return Answer{status, {{"location", location}}, {}, false};
}

TEST(DownloadCheck, OnlyABodyProvenCompleteIsAFile)
{
    struct Case {
        const char* name;
        Answer answer;
        bool complete;
        const char* failure; // a part of the reason, when it fails
    };
    const Case cases[] = {
        {"its one length, all of it", ok({{"content-length", "4000"}}, {1000, 3000}), true, ""},
        {"the same length twice", ok({{"content-length", "4000"}, {"content-length", "4000"}}, {4000}), true, ""},
        {"the same length joined by a comma", ok({{"content-length", "4000, 4000"}}, {4000}), true, ""},
        {"chunked to its last chunk", ok({{"transfer-encoding", "chunked"}}, {1000, 3000}), true, ""},
        {"chunked, cut before the last chunk", ok({{"transfer-encoding", "chunked"}}, {1000}, false), false,
         "the download failed"},
        {"its length, cut short", ok({{"content-length", "4000"}}, {1000}, false), false, "the download failed"},
        {"its length, ended short without an error", ok({{"content-length", "4000"}}, {1000}), false, "1000 of 4000"},
        {"no length, whole body", ok({}, {4000}), false, "did not declare the length"},
        {"another transfer coding last", ok({{"transfer-encoding", "chunked, gzip"}}, {4000}), false,
         "did not declare the length"},
        {"a garbled length", ok({{"content-length", "4k"}}, {4000}), false, "not one valid length"},
        {"two lengths", ok({{"content-length", "4000"}, {"content-length", "1000"}}, {1000}), false,
         "not one valid length"},
        {"a length and chunked framing", ok({{"content-length", "4000"}, {"transfer-encoding", "chunked"}}, {4000}),
         false, "both a length and chunked"},
        {"a declared length above the capacity", ok({{"content-length", "10001"}}, {}), false, "larger than the cache"},
        {"chunks past the capacity", ok({{"transfer-encoding", "chunked"}}, {6000, 6000}), false,
         "larger than the cache"},
        {"more than declared", ok({{"content-length", "4000"}}, {4000, 1}), false, "larger than the server declared"},
        {"an empty file", ok({{"content-length", "0"}}, {}), false, "empty file"},
        {"another status", Answer{206, {{"content-length", "4000"}}, {4000}, true}, false, "status 206"},
        {"an error status", Answer{404, {{"content-length", "5"}}, {5}, true}, false, "status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadCheck check(QUrl("https://cdn.example/t"), kRules);
        const Step step = run(check, {c.answer});
        EXPECT_EQ(step, c.complete ? Step::complete : Step::failed) << check.failure().toStdString();
        if (!c.complete) {
            EXPECT_TRUE(check.failure().contains(QLatin1String(c.failure))) << check.failure().toStdString();
        }
    }
}

TEST(DownloadCheck, RedirectsLeadOnlyToHttpAndNeverDownFromHttps)
{
    struct Case {
        const char* name;
        const char* start;
        std::vector<Answer> answers;
        const char* address; // where the last request went, when it completes
    };
    const Answer file = ok({{"content-length", "10"}}, {10});
    const Case cases[] = {
        {"https to https", "https://a.example/t", {movedTo("https://b.example/u"), file}, "https://b.example/u"},
        {"a relative location", "https://a.example/x/t", {movedTo("../u?s=1", 307), file}, "https://a.example/u?s=1"},
        {"http up to https", "http://a.example/t", {movedTo("https://b.example/u", 301), file}, "https://b.example/u"},
        {"http to http", "http://a.example/t", {movedTo("http://b.example/u", 308), file}, "http://b.example/u"},
        {"two in a row", "https://a.example/t", {movedTo("/u"), movedTo("/v", 303), file}, "https://a.example/v"},
        {"https down to http", "https://a.example/t", {movedTo("http://b.example/u"), file}, nullptr},
        {"to another scheme", "http://a.example/t", {movedTo("file:///etc/passwd"), file}, nullptr},
        {"to ftp", "https://a.example/t", {movedTo("ftp://b.example/u"), file}, nullptr},
        {"without a location", "https://a.example/t", {Answer{302, {}, {}, false}, file}, nullptr},
        {"one too many", "https://a.example/t", {movedTo("/u"), movedTo("/v"), movedTo("/w"), file}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadCheck check(QUrl(c.start), kRules);
        const Step step = run(check, c.answers);
        if (c.address) {
            EXPECT_EQ(step, Step::complete) << check.failure().toStdString();
            EXPECT_EQ(check.address(), QUrl(c.address));
        } else {
            EXPECT_EQ(step, Step::failed);
            EXPECT_FALSE(check.failure().isEmpty());
        }
    }
}

// The deadline at each point, and whether the download is given up on when it passes.
TEST(DownloadCheck, TheDeadlineFollowsTheAverageRateAndTheLongestPause)
{
    // Before any head: the longest pause (20 s here) comes before the 30 s allowance.
    DownloadCheck waiting(QUrl("https://a.example/t"), kRules);
    EXPECT_EQ(waiting.deadline(), seconds(20));
    EXPECT_EQ(waiting.expire(seconds(19)), Step::go);
    EXPECT_EQ(waiting.expire(seconds(20)), Step::failed);
    EXPECT_TRUE(waiting.failure().contains(QLatin1String("slower than 1000 bytes per second")));

    // A declared length: 30 s + 4000 bytes at 1000 bytes/s overall, and never 20 s without a byte.
    DownloadCheck declared(QUrl("https://a.example/t"), kRules);
    ASSERT_EQ(declared.head(200, {{"content-length", "4000"}}, seconds(1)), Step::go);
    EXPECT_EQ(declared.deadline(), seconds(21)); // the pause since the head
    ASSERT_EQ(declared.body(1000, seconds(15)), Step::go);
    ASSERT_EQ(declared.body(1000, seconds(30)), Step::go);
    EXPECT_EQ(declared.deadline(), seconds(34)); // the average now binds
    EXPECT_EQ(declared.expire(seconds(33)), Step::go);
    EXPECT_EQ(declared.expire(seconds(34)), Step::failed);
    EXPECT_EQ(declared.body(2000, seconds(34)), Step::failed); // nothing counts once failed

    // Without a length the allowance grows with what arrived.
    DownloadCheck chunked(QUrl("https://a.example/t"), kRules);
    ASSERT_EQ(chunked.head(200, {{"transfer-encoding", "chunked"}}, seconds(0)), Step::go);
    ASSERT_EQ(chunked.body(5000, seconds(19)), Step::go);
    EXPECT_EQ(chunked.deadline(), seconds(35));
    // Bytes that come after the deadline fail the download, whether or not its timer fired.
    EXPECT_EQ(chunked.body(1, seconds(36)), Step::failed);

    // A redirect keeps the time of the first request.
    DownloadCheck moved(QUrl("https://a.example/t"), kRules);
    ASSERT_EQ(moved.head(302, {{"location", "/u"}}, seconds(15)), Step::redirect);
    ASSERT_EQ(moved.end(false, QStringLiteral("cancelled")), Step::redirect);
    EXPECT_EQ(moved.deadline(), seconds(30));
}

} // namespace
} // namespace velmora::detail
