// The transfer stream decoder on byte tables: any split of the stream gives
// the same text, it never reads past the stream's end, and its numbers and
// kinds follow printf and double precision.
#include <gtest/gtest.h>

#include <cstdio>

#include "record/transfer_decoder.h"
#include "sim/transfer_dataset.h"

namespace kelvanto {
namespace {

std::vector<uint8_t> streamOf(const sim::TransferDataset& d) {
    const sim::TransferPlan plan = sim::makeTransferPlan(d);
    std::vector<uint8_t> s(plan.prefix.begin() + 4, plan.prefix.end());
    for (uint64_t sent = 0; sent < plan.recordBytes;) {
        const uint64_t n = std::min<uint64_t>(plan.records.size(), plan.recordBytes - sent);
        s.insert(s.end(), plan.records.begin(), plan.records.begin() + static_cast<std::ptrdiff_t>(n));
        sent += n;
    }
    return s;
}

TEST(TransferDecoderTest, AnySplitGivesTheSameTextAndStopsAtTheStreamsEnd) {
    sim::TransferDataset d = sim::mixedDataset(4032);
    d.headerText = "line one\r\nline two\nend";
    std::vector<uint8_t> stream = streamOf(d);
    std::string whole;
    {
        TransferDecoder decoder;
        stream.push_back(0xEE);  // the front of whatever comes next
        EXPECT_EQ(decoder.feed(stream.data(), stream.size(), whole), stream.size() - 1);
        EXPECT_TRUE(decoder.done());
        EXPECT_EQ(decoder.wanted(), 0u);
        EXPECT_EQ(decoder.consumed(), decoder.announced());
        stream.pop_back();
    }
    const std::string front = "line one\r\nline two\r\nend" + std::string(59, '-') + "\r\n0.0123\r\n";
    EXPECT_EQ(whole.compare(0, front.size(), front), 0) << whole.substr(0, front.size());
    for (std::size_t piece : {1u, 3u, 7u, 8u, 13u, 64u}) {
        SCOPED_TRACE(piece);
        TransferDecoder decoder;
        std::string text;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            // Never asks for more than the stream still holds.
            EXPECT_LE(decoder.wanted(), stream.size() - at);
            EXPECT_EQ(decoder.feed(stream.data() + at, n, text), n);
        }
        EXPECT_TRUE(decoder.done());
        EXPECT_EQ(text, whole);
    }
}

// Fed one record at a time (8-byte records of an unknown kind), the last
// percentage posted is, cut to a whole number, the one of the record just
// begun: the bar never lags behind although the caption's tenths round.
TEST(TransferDecoderTest, TheBarFollowsEveryRecordStart) {
    for (const int records : {2000, 1999, 777}) {
        SCOPED_TRACE(records);
        sim::TransferDataset d;
        d.headerText = "h";
        d.records = sim::transferRecord(9, {});
        ASSERT_EQ(d.records.size(), 8u);
        d.recordBytes = 8 * records;
        const std::vector<uint8_t> stream = streamOf(d);
        const std::size_t prefix = stream.size() - d.records.size() * static_cast<std::size_t>(records);
        std::vector<float> posted;
        TransferDecoder decoder;
        decoder.setProgressFunction([&](float percent) { posted.push_back(percent); });
        std::string text;
        ASSERT_EQ(decoder.feed(stream.data(), prefix, text), prefix);
        for (int k = 0; k < records; ++k) {
            if (k > 0) {
                const float expected = static_cast<float>(8 * k) * 100.0f / static_cast<float>(8 * records);
                ASSERT_FALSE(posted.empty());
                ASSERT_EQ(static_cast<int>(posted.back()), static_cast<int>(expected)) << "record " << k;
            }
            ASSERT_EQ(decoder.feed(stream.data() + prefix + 8 * k, 8, text), 8u);
        }
        EXPECT_TRUE(decoder.done());
    }
}

TEST(TransferDecoderTest, KindsAreTruncatedInDoublePrecision) {
    struct Case {
        int32_t mantissa;
        uint32_t code;
        int kind;
    };
    const Case cases[] = {
        {0, 1, 0},  {1, 1, 1},       {3, 1, 3},       {4, 1, -1},  {9, 1, -1},  {2000, 2, 2},
        {1000000, 3, 1}, {2999, 3, 0}, {-1, 1, -1}, {-999, 2, 0}, {5, 7, 0},  {3999, 2, 3},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b;
        sim::putScaledLe(b, c.mantissa, c.code);
        EXPECT_EQ(TransferDecoder::kindOf(TransferDecoder::scaledLe(b.data())), c.kind)
            << c.mantissa << " code " << c.code;
    }
}

TEST(TransferDecoderTest, NumbersPrintAsPrintfG) {
    const double values[] = {0.0, 1.0, -1.5, 0.0125, 1e-05, -0.000123, 123456.0, 1234567.0,
                             2.5e-15, 0.1 + 0.2, 99999.95, 1e100, -2147483648.0};
    for (double v : values) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%g", v);
        std::string got;
        TransferDecoder::appendG(got, v);
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace kelvanto
