// ObjectIds read from and written as hexadecimal text.
#include "store/gridfs/object_id.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vandrel::store {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef0a1b2c3d";

TEST(ObjectIdTest, ReadsPairsOfDigitsFirstByteFirst) {
  const auto id = read_object_id("000102030405060708090a0b");
  ASSERT_TRUE(id.ok()) << id.error().message;
  for (std::size_t i = 0; i < ObjectId::kSize; ++i) EXPECT_EQ(id->bytes[i], i) << "byte " << i;

  const auto high = read_object_id("ff7f80fe0010203040506070");
  ASSERT_TRUE(high.ok()) << high.error().message;
  EXPECT_EQ(high->bytes[0], 0xff);
  EXPECT_EQ(high->bytes[1], 0x7f);
  EXPECT_EQ(high->bytes[2], 0x80);
  EXPECT_EQ(high->bytes[3], 0xfe);
}

TEST(ObjectIdTest, UpperAndMixedCaseReadAsTheSameIdWrittenInLowerCase) {
  const auto lower = read_object_id(kLowerHex);
  ASSERT_TRUE(lower.ok());
  for (std::string_view text : {"0123456789ABCDEF0A1B2C3D", "0123456789AbCdEf0a1B2c3D"}) {
    const auto id = read_object_id(text);
    ASSERT_TRUE(id.ok()) << text;
    EXPECT_EQ(*id, *lower) << text;
    EXPECT_EQ(to_hex(*id), kLowerHex) << text;
  }
}

TEST(ObjectIdTest, WritesTwentyFourLowerCaseDigits) {
  ObjectId id;
  for (std::size_t i = 0; i < ObjectId::kSize; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  EXPECT_EQ(to_hex(id), "f0f1f2f3f4f5f6f7f8f9fafb");
  EXPECT_EQ(to_hex(ObjectId{}), std::string(24, '0'));
}

TEST(ObjectIdTest, DifferentBytesAreDifferentIds) {
  const auto a = read_object_id("65a1b2c3d4e5f60718293a4b");
  const auto b = read_object_id("65a1b2c3d4e5f60718293a4c");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(*a == *b);
}

TEST(ObjectIdTest, TextOfAnyOtherLengthFailsWithTheLengthText) {
  const std::string_view cases[] = {
      "",
      "0123456789abcdef0a1b2c3",            // 23
      "0123456789abcdef0a1b2c3d4",          // 25
      " 0123456789abcdef0a1b2c3d",          // leading blank
      "0123456789abcdef0a1b2c3d ",          // trailing blank
      "\"0123456789abcdef0a1b2c3d\"",       // quoted
      "0x0123456789abcdef0a1b2c3d",         // prefixed
      "0123456789abcdef0a1b2c3d0123456789", // much too long
  };
  for (std::string_view text : cases) {
    const auto id = read_object_id(text);
    ASSERT_FALSE(id.ok()) << '[' << text << ']';
    EXPECT_EQ(id.error().message, kInvalidObjectIdLength) << '[' << text << ']';
  }
}

TEST(ObjectIdTest, TwentyFourBytesWithANonHexCharacterFail) {
  const std::string_view cases[] = {
      "0123456789abcdef0a1b2c3g",  // a letter past f
      "0123456789abc ef0a1b2c3d",  // a blank inside
      "\"123456789abcdef0a1b2c3\"",  // quotation marks
      "0x23456789abcdef0a1b2c3d",  // a "0x" prefix in place of digits
      "-123456789abcdef0a1b2c3d",  // a sign
      "0123456789abcdef0a1b2c3\xc3",  // a byte above ASCII
  };
  for (std::string_view text : cases) {
    ASSERT_EQ(text.size(), ObjectId::kHexLength);
    const auto id = read_object_id(text);
    ASSERT_FALSE(id.ok()) << '[' << text << ']';
    EXPECT_NE(id.error().message, kInvalidObjectIdLength) << '[' << text << ']';
    EXPECT_NE(id.error().message.find("hexadecimal digit"), std::string::npos) << id.error().message;
  }
}

}  // namespace
}  // namespace vandrel::store
