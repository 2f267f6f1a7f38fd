/*
 * Feeds raw HTTP/1 answers to the answer reader through read_in_steps and compares what comes out.
 * Each answer is given whole and again in small pieces, so a result may not depend on where the
 * network cuts the bytes. The tables cover how a body's end is found, whether the connection can
 * be kept, how header fields are cleaned up, and which malformed, truncated or oversized answers
 * end in which error text.
 */
#include "core/net/answer_reader.hpp"

#include "core/net/transfer.hpp"
#include "tests/support/answer_steps.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ternivaldo::net {
namespace {

using testing::read_in_steps;

// In these cases the connection is kept only when the answer marks its own end and neither
// HTTP/1.0 nor Connection: close rules it out; a body that runs up to the end of input leaves
// nothing to reuse.
TEST(AnswerReader, ReadsWhatCurlReadsWhereverTheBytesAreCut) {
    struct Case {
        std::string_view name;
        std::string raw;
        bool head_request;
        unsigned status;
        std::string body;
        bool kept;
        // Bytes given beyond the end of this answer. In the second case the two bytes "ok" end the
        // body and the eight of "HTTP/1.1" belong to the next answer.
        std::size_t left_over = 0;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Framing follows a precedence: HEAD, 204 and 304 have no body whatever the length says,
    // chunked beats Content-Length, another transfer coding reads to the end, and only then does
    // the length count.
    const Case kCases[] = {
        {"a length", ok + "Content-Length: 5\r\n\r\nhello", false, 200, "hello", true},
        {"a length, then the next answer's bytes", ok + "Content-Length: 2\r\n\r\nokHTTP/1.1", false, 200, "ok", true, 8},
        {"chunked, with an extension and trailers",
         ok + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1 \r\n!\r\n0\r\nX-Sum: 1\r\n\r\n", false, 200, "hello!", true},
        {"chunked wins over a length", ok + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, 200, "ok", true},
        {"another coding: up to the end", ok + "Transfer-Encoding: gzip\r\n\r\nzipped", false, 200, "zipped", false},
        {"no length: up to the end", ok + "\r\nall of it", false, 200, "all of it", false},
        {"lines ending in LF alone", "HTTP/1.1 201 Created\nContent-Length: 2\n\nok", false, 201, "ok", true},
        {"a 204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 204, "", true},
        {"a 304", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", false, 304, "", true},
        {"the answer to a HEAD", ok + "Content-Length: 5\r\n\r\n", true, 200, "", true},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
                                      "Content-Length: 2\r\n\r\nok",
         false, 200, "ok", true},
        {"a blank line left over before the status line", "\r\n" + ok + "Content-Length: 2\r\n\r\nok", false, 200, "ok", true},
        {"Connection: close", ok + "Connection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
        {"a status line without a reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", false, 404, "", true},
    };
    for (const auto& c : kCases) {
        // Single bytes split every CRLF, chunk size and field name; steps of seven put the cuts at
        // shifting places within them.
        for (const std::size_t step : {c.raw.size(), std::size_t{1}, std::size_t{7}}) {
            const auto got = read_in_steps(c.raw, step, c.head_request);
            ASSERT_TRUE(got.ended) << c.name << " in steps of " << step << ": " << got.error;
            EXPECT_EQ(got.broken, "") << c.name;
            EXPECT_EQ(got.status, c.status) << c.name;
            EXPECT_EQ(got.body, c.body) << c.name << " in steps of " << step;
            EXPECT_EQ(got.kept, c.kept) << c.name;
            EXPECT_EQ(got.left_over, c.left_over) << c.name;
        }
    }
}

// Values lose the blanks around them, a line without a colon is dropped, a folded line joins the
// one before with a single space, and repeated names stay separate and in order.
TEST(AnswerReader, FieldsAsCurlHandsThemOver) {
    const auto got = read_in_steps(
        "HTTP/1.1 200 OK\r\nX-A:  one \r\nno colon here\r\nX-Long: first\r\n \t second\r\nSet-Cookie: a=1\r\n"
        "Set-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
        3);
    ASSERT_TRUE(got.ended) << got.error;
    const Headers expected = {{"X-A", "one"}, {"X-Long", "first second"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                              {"Content-Length", "0"}};
    EXPECT_EQ(got.headers, expected);
}

TEST(AnswerReader, WhatItRefuses) {
    struct Case {
        std::string_view name;
        std::string raw;
        std::string_view error;
        // False for the three inputs that are too long rather than too short: they must be refused
        // while more could still come.
        bool eof = true;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // A chunked body needs its zero-size chunk to count as complete: "2\r\nok\r\n" holds a whole
    // chunk and is still cut short.
    const Case kCases[] = {
        {"a body cut short of its length", ok + "Content-Length: 10\r\n\r\nshort", "answer body cut short"},
        {"a chunked body cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", "answer body cut short"},
        {"a chunked body without its last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", "answer body cut short"},
        {"a chunk size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed chunk"},
        {"a chunk size beyond 64 bits", ok + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", "malformed chunk"},
        {"chunk data without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nokXX", "malformed chunk"},
        {"a chunk size line without end", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(5000, '1'), "malformed chunk",
         false},
        {"not HTTP/1", "HTTP/2 200\r\n\r\n", "malformed answer head"},
        {"no status", "HTTP/1.1 OK\r\n\r\n", "malformed answer head"},
        {"a fold with nothing to continue", ok + "\tX-Folded: 1\r\nContent-Length: 2\r\n\r\nok", "malformed answer head"},
        {"a head too large", ok + "X-Big: " + std::string(kAnswerHeadLimit, 'h') + "\r\n\r\n", kAnswerHeadTooLarge, false},
        {"endless interim answers", [] {
             // Each interim answer is only 25 bytes, so the limit has to count all the heads of
             // one exchange together, not each by itself.
             std::string s;
             while (s.size() <= kAnswerHeadLimit) s += "HTTP/1.1 100 Continue\r\n\r\n";
             return s;
         }(),
         kAnswerHeadTooLarge, false},
    };
    for (const auto& c : kCases) {
        for (const std::size_t step : {c.raw.size(), std::size_t{1}}) {
            // The 5000-digit chunk size stays below this mark, so it is also read byte by byte.
            if (step == 1 && c.raw.size() > 10000) continue;  // whole is enough for the large ones
            const auto got = read_in_steps(c.raw, step, false, c.eof);
            EXPECT_EQ(got.error, c.error) << c.name << " in steps of " << step;
            EXPECT_EQ(got.broken, "") << c.name;
            EXPECT_FALSE(got.ended) << c.name;
        }
    }
}

}  // namespace
}  // namespace ternivaldo::net
