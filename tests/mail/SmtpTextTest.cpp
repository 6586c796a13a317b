// The text the mail client builds before it sends: the header date and the Base64 form
// of the AUTH LOGIN credentials with the encoder's length limit.
#include <gtest/gtest.h>

#include <string>

#include "mail/SmtpText.h"

namespace PostrelTest {
namespace {

TEST(SmtpText, HeaderDateOfAFixedTime) {
    struct Case {
        std::time_t utc;
        const char* text;
    };
    // The test process keeps the C locale: English names and the AM/PM marker beside
    // the 24-hour clock.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 AM"},          {951825600, "Tue, 29 Feb 2000 12:00:00 PM"},
        {1741521599, "Sun, 09 Mar 2025 11:59:59 AM"}, {1720137599, "Thu, 04 Jul 2024 23:59:59 PM"},
        {1797084309, "Sat, 12 Dec 2026 14:05:09 PM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utc);
        EXPECT_EQ(Postrel::HeaderDate(c.utc), c.text);
    }
}

TEST(SmtpText, Base64Encoding) {
    struct Case {
        std::string data;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
        {"\xfb\xff", "+/8="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(Postrel::Base64Encode(c.data), c.encoded);
    }
    // Longer than one 76-character line, and still one line.
    const std::optional<std::string> longText = Postrel::Base64Encode(std::string(300, 'x'));
    ASSERT_TRUE(longText.has_value());
    EXPECT_EQ(longText->size(), 400u);
    EXPECT_EQ(longText->find('\n'), std::string::npos);
}

TEST(SmtpText, Base64LimitCountsTheLineFeedsOfItsBuffer) {
    struct Case {
        std::size_t bytes;
        bool fits;
    };
    // 1515 bytes: 2020 characters and 26 line feeds fill the 2046; 1516 bytes: 2024 and 26.
    const Case cases[] = {{1515, true}, {1516, false}, {1533, false}, {1534, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::optional<std::string> encoded = Postrel::Base64Encode(std::string(c.bytes, 'u'));
        EXPECT_EQ(encoded.has_value(), c.fits);
        if (encoded) {
            EXPECT_EQ(encoded->size(), (c.bytes + 2) / 3 * 4);
        }
    }
}

}  // namespace
}  // namespace PostrelTest
