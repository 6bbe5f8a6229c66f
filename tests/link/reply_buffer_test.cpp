#include <gtest/gtest.h>

#include <vector>

#include "link/reply_buffer.h"

using namespace kelvanto;
using Bytes = std::vector<uint8_t>;

namespace {
void feed(ReplyBuffer& b, const Bytes& bytes) { b.append(bytes.data(), bytes.size()); }
}  // namespace

TEST(ReplyBufferTest, ExaminesTheFrontOnce) {
    struct Case {
        const char* what;
        Bytes bytes;
        ReplyFront front;
        std::size_t left;
        int payloadLength;
    };
    const Case cases[] = {
        {"too short", {0x00, 0x0A, 0x00}, ReplyFront::Incomplete, 3, -1},
        {"empty payload", {0x00, 0x0A, 0x00, 0x00}, ReplyFront::Complete, 0, 0},
        {"payload pending", {0x00, 0x0A, 0x00, 0x05, 1, 2}, ReplyFront::Incomplete, 6, 5},
        {"complete", {0x00, 0x0A, 0x00, 0x02, 7, 8, 9}, ReplyFront::Complete, 3, 2},
        {"rejection takes 4 bytes", {0x00, 0x0B, 0x12, 0x34, 0x00, 0x0A}, ReplyFront::Rejected, 2, 0x1234},
        {"unknown type", {0x00, 0x0C, 0x00, 0x00}, ReplyFront::Unrecognised, 4, 0},
        {"first byte not zero", {0x01, 0x0A, 0x00, 0x00}, ReplyFront::Unrecognised, 4, 0},
        {"big-endian length", {0x00, 0x0A, 0x01, 0x00}, ReplyFront::Incomplete, 4, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyBuffer b;
        feed(b, c.bytes);
        EXPECT_EQ(b.examineFront(), c.front);
        EXPECT_EQ(b.size(), c.left);
        if (c.payloadLength >= 0) {
            EXPECT_EQ(b.payloadLength(), c.payloadLength);
        }
    }
}

TEST(ReplyBufferTest, ReadsBigEndianFieldsAndScaledValues) {
    ReplyBuffer b;
    feed(b, {0x00, 0x0A, 0x00, 0x1C,                  // 28 bytes
             0x00, 0x00, 0x04, 0xD2, 0x00, 0x00, 0x00, 0x03,   // 1234 x 1e-6
             0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01,   // -2 x 1
             0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09,   // code 9 -> 0
             0x80, 0x00, 0x00, 0x01});
    ASSERT_EQ(b.examineFront(), ReplyFront::Complete);
    EXPECT_DOUBLE_EQ(b.readScaled(), 1234e-6);
    EXPECT_DOUBLE_EQ(b.readScaled(), -2.0);
    EXPECT_DOUBLE_EQ(b.readScaled(), 0.0);
    EXPECT_EQ(b.readU32(), 0x80000001u);
    EXPECT_FALSE(b.truncated());
}

TEST(ReplyBufferTest, DecadeCodes) {
    const double expected[] = {0.0, 5.0, 5e-3, 5e-6, 5e-9, 5e-12, 5e-15, 0.0};
    for (uint32_t code = 0; code < 8; ++code) EXPECT_DOUBLE_EQ(ReplyBuffer::scaledValue(5, code), expected[code]);
    EXPECT_DOUBLE_EQ(ReplyBuffer::scaledValue(0xFFFFFFFFu, 1), -1.0);
}

// The meter sends a decimal figure; its value is the double nearest to it,
// bit for bit, not a product with an inexact 1e-3 (9 x 1e-3 lands one step
// above the double nearest to 0.009, 7 x 1e-9 on 7.000000000000001e-09).
TEST(ReplyBufferTest, ScaledValuesAreTheNearestDoubleToTheDecimalFigure) {
    const struct {
        uint32_t mantissa;
        uint32_t code;
        double decimal;
    } cases[] = {
        {25, 3, 0.000025},          {2500000, 4, 0.0025},        {25, 2, 0.025},
        {12413917, 4, 0.012413917}, {123400000, 6, 1.234e-7},    {1, 6, 1e-15},
        {3, 2, 0.003},              {0xFFFFFFF9u, 3, -0.000007}, {1999999999, 5, 0.001999999999},
        {7, 1, 7.0},                {9, 2, 0.009},               {7, 4, 7e-9},
        {43, 2, 0.043},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplyBuffer::scaledValue(c.mantissa, c.code), c.decimal) << c.mantissa << " code " << c.code;
}

TEST(ReplyBufferTest, LittleEndianForms) {
    ReplyBuffer b;
    feed(b, {0xD2, 0x04, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04});
    EXPECT_DOUBLE_EQ(b.readScaledLe(), 1.234);
    EXPECT_EQ(b.readU32Le(), 0x04030201u);
}

// A handler that reads less than the reply announced must not leave the
// rest at the front, where it would be taken for the next header.
TEST(ReplyBufferTest, EndReplyDiscardsUnreadPayloadSoTheNextHeaderIsFound) {
    ReplyBuffer b;
    feed(b, {0x00, 0x0A, 0x00, 0x08, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD,  // 8-byte payload
             0x00, 0x0A, 0x00, 0x04, 0, 0, 0, 2});                         // next reply
    ASSERT_EQ(b.examineFront(), ReplyFront::Complete);
    EXPECT_EQ(b.readU32(), 1u);
    b.endReply();
    ASSERT_EQ(b.examineFront(), ReplyFront::Complete);
    EXPECT_EQ(b.readU32(), 2u);
    b.endReply();
    EXPECT_EQ(b.size(), 0u);
}

// A layout that asks for more than the payload holds stops at the payload's
// end: the bytes of the following reply are never taken.
TEST(ReplyBufferTest, ReadsNeverPassThePayload) {
    ReplyBuffer b;
    feed(b, {0x00, 0x0A, 0x00, 0x06, 0, 0, 0, 9, 'a', 'b',   // 6-byte payload
             0x00, 0x0A, 0x00, 0x00});                         // next reply
    ASSERT_EQ(b.examineFront(), ReplyFront::Complete);
    EXPECT_EQ(b.readU32(), 9u);
    const auto text = b.readText(1000000);  // hostile count
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "ab");
    EXPECT_TRUE(b.truncated());
    EXPECT_EQ(b.readU32(), 0u);
    EXPECT_DOUBLE_EQ(b.readScaled(), 0.0);
    b.endReply();
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(b.examineFront(), ReplyFront::Complete);
}

TEST(ReplyBufferTest, TextCountOfZeroOrLessReadsNothing) {
    ReplyBuffer b;
    feed(b, {0x00, 0x0A, 0x00, 0x02, 'h', 'i'});
    ASSERT_EQ(b.examineFront(), ReplyFront::Complete);
    EXPECT_FALSE(b.readText(0).has_value());
    EXPECT_FALSE(b.readText(-5).has_value());
    EXPECT_EQ(b.readable(), 2u);
    EXPECT_EQ(*b.readText(2), "hi");
}

TEST(ReplyBufferTest, LongSessionKeepsOnlyPendingBytes) {
    ReplyBuffer b;
    const Bytes reply = {0x00, 0x0A, 0x00, 0x04, 1, 2, 3, 4};
    for (int i = 0; i < 100000; ++i) {
        feed(b, reply);
        ASSERT_EQ(b.examineFront(), ReplyFront::Complete);
        b.dropPayload();
        b.endReply();
    }
    EXPECT_EQ(b.size(), 0u);
}
